/*
 * Turns screens, windows, rectangles and button looks into JSON and back. The writers are
 * overloads of toJSON that emit a fixed set of keys, with null for an absent optional. The readers
 * fill omitted fields from defaults or a base value and share rectFromJSON, wholeValue and
 * requireWholeRange, which refuse bad input with RequestError. Reading is not the exact inverse of
 * writing: notchWidth and dockHeight are accepted only as input and become derived rectangles,
 * while a window's number and owner are written but not read back. Nothing here keeps state
 * between calls.
 */
#include "simmac/MachineJSON.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

json toJSON(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

Rect rectFromJSON(const json& v) {
    // The type is checked before get so that a string or null raises RequestError; nlohmann's own
    // type error would slip past the catch in rectInReply.
    auto number = [](const json& n) {
        if (!n.is_number()) throw RequestError("a rectangle needs numbers");
        return n.get<double>();
    };
    if (v.is_array() && v.size() == 4) return {number(v[0]), number(v[1]), number(v[2]), number(v[3])};
    // All four keys must be present before any is read, because operator[] on a const json has no
    // defined result for a missing key. Extra keys are ignored.
    if (v.is_object() && v.contains("x") && v.contains("y") && v.contains("width") && v.contains("height"))
        return {number(v["x"]), number(v["y"]), number(v["width"]), number(v["height"])};
    throw RequestError("a rectangle is {\"x\",\"y\",\"width\",\"height\"} or [x, y, width, height]");
}

std::optional<Rect> rectInReply(const json& value) {
    try {
        return rectFromJSON(value);
    } catch (const RequestError&) {
        return std::nullopt;
    }
}

// The display ID goes out twice, the second time under NSScreenNumber, the key AppKit uses for it
// in a screen's device description.
json toJSON(const Screen& s) {
    auto optional = [](const std::optional<Rect>& r) { return r ? toJSON(*r) : json(nullptr); };
    return {{"name", s.name},
            {"displayID", s.displayID},
            {"deviceDescription", {{"NSScreenNumber", s.displayID}}},
            {"frame", toJSON(s.frame)},
            {"visibleFrame", toJSON(s.visibleFrame)},
            {"menuBarHeight", s.menuBarHeight},
            {"backingScaleFactor", s.backingScaleFactor},
            {"auxiliaryTopLeftArea", optional(s.auxiliaryTopLeftArea)},
            {"auxiliaryTopRightArea", optional(s.auxiliaryTopRightArea)}};
}

// Only the bounds are tested: 3.7 passes, and the conversion that follows cuts it to 3.
void requireWholeRange(double value, const char* key, double low, double high) {
    // Both bounds exclusive; NaN fails too.
    if (!(value > low && value < high)) throw RequestError(std::string("“") + key + "” is out of range");
}

int wholeInt(const json& value, const char* key) {
    if (!value.is_number()) throw RequestError(std::string("“") + key + "” is a whole number");
    // Every integer JSON holds is near enough as a double to tell whether an int holds it.
    requireWholeRange(value.get<double>(), key, std::numeric_limits<int>::min() - 1.0, std::numeric_limits<int>::max() + 1.0);
    return value.is_number_float() ? static_cast<int>(value.get<double>()) : static_cast<int>(value.get<std::int64_t>());
}

// Only “frame” is required. The origin is at the bottom left, so the menu bar is taken from the
// top of the frame and the Dock from the bottom.
Screen screenFromJSON(const json& v, bool holdsMenuBar) {
    Screen s;
    s.name = v.value("name", "Display");
    // Read as 64 bits so that 4294967296 reaches the range check intact instead of wrapping to 0
    // in the narrower displayID.
    const auto id = wholeValue(v, "displayID", std::int64_t{1});
    if (id <= 0 || id > 0xFFFFFFFF) throw RequestError("a display ID is a whole number from 1 to 4294967295");
    s.displayID = static_cast<std::uint32_t>(id);
    s.frame = rectFromJSON(v.at("frame"));
    s.menuBarHeight = v.value("menuBarHeight", 24.0);
    s.backingScaleFactor = v.value("backingScaleFactor", 2.0);
    // A screen without the menu bar keeps its menuBarHeight, but loses no visible height to it.
    const double bar = holdsMenuBar ? s.menuBarHeight : 0;
    if (auto notch = v.find("notchWidth"); notch != v.end()) {
        // The camera housing sits centred in the menu bar; the areas are the bar either side of it.
        const double width = notch->get<double>();
        // With a frame 1512 wide and a notch of 200, each side is 656: the left area starts at the
        // frame's x and the right one 856 further on.
        const double side = (s.frame.width - width) / 2;
        const double y = s.frame.maxY() - s.menuBarHeight;
        s.auxiliaryTopLeftArea = Rect{s.frame.x, y, side, s.menuBarHeight};
        s.auxiliaryTopRightArea = Rect{s.frame.x + side + width, y, side, s.menuBarHeight};
    }
    // Explicit areas are read after the notch so that they replace the ones derived from it.
    if (v.contains("auxiliaryTopLeftArea")) s.auxiliaryTopLeftArea = rectFromJSON(v["auxiliaryTopLeftArea"]);
    if (v.contains("auxiliaryTopRightArea")) s.auxiliaryTopRightArea = rectFromJSON(v["auxiliaryTopRightArea"]);
    const double dock = v.value("dockHeight", 0.0);
    // A frame 982 high at y 0, with a 32 point bar and a 70 point Dock, gives a visible frame at y
    // 70 that is 880 high.
    s.visibleFrame = Rect{s.frame.x, s.frame.y + dock, s.frame.width, s.frame.height - bar - dock};
    return s;
}

json toJSON(const Window& w) {
    return {{"number", w.number},
            {"owner", w.owner},
            {"title", w.title},
            {"className", w.className},
            {"frame", toJSON(w.frame)},
            {"level", w.level},
            {"visible", w.visible},
            {"miniaturized", w.miniaturized},
            {"isKey", w.isKey},
            {"isMain", w.isMain},
            {"style", w.style},
            {"parent", w.parent ? json(*w.parent) : json(nullptr)},
            {"sheet", w.sheet},
            {"alpha", w.alpha},
            {"collectionBehavior", w.collectionBehavior},
            {"ignoresMouseEvents", w.ignoresMouseEvents},
            {"hidesOnDeactivate", w.hidesOnDeactivate},
            {"becomesKeyOnlyIfNeeded", w.becomesKeyOnlyIfNeeded},
            {"opaque", w.opaque},
            {"hasShadow", w.hasShadow},
            {"backgroundColor", w.backgroundColor},
            {"sharingType", w.shared ? "readOnly" : "none"},
            {"minSize", {{"width", w.minWidth}, {"height", w.minHeight}}},
            {"maxSize", {{"width", w.maxWidth}, {"height", w.maxHeight}}},
            {"zoomable", w.zoomable}};
}

// Each field may be omitted. The key and main flags are not taken from the input, nor are the
// number and owner, so the caller has to settle those.
Window windowFromJSON(const json& v) {
    Window w;
    w.title = v.value("title", "");
    w.className = v.value("className", "NSWindow");
    if (v.contains("frame")) w.frame = rectFromJSON(v["frame"]);
    // Clamped while still 64 bits wide, so the cast to int cannot change the value.
    w.level = static_cast<int>(std::clamp<std::int64_t>(wholeValue(v, "level", std::int64_t{kNormalWindowLevel}), kMinimumWindowLevel, kMaximumWindowLevel));
    w.visible = v.value("visible", true);
    w.miniaturized = v.value("miniaturized", false);
    w.style = v.value("style", std::vector<std::string>{"titled"});
    // Null or any other non-integer leaves the window without a parent, which matches the null
    // that toJSON writes.
    if (v.contains("parent") && v["parent"].is_number_integer()) w.parent = v["parent"].get<int>();
    w.sheet = v.value("sheet", false);
    w.alpha = v.value("alpha", 1.0);
    // Tested before the clamp, which would let NaN through and turn infinity into 1. Finite values
    // outside the range are clamped, so 1.5 becomes 1.
    if (!std::isfinite(w.alpha)) throw RequestError("“alpha” is a number from 0 to 1");
    w.alpha = std::clamp(w.alpha, 0.0, 1.0);
    const auto behaviour = wholeValue(v, "collectionBehavior", std::int64_t{0});
    if (behaviour < 0 || behaviour > 0xFFFFFFFF) throw RequestError("“collectionBehavior” is a set of flags (0 to 4294967295)");
    w.collectionBehavior = static_cast<unsigned>(behaviour);
    w.ignoresMouseEvents = v.value("ignoresMouseEvents", false);
    w.hidesOnDeactivate = v.value("hidesOnDeactivate", false);
    w.becomesKeyOnlyIfNeeded = v.value("becomesKeyOnlyIfNeeded", false);
    w.opaque = v.value("opaque", true);
    w.hasShadow = v.value("hasShadow", true);
    w.backgroundColor = v.value("backgroundColor", std::string("windowBackground"));
    // Anything but “none” counts as shared.
    w.shared = v.value("sharingType", std::string("readOnly")) != "none";
    if (v.contains("minSize")) {
        const auto& size = v["minSize"];
        w.minWidth = std::max(0.0, size.value("width", 0.0));
        w.minHeight = std::max(0.0, size.value("height", 0.0));
    }
    if (v.contains("maxSize")) {
        const auto& size = v["maxSize"];
        w.maxWidth = std::max(0.0, size.value("width", 0.0));
        w.maxHeight = std::max(0.0, size.value("height", 0.0));
    }
    w.zoomable = v.value("zoomable", true);
    // Has to follow the reading of minSize: a frame 100 wide with a minimum of 300 ends up 300
    // wide, its origin unchanged.
    w.frame.width = std::max(w.frame.width, w.minWidth);
    w.frame.height = std::max(w.frame.height, w.minHeight);
    return w;
}

// Works on its own copy of the look, so a throw halfway leaves the caller's look as it was. An
// omitted field keeps its base value, but one that is present with the wrong type, null included,
// is refused.
ButtonLook buttonLookFrom(const json& request, ButtonLook look) {
    auto text = [&](const char* name, std::string& into) {
        if (auto at = request.find(name); at != request.end()) {
            if (!at->is_string()) throw RequestError(std::string("“") + name + "” is a text");
            into = at->get<std::string>();
        }
    };
    auto flag = [&](const char* name, bool& into) {
        if (auto at = request.find(name); at != request.end()) {
            if (!at->is_boolean()) throw RequestError(std::string("“") + name + "” is true or false");
            into = at->get<bool>();
        }
    };
    text("toolTip", look.toolTip);
    text("accessibilityValue", look.accessibilityValue);
    // Starts from the base's position, so the check below covers that too when the request names
    // none.
    std::string position = look.imagePosition;
    text("imagePosition", position);
    if (!isImagePosition(position))
        throw RequestError("“imagePosition” is noImage, imageOnly, imageLeft, imageRight, imageBelow, imageAbove, "
                           "imageOverlaps, imageLeading or imageTrailing");
    look.imagePosition = position;
    flag("monospacedDigits", look.monospacedDigits);
    flag("imageTemplate", look.imageTemplate);
    return look;
}

json toJSON(const ButtonLook& look) {
    return {{"toolTip", look.toolTip},
            {"accessibilityValue", look.accessibilityValue},
            {"imagePosition", look.imagePosition},
            {"monospacedDigits", look.monospacedDigits},
            {"imageTemplate", look.imageTemplate}};
}

int openMenuWindowNumber(const json& open) {
    // An item of 0 counts as no item, and popUp is used instead: item 7 gives 900007, item 0 with
    // popUp 3 gives 900003.
    const int item = wholeValue(open, "item", 0);
    return 900000 + (item != 0 ? item : wholeValue(open, "popUp", 0));
}

}  // namespace kelvory::simmac
