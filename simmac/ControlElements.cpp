/*
 * Turns a window's published controls into JSON and back. Writing takes the structure as it
 * stands, while reading accepts any JSON and checks shape, types and limits as it goes. Reading is
 * all or nothing: the first element that breaks a rule ends the call with a message, and what was
 * gathered so far is discarded. The two directions share their key names, so a key added to one
 * belongs in the other.
 */
#include "simmac/ControlElements.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// More controls than any window shows; beyond this a publication is refused.
constexpr std::size_t kMostElements = 20000;
// Counted in bytes, not characters. The refusal message further down spells out 4096 as well, so
// change both together.
constexpr std::size_t kLongestText = 4096;

bool finite(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

json toJSON(const ui::AccessibilityElement& e) {
    // nlohmann reads a brace list as an object when its items are all pairs led by a string, and
    // otherwise as an array; that is why “frame” comes out as four plain numbers.
    return {{"id", e.id},       {"role", e.role},         {"subrole", e.subrole},   {"title", e.title},
            {"value", e.value}, {"help", e.help},         {"identifier", e.identifier}, {"enabled", e.enabled},
            {"focused", e.focused}, {"frame", {e.frame.x, e.frame.y, e.frame.width, e.frame.height}},
            {"depth", e.depth}, {"actions", e.actions}};
}

json controlElementsJSON(const ControlElements& controls) {
    json elements = json::array();
    for (const auto& e : controls.elements) elements.push_back(toJSON(e));
    return {{"content", {{"width", controls.content.width}, {"height", controls.content.height}}}, {"elements", elements}};
}

std::expected<ControlElements, std::string> controlElementsFrom(const json& value) {
    if (!value.is_object()) return std::unexpected("controls are an object with “content” and “elements”");
    ControlElements controls;
    const auto content = value.find("content");
    // A missing width or height becomes null here and fails finite, so the indexing after this
    // check meets keys that exist.
    if (content == value.end() || !content->is_object() || !finite(content->value("width", json())) ||
        !finite(content->value("height", json())))
        return std::unexpected("“content” is {\"width\", \"height\"}");
    // A negative size becomes 0 instead of an error: a width of -5 is stored as 0. Element frames
    // are not clamped this way.
    controls.content = {std::max(0.0, (*content)["width"].get<double>()), std::max(0.0, (*content)["height"].get<double>())};
    const auto elements = value.find("elements");
    if (elements == value.end() || !elements->is_array()) return std::unexpected("“elements” is a list");
    if (elements->size() > kMostElements) return std::unexpected("too many elements");
    for (const auto& item : *elements) {
        if (!item.is_object()) return std::unexpected("an element is an object");
        ui::AccessibilityElement e;
        // False refuses the element. An absent optional key leaves the field as it was, but a
        // present one must still be a string within the limit; a required one must also not be
        // empty.
        auto text = [&](const char* key, std::string& into, bool required) -> bool {
            auto at = item.find(key);
            if (at == item.end()) return !required;
            if (!at->is_string() || at->get_ref<const std::string&>().size() > kLongestText) return false;
            into = at->get<std::string>();
            return !required || !into.empty();
        };
        if (!text("id", e.id, true) || !text("role", e.role, true)) return std::unexpected("an element needs a text “id” and “role”");
        if (!text("subrole", e.subrole, false) || !text("title", e.title, false) || !text("value", e.value, false) ||
            !text("help", e.help, false) || !text("identifier", e.identifier, false))
            return std::unexpected("an element's texts are texts of at most 4096 bytes");
        // More lenient than the texts: a value of the wrong type counts as absent, so “enabled”:
        // "no" gives true.
        const auto flag = [&](const char* key, bool fallback) {
            auto at = item.find(key);
            return at != item.end() && at->is_boolean() ? at->get<bool>() : fallback;
        };
        e.enabled = flag("enabled", true);
        e.focused = flag("focused", false);
        const auto frame = item.find("frame");
        if (frame == item.end() || !frame->is_array() || frame->size() != 4 ||
            !std::all_of(frame->begin(), frame->end(), [](const json& n) { return finite(n); }))
            return std::unexpected("an element's “frame” is [x, y, width, height]");
        e.frame = {(*frame)[0].get<double>(), (*frame)[1].get<double>(), (*frame)[2].get<double>(), (*frame)[3].get<double>()};
        const auto depth = item.find("depth");
        if (depth != item.end()) {
            // 3.0 is refused because it is held as a float. An unsigned value too big for int64
            // turns negative when converted and fails the lower bound; the upper bound keeps the
            // later narrowing to int exact.
            if (!depth->is_number_integer() || depth->get<std::int64_t>() < 0 || depth->get<std::int64_t>() > 1000)
                return std::unexpected("an element's “depth” is a whole number from 0 to 1000");
            e.depth = depth->get<int>();
        }
        if (const auto actions = item.find("actions"); actions != item.end()) {
            if (!actions->is_array() || actions->size() > 16) return std::unexpected("an element's “actions” is a short list of texts");
            for (const auto& action : *actions) {
                if (!action.is_string() || action.get_ref<const std::string&>().size() > 64)
                    return std::unexpected("an element's “actions” is a short list of texts");
                e.actions.push_back(action.get<std::string>());
            }
        }
        controls.elements.push_back(std::move(e));
    }
    return controls;
}

}  // namespace kelvory::simmac
