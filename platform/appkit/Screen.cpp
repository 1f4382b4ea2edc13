/*
 * Builds the application's list of displays from the window server's "screens" reply, asked for
 * anew on each call. An entry without a readable frame is dropped, while other missing fields keep
 * a default. Device description values are stored as std::any, and screenNumber() reads the
 * display ID back out of them, which is how forDisplay() finds a screen.
 */
#include "platform/appkit/Screen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/appkit/ReplyField.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

std::optional<WindowFrame> screenFrameFrom(const json& value) {
    auto rect = simmac::rectInReply(value);
    if (!rect) return std::nullopt;
    return WindowFrame{rect->x, rect->y, rect->width, rect->height};
}

// A device description entry as the platform hands it over: numbers as numbers, texts as texts.
std::any entryFrom(const json& value) {
    // Unsigned numbers count as integers here too, so a whole display ID is stored as
    // std::int64_t, the type screenNumber() tries first. std::any_cast needs the exact type, so a
    // change of type here needs one there.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>();
    // Null, arrays and objects give an empty std::any, which screens() leaves out of the
    // description.
    return {};
}

}  // namespace

std::optional<std::uint32_t> Screen::screenNumber() const {
    auto at = deviceDescription.find("NSScreenNumber");
    if (at == deviceDescription.end()) return std::nullopt;
    // A number's unsigned 32-bit value, as reading an NSNumber's unsignedIntValue gives it.
    if (const auto* whole = std::any_cast<std::int64_t>(&at->second)) return static_cast<std::uint32_t>(*whole);
    if (const auto* id = std::any_cast<std::uint32_t>(&at->second)) return *id;
    if (const auto* real = std::any_cast<double>(&at->second)) {
        // Converting a double whose whole part doesn't fit is undefined in C++, so the range is
        // checked first; 3.7 becomes 3.
        if (!std::isfinite(*real) || *real < 0 || *real > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(*real);
    }
    return std::nullopt;
}

std::vector<Screen> Screen::screens(const Application& application) {
    std::vector<Screen> list;
    auto reply = application.machine().request({{"op", "screens"}});
    if (!reply || !reply->is_object() || !reply->contains("screens") || !(*reply)["screens"].is_array()) return list;
    for (const auto& entry : (*reply)["screens"]) {
        if (!entry.is_object()) continue;
        // Indexing a const json with a missing key is undefined, so contains() goes first.
        auto frame = entry.contains("frame") ? screenFrameFrom(entry["frame"]) : std::nullopt;
        if (!frame) continue;
        Screen screen;
        screen.localizedName = replyText(entry, "name");
        screen.frame = *frame;
        // Without a readable visible frame the whole frame counts as visible.
        screen.visibleFrame = (entry.contains("visibleFrame") ? screenFrameFrom(entry["visibleFrame"]) : std::nullopt).value_or(*frame);
        if (auto scale = entry.find("backingScaleFactor"); scale != entry.end() && scale->is_number())
            screen.backingScaleFactor = scale->get<double>();
        if (auto area = entry.find("auxiliaryTopRightArea"); area != entry.end()) screen.auxiliaryTopRightArea = screenFrameFrom(*area);
        // The auxiliary areas beside the notch are as high as the strip the notch takes.
        for (const char* area : {"auxiliaryTopLeftArea", "auxiliaryTopRightArea"})
            if (auto at = entry.find(area); at != entry.end())
                if (auto rect = screenFrameFrom(*at); rect && std::isfinite(rect->height))
                    screen.safeAreaTopInset = std::max(screen.safeAreaTopInset, rect->height);
        if (auto description = entry.find("deviceDescription"); description != entry.end() && description->is_object())
            for (const auto& [key, value] : description->items())
                if (auto converted = entryFrom(value); converted.has_value()) screen.deviceDescription[key] = converted;
        list.push_back(std::move(screen));
    }
    return list;
}

bool Screen::screensHaveSeparateSpaces(const Application& application) {
    auto reply = application.machine().request({{"op", "screens"}});
    if (!reply || !reply->is_object()) return true;
    auto separate = reply->find("screensHaveSeparateSpaces");
    // A missing or non-boolean field counts as true as well; it takes an explicit false to get
    // false.
    return separate == reply->end() || !separate->is_boolean() || separate->get<bool>();
}

std::optional<Screen> Screen::forDisplay(const std::vector<Screen>& screens, std::uint32_t displayID) {
    // A screen without a number gives an empty optional, which equals no ID, not even 0. The first
    // match is returned as a copy.
    for (const auto& screen : screens)
        if (screen.screenNumber() == displayID) return screen;
    return std::nullopt;
}

}  // namespace kelvory
