// Screens coming and going while the machine runs, the full window records, and the open
// panels a test answers.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "simmac/AlertLayout.hpp"
#include "simmac/Machine.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// The content type of application bundles, the only one an open panel filters by here.
constexpr const char* kApplicationBundleType = "com.apple.application-bundle";
// NSModalResponseOK and NSModalResponseCancel.
constexpr int kModalResponseOK = 1;
constexpr int kModalResponseCancel = 0;

// A missing key and an explicit null both give the fallback, while an empty string counts as given
// and comes back as it is. Any other type is refused.
std::string textField(const json& request, const char* name, const std::string& fallback) {
    auto at = request.find(name);
    if (at == request.end() || at->is_null()) return fallback;
    if (!at->is_string()) throw RequestError(std::string("“") + name + "” is a text");
    return at->get<std::string>();
}

}  // namespace

// Builds the screens from their descriptions; the first holds the menu bar. Every screen gets a
// display ID of its own (the next free one when the description names none).
void Machine::setScreens(const json& specs) {
    // Everything is checked and built in local variables first. The machine's own screens and
    // descriptions are replaced only at the end, so a description that throws halfway leaves the
    // old set in place.
    if (!specs.is_array() || specs.empty()) throw RequestError("a Mac needs at least one screen");
    json filled = json::array();
    std::set<std::uint32_t> used;
    // A first pass gathers the IDs the descriptions name, so that a number handed out below cannot
    // clash with one named further down. With two screens, the first without an ID and the second
    // naming 1, the first gets 2.
    for (const auto& spec : specs)
        if (spec.is_object() && spec.contains("displayID")) used.insert(screenFromJSON(spec, false).displayID);
    std::uint32_t next = 1;
    std::vector<Screen> built;
    std::set<std::uint32_t> seen;
    for (const auto& spec : specs) {
        if (!spec.is_object()) throw RequestError("a screen is an object");
        json entry = spec;
        if (!entry.contains("displayID")) {
            while (used.contains(next)) ++next;
            used.insert(next);
            // The chosen ID is written into the stored description as well. Adding or removing a
            // screen later rebuilds all of them from these descriptions, and each then keeps the
            // ID it had.
            entry["displayID"] = next;
        }
        Screen screen = screenFromJSON(entry, built.empty());
        // Written as a negated condition so that a NaN size is refused too: every comparison with
        // NaN is false.
        if (!(screen.frame.width > 0 && screen.frame.height > 0 && screen.frame.width <= 32768 && screen.frame.height <= 32768))
            throw RequestError("a screen is between 1 and 32768 points wide and high");
        // The set from the first pass cannot show two descriptions naming the same ID, so repeats
        // are caught here.
        if (!seen.insert(screen.displayID).second)
            throw RequestError("two screens have the display ID " + std::to_string(screen.displayID));
        built.push_back(std::move(screen));
        filled.push_back(std::move(entry));
    }
    // Both lists are replaced together and in the same order. Removing a screen relies on this,
    // using an index found in one to erase from the other.
    screens_ = std::move(built);
    *screenSpecs_ = std::move(filled);
    layoutBar();
}

// `handled` is only ever written as false, when no operation matches, so the caller has to pass it
// in as true. Adding and removing both edit a copy of the stored descriptions and hand the whole
// list to setScreens.
json Machine::handleScreens(const std::string& op, const json& request, bool& handled) {
    if (op == "screen.add") {
        // A display plugged in: beside the rightmost screen, tops aligned, unless placed.
        json spec = {{"name", textField(request, "name", "External Display")},
                     {"backingScaleFactor", request.value("backingScaleFactor", 1.0)},
                     {"menuBarHeight", request.value("menuBarHeight", 24.0)}};
        if (request.contains("frame")) {
            spec["frame"] = toJSON(rectFromJSON(request["frame"]));
        } else {
            const double width = request.value("width", 1920.0), height = request.value("height", 1080.0);
            double right = 0;
            for (const auto& s : screens_) right = std::max(right, s.frame.maxX());
            const double top = screens_.front().frame.maxY();
            // The y axis points up, so aligned tops mean subtracting the height. Beside a single
            // 1440 by 900 screen at the origin, the default size gives x 1440 and y 900 - 1080 =
            // -180.
            spec["frame"] = {right, top - height, width, height};
        }
        // Without an ID the description stays silent about it and setScreens picks a free one.
        if (request.contains("displayID")) spec["displayID"] = request["displayID"];
        json specs = *screenSpecs_;
        specs.push_back(spec);
        setScreens(specs);
        // setScreens keeps the order, so the new screen is the last. It is read back from there
        // because its ID may only just have been chosen.
        const auto added = toJSON(screens_.back());
        emit({{"event", "screens.changed"}, {"added", added["displayID"]}, {"screens", screensJSON()["screens"]}});
        return added;
    }
    if (op == "screen.remove") {
        // A display unplugged; the next one takes the menu bar when the main one goes.
        const bool byID = request.contains("displayID");
        if (!byID && !request.contains("name")) throw RequestError("name the screen by “displayID” or “name”");
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < screens_.size() && !index; ++i) {
            // The ID decides when both are given. One that is not a whole number matches nothing
            // and ends in the error below. Names may repeat, and the first screen with the name is
            // taken.
            if (byID ? (request["displayID"].is_number_integer() && request["displayID"].get<std::int64_t>() == screens_[i].displayID)
                     : request["name"] == screens_[i].name)
                index = i;
        }
        if (!index) throw RequestError("no such screen " + (byID ? request["displayID"].dump() : request["name"].dump()));
        if (screens_.size() == 1) throw RequestError("the last screen cannot be removed");
        // Read before setScreens replaces the list, for the event sent afterwards.
        const auto removed = screens_[*index].displayID;
        json specs = *screenSpecs_;
        specs.erase(*index);
        // Screens beside the main one keep their places; one that becomes main moves to the origin.
        if (*index == 0) {
            // Taken as a value before the loop, whose first round sets this very frame to the
            // origin. If the new main screen stood at (1440, -180), a third at (3360, 0) moves to
            // (1920, 180), so their places relative to each other hold.
            const Rect main = rectFromJSON(specs[0]["frame"]);
            for (auto& spec : specs) {
                const Rect r = rectFromJSON(spec["frame"]);
                spec["frame"] = {r.x - main.x, r.y - main.y, r.width, r.height};
            }
        }
        setScreens(specs);
        emit({{"event", "screens.changed"}, {"removed", removed}, {"screens", screensJSON()["screens"]}});
        return screensJSON();
    }
    if (op == "windows.detail") {
        // Every window's full record, front to back (what the screenshot draws from).
        json list = json::array();
        for (const auto* w : windows_.orderedWindows()) list.push_back(toJSON(*w));
        return list;
    }
    handled = false;
    return nullptr;
}

// Keys left out of the request leave the window's values alone, so one property can be changed by
// itself. Numbers out of range are pulled into it for alpha and level, but refused for the
// collection behaviour, where clamping would turn into a different set of flags.
void Machine::setWindowAppearance(Window& window, const json& request) {
    if (request.contains("alpha")) {
        if (!request["alpha"].is_number() || !std::isfinite(request["alpha"].get<double>()))
            throw RequestError("“alpha” is a number from 0 to 1");
        window.alpha = std::clamp(request["alpha"].get<double>(), 0.0, 1.0);
    }
    if (request.contains("level")) {
        if (!request["level"].is_number_integer()) throw RequestError("“level” is a whole number");
        // Clamped as a 64-bit number before narrowing to int. The other way round, a huge level
        // could wrap to an unrelated one instead of stopping at the limit.
        window.level = static_cast<int>(std::clamp<std::int64_t>(request["level"].get<std::int64_t>(), kMinimumWindowLevel, kMaximumWindowLevel));
    }
    // Each name is paired with the address of its field, so a further flag needs just another
    // pair. A value that is not a boolean makes get<bool> throw.
    for (auto [name, flag] : {std::pair{"ignoresMouseEvents", &window.ignoresMouseEvents}, std::pair{"hidesOnDeactivate", &window.hidesOnDeactivate},
                              std::pair{"becomesKeyOnlyIfNeeded", &window.becomesKeyOnlyIfNeeded}, std::pair{"opaque", &window.opaque},
                              std::pair{"hasShadow", &window.hasShadow}})
        if (request.contains(name)) *flag = request[name].get<bool>();
    if (request.contains("collectionBehavior")) {
        // Read as a signed 64-bit number so that a negative value is still seen as negative and
        // the full 32 bits fit. After the check the cast loses nothing.
        const auto behaviour = wholeValue(request, "collectionBehavior", std::int64_t{0});
        if (behaviour < 0 || behaviour > 0xFFFFFFFF) throw RequestError("“collectionBehavior” is a set of flags (0 to 4294967295)");
        window.collectionBehavior = static_cast<unsigned>(behaviour);
    }
    if (request.contains("backgroundColor")) window.backgroundColor = request["backgroundColor"].get<std::string>();
    // Only the text "none" turns sharing off; any other text turns it on.
    if (request.contains("sharingType")) window.shared = request["sharingType"].get<std::string>() != "none";
}

// `position` has to be a valid index into the open panels, which handleOpenPanels sees to. All
// paths are checked before the panel is taken off the list, so a refused answer throws and leaves
// it open for another try.
json Machine::answerOpenPanel(std::size_t position, bool cancel, const json& paths) {
    // Reading a const json with [] requires the key to exist. openpanel.run stores every key used
    // here, filling in defaults for those the request left out.
    const json panel = (*openPanels_)[position];
    json urls = json::array();
    if (!cancel) {
        if (paths.size() > 1 && !panel["allowsMultipleSelection"].get<bool>()) throw RequestError("the panel lets one item be chosen");
        // The user can only pick what the panel shows: existing items of the allowed kinds.
        const auto& types = panel["allowedContentTypes"];
        for (const auto& entry : paths) {
            if (!entry.is_string()) throw RequestError("a chosen path is a text");
            namespace fs = std::filesystem;
            // Tidied as text alone, without looking at the disk: "/Applications/../tmp/a" becomes
            // "/tmp/a".
            fs::path path = fs::path(entry.get<std::string>()).lexically_normal();
            // After a trailing slash the file name is empty, and so is the extension, which would
            // make a bundle look like a plain folder below.
            if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // ".../X.app/
            std::error_code error;
            // With an error code passed in, a path that cannot be examined counts as absent
            // instead of raising a filesystem exception.
            if (!path.is_absolute() || !fs::exists(path, error)) throw RequestError("no item at " + entry.dump());
            // On disk an application bundle is a directory, but here it counts as an item to
            // choose, so it does not need `canChooseDirectories`.
            const bool isBundle = fs::is_directory(path, error) && path.extension() == ".app";
            const bool folder = fs::is_directory(path, error) && !isBundle;
            if (folder && !panel["canChooseDirectories"].get<bool>()) throw RequestError(entry.dump() + " is a folder");
            // An empty list of types sets no limit. Folders skip this test, having been settled by
            // the one before.
            if (!folder && !types.empty() &&
                !(isBundle && std::find(types.begin(), types.end(), kApplicationBundleType) != types.end()))
                throw RequestError(entry.dump() + " is not of a kind the panel allows");
            urls.push_back(path.string());
        }
    }
    const json answer = {{"event", "openpanel.answered"}, {"panel", panel["panel"]}, {"owner", panel["owner"]},
                         {"response", cancel ? kModalResponseCancel : kModalResponseOK}, {"urls", urls}};
    // The panel leaves the list before the event goes out, so it is no longer listed as open once
    // its answer is announced.
    openPanels_->erase(openPanels_->begin() + static_cast<std::ptrdiff_t>(position));
    emit(answer);
    return answer;
}

json Machine::openPanelAsAlert(const json& panel) {
    // What the screen shows of an open panel: its message, the path typed into "Go to the
    // folder", and its prompt and Cancel buttons.
    const std::string title = panel.value("title", "");
    // The default of value() covers only a missing key, and openpanel.run stores an empty title
    // when none is given, hence the separate test. An empty title with the prompt "Choose" shows
    // "Choose" as the heading.
    return {{"messageText", title.empty() ? panel.value("prompt", "Open") : title},
            {"informativeText", panel.value("message", "")},
            {"textFields", {{{"placeholder", "Type a path, e.g. /Applications/Notes.app"}, {"value", panel.value("typed", "")}}}},
            {"buttons", {panel.value("prompt", "Open"), "Cancel"}},
            {"focusedField", 0}};
}

// Running a panel does not wait for its result. openpanel.run returns the new record at once, and
// the choice arrives later as the openpanel.answered event, sent when some connection answers.
// `handled` works as in handleScreens.
json Machine::handleOpenPanels(int connection, const std::string& op, const json& request, bool& handled) {
    const int caller = connections_.at(connection).client.pid;
    if (op == "openpanel.run") {
        json types = request.value("allowedContentTypes", json::array());
        if (!types.is_array() || !std::all_of(types.begin(), types.end(), [](const json& t) { return t.is_string(); }))
            throw RequestError("“allowedContentTypes” is a list of texts");
        json panel = {{"panel", nextOpenPanel_++},
                      {"owner", caller},
                      {"title", textField(request, "title", "")},
                      {"prompt", textField(request, "prompt", "Open")},
                      {"message", textField(request, "message", "")},
                      {"directoryURL", textField(request, "directoryURL", "")},
                      {"allowedContentTypes", types},
                      {"allowsMultipleSelection", request.value("allowsMultipleSelection", false)},
                      {"canChooseDirectories", request.value("canChooseDirectories", false)},
                      {"canChooseFiles", request.value("canChooseFiles", true)}};
        // New panels go to the back, which is what lets openpanel.answer take the last one as the
        // newest.
        openPanels_->push_back(panel);
        emit({{"event", "openpanel.shown"}, {"panel", panel["panel"]}, {"owner", caller}});
        return panel;
    }
    if (op == "openpanels") {
        // With where each panel's buttons stand on the screen (y down).
        json list = *openPanels_;
        auto frame = [](const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); };
        // The list is a copy, so the layout is never stored with the panel. It is worked out
        // afresh for each request and follows a change of the main screen.
        for (auto& panel : list) {
            const auto layout = AlertLayout::of(openPanelAsAlert(panel), screens_.front().frame);
            json buttons = json::array();
            for (const auto& r : layout.buttons) buttons.push_back(frame(r));
            // openPanelAsAlert describes exactly one text field, the typed path, so the first
            // field is the one to report.
            panel["layout"] = {{"frame", frame(layout.frame)}, {"buttons", buttons}, {"fields", {frame(layout.fields.at(0))}}};
        }
        return list;
    }
    if (op == "openpanel.answer") {
        if (openPanels_->empty()) throw RequestError("no open panel is waiting for an answer");
        auto at = openPanels_->end() - 1;  // the newest, unless one is named
        if (request.contains("panel")) {
            at = std::find_if(openPanels_->begin(), openPanels_->end(), [&](const json& p) { return p["panel"] == request["panel"]; });
            if (at == openPanels_->end()) throw RequestError("no open panel " + request["panel"].dump());
        }
        const bool cancel = request.value("cancel", false);
        const json paths = request.value("paths", json::array());
        // A cancel needs no paths, and answerOpenPanel ignores them if they are given.
        if (!cancel && (!paths.is_array() || paths.empty())) throw RequestError("choose one or more “paths”, or “cancel”");
        return answerOpenPanel(static_cast<std::size_t>(at - openPanels_->begin()), cancel, paths);
    }
    handled = false;
    return nullptr;
}

}  // namespace kelvory::simmac
