// Where input goes once it has passed the event taps: the open menu, the menu bar's status
// items, waiting alerts, and the windows of the running applications, as the window server
// hit-tests and AppKit dispatches on a Mac.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "simmac/AlertLayout.hpp"
#include "simmac/EventPipeline.hpp"
#include "simmac/KeyNames.hpp"
#include "simmac/Machine.hpp"
#include "simmac/MachineJSON.hpp"
#include "simmac/MenuLayout.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// How close to a resizable window's edge a press resizes it, in points.
constexpr double kResizeMargin = 4;
// The close button's centre in the title bar, and how far a press may land from it.
constexpr double kCloseButtonX = 14, kCloseButtonReach = 8;

// The bits passed on as "modifiers" with pointer, scroll and key events; other flag bits are
// masked off.
constexpr std::uint64_t kModifierFlags = cgflag::shift | cgflag::control | cgflag::alternate | cgflag::command;

bool isPress(std::uint32_t type) {
    return type == cgtype::leftMouseDown || type == cgtype::rightMouseDown || type == cgtype::otherMouseDown;
}
bool isRelease(std::uint32_t type) {
    return type == cgtype::leftMouseUp || type == cgtype::rightMouseUp || type == cgtype::otherMouseUp;
}
bool isDrag(std::uint32_t type) {
    return type == cgtype::leftMouseDragged || type == cgtype::rightMouseDragged || type == cgtype::otherMouseDragged;
}
// Whatever is neither left nor right counts as button 2, so this means something only for press,
// release and drag types; routeInput calls it for presses alone.
int buttonOf(const InputEvent& e) {
    if (e.type == cgtype::leftMouseDown || e.type == cgtype::leftMouseUp || e.type == cgtype::leftMouseDragged) return 0;
    if (e.type == cgtype::rightMouseDown || e.type == cgtype::rightMouseUp || e.type == cgtype::rightMouseDragged) return 1;
    return 2;
}

// The modifier names a status item's owner reads from its current event.
json modifierNames(std::uint64_t flags) {
    // Starts as an array so that no modifiers gives [] and not null.
    json names = json::array();
    if (flags & cgflag::command) names.push_back("command");
    if (flags & cgflag::shift) names.push_back("shift");
    if (flags & cgflag::alternate) names.push_back("option");
    if (flags & cgflag::control) names.push_back("control");
    return names;
}

// A titled window's content lies below its title bar.
Rect contentFrame(const Window& w) {
    if (!w.hasStyle("titled")) return w.frame;
    // Frames count y up, so taking the bar off the height alone trims the top and leaves the
    // origin in place. The min keeps a window shorter than a title bar from getting a negative
    // content height.
    const double bar = std::min(kTitleBarHeight, w.frame.height);
    return {w.frame.x, w.frame.y, w.frame.width, w.frame.height - bar};
}

// Which edges of a resizable window a press at `at` (y up) grabs: 1 left, 2 right, 4 top, 8 bottom.
unsigned edgesAt(const Window& w, Point at) {
    if (!w.hasStyle("resizable")) return 0;
    // A corner sets two bits: bottom left gives 1 | 8 = 9. For a window from x 0 to 200, x below 4
    // grabs the left edge and x from 196 on grabs the right one.
    unsigned edges = 0;
    if (at.x < w.frame.x + kResizeMargin) edges |= 1;
    if (at.x >= w.frame.maxX() - kResizeMargin) edges |= 2;
    if (at.y >= w.frame.maxY() - kResizeMargin) edges |= 4;
    if (at.y < w.frame.y + kResizeMargin) edges |= 8;
    return edges;
}

}  // namespace

void Machine::routeInput(const InputEvent& e) {
    // The handlers below read screens_.front() without checking, so this guard has to stay ahead
    // of them.
    if (screens_.empty()) return;
    const Point at{e.x, e.y};
    // A press sets capture_, which decides where the drags and the release after it go; moves and
    // scrolls look up what is under the pointer afresh. Event types not tested here are dropped.
    if (isPress(e.type)) routePress(e, at, buttonOf(e));
    else if (isDrag(e.type)) routeDrag(e, at);
    else if (isRelease(e.type)) routeRelease(e, at);
    else if (e.type == cgtype::mouseMoved) routeMove(e, at);
    else if (e.type == cgtype::scrollWheel) routeScroll(e, at);
    else if (e.type == cgtype::keyDown) routeKey(e);
}

// Finds the window that a pointer event at `at` hits, or null. The first match wins, so it depends
// on orderedWindows() listing front windows first. A window that ignores the mouse is passed over,
// and the one beneath it gets the event.
const Window* Machine::windowAt(Point at) const {
    const double top = screens_.front().frame.maxY();
    // Events count y down from the top of the first screen, window frames count it up. With the
    // top at 900, an event at y 100 becomes 800.
    const Point up{at.x, top - at.y};
    for (const auto* w : windows_.orderedWindows()) {
        const auto* app = windows_.application(w->owner);
        // A window whose owner has no application entry is not treated as hidden. One that hides
        // on deactivation counts as on screen only while its owner is frontmost.
        const bool onScreen = w->visible && !w->miniaturized && !(app && app->hidden) && w->alpha > 0 &&
                              !(w->hidesOnDeactivate && windows_.frontmost() != w->owner);
        if (!onScreen || w->ignoresMouseEvents || !w->frame.contains(up)) continue;
        return w;
    }
    return nullptr;
}

// Emits a pointer event in the coordinates of the window's content. The location isn't clamped: a
// captured drag can leave the content, and a right press in the title bar has a negative y. With
// the screen top at 900 and the content's top edge at 700 (y up), the content starts 200 down, so
// an event at y 250 is reported at 50.
void Machine::sendPointer(const Window& w, const char* type, Point at, const InputEvent& e, int button) {
    const double top = screens_.front().frame.maxY();
    const Rect content = contentFrame(w);
    // The content's own space: points from its top left.
    emit({{"event", "window.mouse"},
          {"owner", w.owner},
          {"window", w.number},
          {"type", type},
          {"location", {{"x", at.x - content.x}, {"y", at.y - (top - content.maxY())}}},
          {"contentSize", {{"width", content.width}, {"height", content.height}}},
          {"clickCount", std::max<std::int64_t>(e.integerField(cgfield::mouseEventClickState), 0)},
          {"modifiers", e.flags & kModifierFlags},
          {"button", button}});
}

// Offers the press to each layer in turn and stops at the first that takes it: open menu, menu
// bar, windows above the modal level, alerts, open panels, other windows. What took it is left in
// capture_ for routeDrag and routeRelease.
void Machine::routePress(const InputEvent& e, Point at, int button) {
    const auto& screen = screens_.front();
    const double top = screen.frame.maxY();
    const Point up{at.x, top - at.y};
    // Set before any early return, so a press that ends below without choosing another kind also
    // swallows its drags and release. It replaces a capture left by an earlier press.
    capture_ = PointerCapture{.kind = PointerCapture::Kind::consumed, .button = button, .start = at};

    // The open menu takes every press: inside it, the release chooses; outside, it closes,
    // and only a press on a status item goes on (to open that item's menu).
    std::optional<int> itemUnder;
    for (const auto& [id, frame] : statusBar_.frames(time()))
        if (frame.contains(up)) itemUnder = id;
    if (openMenu_->is_object()) {
        // Read before closeMenu, while the menu still stands, because the test after it needs the
        // item. 0 means the menu belongs to no status item.
        const int openItem = wholeValue(*openMenu_, "item", 0);
        // A menu without layouts here, one with a "window" entry, can't contain the press, so any
        // press closes it.
        if (const auto layouts = openMenuLayouts(); layouts && (layouts->first.contains(at.x, at.y) ||
                                                                (layouts->second && layouts->second->contains(at.x, at.y)))) {
            capture_->kind = PointerCapture::Kind::menu;
            return;
        }
        // Null reports that nothing was chosen. With item 3's menu open, a press on item 5 closes
        // it and goes on to open 5; a press on 3 or elsewhere ends here.
        closeMenu(json(nullptr));
        // A press on the item whose menu was open only closes it.
        if (!itemUnder || itemUnder == openItem) return;
    }
    // Comes before windowAt, so the lookup below works on the windows this call leaves. 0 again
    // stands for no status item.
    closePopoversOutside(up, itemUnder.value_or(0));

    // The menu bar: a status item's button acts as its owner set it up.
    if (at.y >= 0 && at.y < screen.menuBarHeight && at.x >= screen.frame.x && at.x < screen.frame.maxX()) {
        // The bar keeps presses that hit no item, and those of the third button, from reaching a
        // window that lies under it.
        if (!itemUnder || button == 2) return;
        pressStatusItem(*statusBar_.find(*itemUnder), {{"button", button == 1 ? "right" : "left"},
                                                       {"modifiers", modifierNames(e.flags)},
                                                       {"location", {{"x", up.x}, {"y", up.y}}}});
        return;
    }

    // Windows above the modal level (popovers, panels at the status level) come first, then
    // alerts, then the rest.
    const Window* window = windowAt(at);
    if (!window || window->level <= kModalPanelWindowLevel) {
        // Runs from the end because the newest alert is last and lies on top. The test `i-- > 0`
        // checks before it decrements, so an empty list runs no pass and two alerts are visited as
        // 1, 0.
        for (std::size_t i = alerts_->size(); i-- > 0;) {
            auto& alert = (*alerts_)[i];
            const auto layout = AlertLayout::of(alert, screen.frame);
            if (!layout.contains(at.x, at.y)) continue;
            const int owner = wholeValue(alert, "owner", 0);
            // A press anywhere on the alert activates its owner and is used up, even when it hits
            // no field or button.
            activateApplication(owner);
            if (auto field = layout.fieldAt(at.x, at.y)) alert["focusedField"] = *field;
            if (auto pressed = layout.buttonAt(at.x, at.y); pressed && button == 0) {
                capture_->kind = PointerCapture::Kind::alertButton;
                // The alert is remembered by its number, not its position, because the list may
                // change before the release. Nothing is answered yet: routeRelease does that if
                // the pointer is still on this button.
                capture_->alert = wholeValue(alert, "alert", 0);
                capture_->alertButton = *pressed;
            }
            return;
        }
    }
    if (!window || window->level <= kModalPanelWindowLevel) {
        // Open panels are laid out and hit-tested as alerts. Their capture reuses the alert
        // fields, and the kind panelButton says that the number in `alert` is a panel's.
        for (std::size_t i = openPanels_->size(); i-- > 0;) {
            const auto& panel = (*openPanels_)[i];
            const auto layout = AlertLayout::of(openPanelAsAlert(panel), screen.frame);
            if (!layout.contains(at.x, at.y)) continue;
            activateApplication(wholeValue(panel, "owner", 0));
            if (auto pressed = layout.buttonAt(at.x, at.y); pressed && button == 0) {
                capture_->kind = PointerCapture::Kind::panelButton;
                capture_->alert = wholeValue(panel, "panel", 0);
                capture_->alertButton = *pressed;
            }
            return;
        }
    }
    if (!window) return;

    // An application waiting on its alert or open panel takes no clicks in its other windows.
    const auto owns = [&](const json& a) { return a["owner"] == window->owner; };
    const bool modal = std::any_of(alerts_->begin(), alerts_->end(), owns) || std::any_of(openPanels_->begin(), openPanels_->end(), owns);
    // Windows above the modal level still take clicks while their application waits. For the
    // others the press stays consumed, and neither activation nor window order changes.
    if (modal && window->level <= kModalPanelWindowLevel) return;

    // Clicking a window brings its application forward, unless the window is a panel that
    // never activates; a window that can be key becomes key.
    if (!window->hasStyle("nonactivatingPanel")) activateApplication(window->owner);
    const bool canBeKey = window->hasStyle("titled") || window->className == "_NSPopoverWindow" || window->hasStyle("nonactivatingPanel");
    // Only the left button changes the key window or the order. A window that is already key, or
    // can't be, is just brought to the front. A right press still activates the application above
    // and reaches the content below.
    if (canBeKey && button == 0 && !window->isKey) makeWindowKey(window->number);
    else if (button == 0) windows_.orderFront(window->number);

    // Replaces the consumed capture from the top. The frame is kept as it was at the press, since
    // drags are measured from it.
    capture_ = PointerCapture{.kind = PointerCapture::Kind::content, .window = window->number, .button = button, .start = at,
                              .startFrame = window->frame};
    if (button == 0) {
        // Edges are tested before the title bar, so the topmost strip of a resizable titled window
        // resizes it instead of moving it.
        if (const unsigned edges = edgesAt(*window, up)) {
            capture_->kind = PointerCapture::Kind::resize;
            capture_->edges = edges;
            return;
        }
        if (window->hasStyle("titled") && up.y >= window->frame.maxY() - std::min(kTitleBarHeight, window->frame.height)) {
            // The target is a square: with the centre 14 points in and a reach of 8, x from 6 to
            // 22 counts, measured from the window's left edge.
            const bool onClose = window->hasStyle("closable") && std::abs(up.x - (window->frame.x + kCloseButtonX)) <= kCloseButtonReach &&
                                 std::abs(up.y - (window->frame.maxY() - kTitleBarHeight / 2)) <= kCloseButtonReach;
            if (onClose) {
                // The window closes on the press itself, so the capture goes back to consumed and
                // the drags and release that follow do nothing.
                capture_->kind = PointerCapture::Kind::consumed;
                closeWindow(window->number);
                return;
            }
            capture_->kind = PointerCapture::Kind::move;
            return;
        }
    }
    sendPointer(*window, "down", at, e, button);
}

// Follows the window captured at the press, not the one under the pointer, so a drag goes on when
// the pointer leaves the window. If that window is gone, the drag is ignored.
void Machine::routeDrag(const InputEvent& e, Point at) {
    if (!capture_) return;
    auto* window = windows_.window(capture_->window);
    if (!window) return;
    // Offsets are taken from the press and applied to the frame of that moment. Each drag event
    // thus sets the frame outright, and no rounding or clamping builds up from one event to the
    // next.
    const double dx = at.x - capture_->start.x, dy = at.y - capture_->start.y;  // dy counts down
    const Rect from = capture_->startFrame;
    switch (capture_->kind) {
    case PointerCapture::Kind::move:
        // dy is subtracted because frames count y up: dragging 10 points down takes a y of 300 to
        // 290.
        setWindowFrame(*window, {from.x + dx, from.y - dy, from.width, from.height});
        break;
    case PointerCapture::Kind::resize: {
        // The edges held follow the pointer; the opposite ones stay where they were.
        Rect frame = from;
        const unsigned edges = capture_->edges;
        // The size grows as the held edge moves outward: right with +dx, bottom with +dy (down),
        // left with -dx, top with -dy. A corner changes both width and height.
        if (edges & 2) frame.width = from.width + dx;
        if (edges & 8) frame.height = from.height + dy;
        if (edges & 1) frame.width = from.width - dx;
        if (edges & 4) frame.height = from.height - dy;
        const Rect before = window->frame;
        // Limits go on the size first, and the origin is worked out from the limited size. Take a
        // window from x 100 to 400 with a minimum width of 200, its left edge dragged 150 right:
        // the width would be 150, is held at 200, and x becomes 400 - 200 = 200. The right edge
        // stays at 400.
        Rect limited = frame;
        limited.width = std::max(limited.width, window->minWidth);
        limited.height = std::max(limited.height, window->minHeight);
        // A maximum of 0 sets no limit. Where the maximum is below the minimum, the minimum wins:
        // 200 and 150 give 200.
        if (window->maxWidth > 0) limited.width = std::min(limited.width, std::max(window->maxWidth, window->minWidth));
        if (window->maxHeight > 0) limited.height = std::min(limited.height, std::max(window->maxHeight, window->minHeight));
        // Keep the right edge when the left one moves, and the top when the bottom moves.
        limited.x = (edges & 1) ? from.maxX() - limited.width : from.x;
        // Pulling the bottom edge of a window from y 100 to 400 down by 50 makes it 350 high with
        // y at 50, so its top stays at 400.
        limited.y = (edges & 8) ? from.maxY() - limited.height : from.y;
        // Once a limit holds the frame still, further drag events set nothing.
        if (limited != before) setWindowFrame(*window, limited);
        break;
    }
    case PointerCapture::Kind::content:
        sendPointer(*window, "dragged", at, e, capture_->button);
        break;
    default:
        break;
    }
}

void Machine::routeRelease(const InputEvent& e, Point at) {
    if (!capture_) return;
    // Copied and cleared before anything acts, so each way out below leaves no capture behind, and
    // the calls made from here run with none set.
    const auto capture = *capture_;
    capture_.reset();
    const auto& screen = screens_.front();
    switch (capture.kind) {
    case PointerCapture::Kind::content:
        // The release goes to the window that got the press, wherever the pointer is now, so each
        // "down" is paired with an "up" as long as the window exists.
        if (const auto* window = windows_.window(capture.window)) sendPointer(*window, "up", at, e, capture.button);
        break;
    case PointerCapture::Kind::menu: {
        // A release on a row chooses it (a row with a submenu opens it); elsewhere the menu stays.
        if (!openMenu_->is_object() || !openMenu_->value("ready", true)) break;
        const auto layouts = openMenuLayouts();
        if (!layouts) break;
        auto& open = *openMenu_;
        // The submenu is tested before the main menu, so it wins where the two overlap. A hit on
        // one of its rows ends here even if that row can't be chosen, and the menu stays open.
        if (layouts->second) {
            if (const auto* row = layouts->second->rowAt(at.x, at.y)) {
                const int expanded = open.value("expanded", -1);
                const auto& entry = open["menu"][static_cast<std::size_t>(expanded)]["submenu"][row->index];
                // A choice is reported as a path of row indexes: the first row of the submenu
                // under row 2 is [2, 0], a row of the main menu is [index].
                if (row->choosable && !entry.contains("submenu")) closeMenu(json::array({expanded, row->index}));
                break;
            }
        }
        const auto* row = layouts->first.rowAt(at.x, at.y);
        if (!row || !row->choosable) break;
        if (open["menu"][row->index].contains("submenu")) {
            open["expanded"] = row->index;
            open["highlighted"] = row->index;
            break;
        }
        closeMenu(json::array({row->index}));
        break;
    }
    case PointerCapture::Kind::alertButton: {
        for (std::size_t i = 0; i < alerts_->size(); ++i) {
            const auto& alert = (*alerts_)[i];
            // Looked up again by number and laid out afresh, as the alert may have moved in the
            // list or gone since the press.
            if (wholeValue(alert, "alert", 0) != capture.alert) continue;
            const auto layout = AlertLayout::of(alert, screen.frame);
            // Letting go anywhere but on the button pressed cancels the click and leaves the alert
            // open.
            if (layout.buttonAt(at.x, at.y) != capture.alertButton) break;
            json typed = json::array();
            for (const auto& field : alert["textFields"]) typed.push_back(field["value"]);
            answerAlert(i, capture.alertButton, typed);
            break;
        }
        break;
    }
    case PointerCapture::Kind::panelButton: {
        for (std::size_t i = 0; i < openPanels_->size(); ++i) {
            const auto& panel = (*openPanels_)[i];
            if (wholeValue(panel, "panel", 0) != capture.alert) continue;
            // Clicks take the same path as keys: button 0 acts as Return and any other as Escape.
            // So button 0 with no path typed leaves the panel open.
            if (AlertLayout::of(openPanelAsAlert(panel), screen.frame).buttonAt(at.x, at.y) == capture.alertButton)
                openPanelTakesKey(i, capture.alertButton == 0 ? "return" : "escape", "");
            break;
        }
        break;
    }
    // Moves and resizes need no last step, since routeDrag has already set the frame.
    default:
        break;
    }
}

void Machine::routeMove(const InputEvent& e, Point at) {
    // The pointer over an open menu highlights the row under it and opens a row's submenu.
    if (const auto layouts = openMenuLayouts()) {
        auto& open = *openMenu_;
        // Tested first, as in routeRelease. While the pointer is in the submenu, "highlighted" and
        // "expanded" are left alone, so the parent row stays lit and the submenu open.
        if (layouts->second && layouts->second->contains(at.x, at.y)) {
            const auto* row = layouts->second->rowAt(at.x, at.y);
            open["subHighlighted"] = row && row->choosable ? static_cast<int>(row->index) : -1;
            return;
        }
        if (layouts->first.contains(at.x, at.y)) {
            const auto* row = layouts->first.rowAt(at.x, at.y);
            const bool choosable = row && row->choosable;
            open["highlighted"] = choosable ? static_cast<int>(row->index) : -1;
            // "expanded" follows the pointer: a row with a submenu opens it, while any other row,
            // or a gap between rows, closes the one that was open.
            if (choosable && open["menu"][row->index].contains("submenu")) open["expanded"] = row->index;
            else open.erase("expanded");
            // Without a highlighted submenu row, menuTakesKey works on the main menu, even if
            // hovering has opened a submenu.
            open.erase("subHighlighted");
            return;
        }
    }
    // Hovering (for tool tips and highlights) goes to the window under the pointer.
    if (const auto* window = windowAt(at)) sendPointer(*window, "moved", at, e, 0);
}

// Scrolling goes to the window under the pointer and changes neither the active application nor
// the window order.
void Machine::routeScroll(const InputEvent& e, Point at) {
    const auto* window = windowAt(at);
    // Over the menu bar only windows at the main menu level or above scroll; a lower one that
    // reaches under the bar gets nothing.
    if (!window || (at.y >= 0 && at.y < screens_.front().menuBarHeight && window->level < kMainMenuWindowLevel)) return;
    const bool continuous = e.integerField(cgfield::scrollWheelEventIsContinuous) != 0;
    // Lines from a wheel, points from a trackpad; positive deltas scroll the content down.
    const double dy = continuous ? e.doubleField(cgfield::scrollWheelEventPointDeltaAxis1) : e.doubleField(cgfield::scrollWheelEventDeltaAxis1);
    const double dx = continuous ? e.doubleField(cgfield::scrollWheelEventPointDeltaAxis2) : e.doubleField(cgfield::scrollWheelEventDeltaAxis2);
    const double top = screens_.front().frame.maxY();
    const Rect content = contentFrame(*window);
    emit({{"event", "window.scroll"},
          {"owner", window->owner},
          {"window", window->number},
          {"location", {{"x", at.x - content.x}, {"y", at.y - (top - content.maxY())}}},
          {"contentSize", {{"width", content.width}, {"height", content.height}}},
          {"deltaX", dx},
          {"deltaY", dy},
          {"continuous", continuous},
          {"modifiers", e.flags & kModifierFlags}});
}

// Empty when no menu is open, when the menu has a "window" entry, or when there is no screen.
// Layouts are built anew at each call from the menu's JSON, so a change to "expanded" shows up at
// the next call.
std::optional<std::pair<MenuLayout, std::optional<MenuLayout>>> Machine::openMenuLayouts() const {
    const auto& open = *openMenu_;
    if (!open.is_object() || open.contains("window") || screens_.empty()) return std::nullopt;
    const auto& screen = screens_.front();
    const int item = wholeValue(open, "item", 0);
    auto menu = MenuLayout::of(open, screen.frame, screen.menuBarHeight, item ? statusBar_.frame(item, time()) : std::nullopt);
    // Has to be built before `menu` is moved into the pair, because it is placed relative to it.
    auto submenu = MenuLayout::submenuOf(open, menu, screen.frame);
    return std::pair{std::move(menu), std::move(submenu)};
}

namespace {

// The next row of `menu` from `from` in `step`'s direction that can be chosen, wrapping round; -1: none.
int nextChoosable(const json& menu, int from, int step) {
    // Tries `count` rows at most, ending with `from` itself, so a lone choosable row finds itself
    // again. An empty menu skips the loop, and with it the division by zero.
    const int count = static_cast<int>(menu.size());
    for (int i = from + step, n = 0; n < count; i += step, ++n) {
        // The second modulo brings negative remainders into range. With 3 rows, going up from 0
        // gives -1, then (-1 + 3) % 3 = 2; going down from 2 gives 3, then 0. A `from` of -1 with
        // step 1 starts at row 0.
        i = (i % count + count) % count;
        const auto& entry = menu[static_cast<std::size_t>(i)];
        if (entry.value("enabled", true) && !entry.value("separator", false) && !entry.value("sectionHeader", false)) return i;
    }
    return -1;
}

}  // namespace

// Returns whether the key was used up. False comes only when no menu is open or the menu has a
// "window" entry; routeKey then looks further for a taker.
bool Machine::menuTakesKey(const std::string& key) {
    auto& open = *openMenu_;
    if (!open.is_object() || open.contains("window")) return false;
    if (key == "escape") {
        closeMenu(json(nullptr));
        return true;
    }
    const auto& menu = open["menu"];
    const int highlighted = open.value("highlighted", -1);
    const int expanded = open.value("expanded", -1);
    // An expanded submenu takes the keys only once one of its rows is highlighted. One opened by
    // hovering leaves up and down to the main menu.
    const bool inSubmenu = expanded >= 0 && open.value("subHighlighted", -1) >= 0;
    // Stays null when "expanded" is out of range or its row has no submenu, so the uses below need
    // just this one check.
    const json* submenu = expanded >= 0 && static_cast<std::size_t>(expanded) < menu.size() && menu[static_cast<std::size_t>(expanded)].contains("submenu")
                              ? &menu[static_cast<std::size_t>(expanded)]["submenu"] : nullptr;
    const bool hasSubmenu = highlighted >= 0 && static_cast<std::size_t>(highlighted) < menu.size() &&
                            menu[static_cast<std::size_t>(highlighted)].contains("submenu");
    if (key == "down" || key == "up") {
        const int step = key == "down" ? 1 : -1;
        if (inSubmenu && submenu) {
            if (const int next = nextChoosable(*submenu, open.value("subHighlighted", -1), step); next >= 0) open["subHighlighted"] = next;
        } else if (const int next = nextChoosable(menu, highlighted, step); next >= 0) {
            open["highlighted"] = next;
            // Moving along the main menu closes the submenu of the row left behind.
            open.erase("expanded");
        }
        return true;
    }
    if (key == "right" && hasSubmenu) {
        open["expanded"] = highlighted;
        // Starting from -1 picks the first choosable row. If there is none, -1 is stored and the
        // keys stay with the main menu.
        open["subHighlighted"] = nextChoosable(menu[static_cast<std::size_t>(highlighted)]["submenu"], -1, 1);
        return true;
    }
    if (key == "left") {
        // "highlighted" is kept, so the selection falls back to the parent row.
        open.erase("expanded");
        open.erase("subHighlighted");
        return true;
    }
    if (key == "return" || key == "space") {
        // A menu marked as not ready swallows the key without choosing; one without the mark
        // counts as ready.
        if (!open.value("ready", true)) return true;
        if (inSubmenu && submenu) {
            const int chosen = open.value("subHighlighted", -1);
            if (chosen < static_cast<int>(submenu->size()) && !(*submenu)[static_cast<std::size_t>(chosen)].contains("submenu"))
                closeMenu(json::array({expanded, chosen}));
        } else if (hasSubmenu) {
            open["expanded"] = highlighted;
            open["subHighlighted"] = nextChoosable(menu[static_cast<std::size_t>(highlighted)]["submenu"], -1, 1);
        } else if (highlighted >= 0 && static_cast<std::size_t>(highlighted) < menu.size() && nextChoosable(menu, highlighted - 1, 1) == highlighted) {
            // Reached only if the row itself can be chosen: searching from the row before it
            // returns the same index just then. For row 2 the search starts at 1 and tests 2
            // first; a separator there would yield another index or -1.
            closeMenu(json::array({highlighted}));
        }
        return true;
    }
    return true;  // an open menu takes every key while it tracks
}

// Returns true for every key, used or not, because the alert is modal and nothing behind it may
// see the input.
bool Machine::alertTakesKey(std::size_t position, const std::string& key, const std::string& characters) {
    auto& alert = (*alerts_)[position];
    const auto& buttons = alert["buttons"];
    auto& fields = alert["textFields"];
    auto typed = [&] {
        json texts = json::array();
        for (const auto& field : fields) texts.push_back(field["value"]);
        return texts;
    };
    if (key == "return" || key == "keypad-enter") {
        // Return presses the default button, the first.
        if (!buttons.empty()) answerAlert(position, 0, typed());
        return true;
    }
    if (key == "escape") {
        // Escape looks for a button titled exactly "Cancel"; without one, the alert stays open.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == "Cancel") {
                answerAlert(position, i, typed());
                return true;
            }
        return true;
    }
    if (fields.empty()) return true;
    // A stored focus past the end is pulled back to the last field. The empty check above must
    // come first, or size() - 1 would wrap round.
    std::size_t focused = std::min<std::size_t>(alert.value("focusedField", 0), fields.size() - 1);
    if (key == "tab") {
        alert["focusedField"] = (focused + 1) % fields.size();
        return true;
    }
    auto& value = fields[focused]["value"];
    std::string text = value.get<std::string>();
    if (key == "delete") {
        // Takes off the last character (a whole UTF-8 sequence).
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        // The loop above drops the continuation bytes, this drops the lead byte. "é" is C3 A9: A9
        // goes in the loop, C3 here.
        if (!text.empty()) text.pop_back();
    } else if (!characters.empty() && static_cast<unsigned char>(characters[0]) >= 0x20 && characters != "\x7f") {
        // Control characters and DEL are kept out by the test above. Its unsigned cast matters:
        // where char is signed, the bytes of non-ASCII text would be negative and fail the
        // comparison.
        text += characters;
    }
    value = text;
    return true;
}

void Machine::openPanelTakesKey(std::size_t position, const std::string& key, const std::string& characters) {
    auto& panel = (*openPanels_)[position];
    std::string typed = panel.value("typed", "");
    if (key == "escape") {
        answerOpenPanel(position, true, json::array());
    } else if (key == "return" || key == "keypad-enter") {
        // The path typed is chosen when the panel lets the user choose it; else the panel stays.
        try {
            // A refused path throws RequestError, which is swallowed so that the user can go on
            // editing. With nothing typed, Return does nothing.
            if (!typed.empty()) answerOpenPanel(position, false, json::array({typed}));
        } catch (const RequestError&) {
        }
    } else if (key == "delete") {
        while (!typed.empty() && (static_cast<unsigned char>(typed.back()) & 0xC0) == 0x80) typed.pop_back();
        if (!typed.empty()) typed.pop_back();
        // `typed` is a copy, so the edit has to be written back.
        panel["typed"] = typed;
    } else if (!characters.empty() && static_cast<unsigned char>(characters[0]) >= 0x20 && characters != "\x7f") {
        panel["typed"] = typed + characters;
    }
}

// Offers a key to one taker only, in this order: the open menu, then the frontmost application's
// newest alert, its newest open panel, and its key window. Alerts of other applications don't take
// it.
void Machine::routeKey(const InputEvent& e) {
    // Clamped before narrowing, so an out-of-range value can't wrap onto another key's code: 65536
    // would become 0, but is held at 65535.
    const auto code = static_cast<std::uint16_t>(std::clamp<std::int64_t>(e.integerField(cgfield::keyboardEventKeycode), 0, 0xFFFF));
    const std::string key = keyNameOfCode(code).value_or("code:" + std::to_string(code));
    const std::string characters = charactersOfKey(code, e.flags);
    if (menuTakesKey(key)) return;
    const auto front = windows_.frontmost();
    // With no frontmost application the key is dropped.
    if (!front) return;
    // The active application's newest alert is modal: it takes the keys.
    for (std::size_t i = alerts_->size(); i-- > 0;)
        if ((*alerts_)[i]["owner"] == *front) {
            alertTakesKey(i, key, characters);
            return;
        }
    for (std::size_t i = openPanels_->size(); i-- > 0;)
        if ((*openPanels_)[i]["owner"] == *front) {
            openPanelTakesKey(i, key, characters);
            return;
        }
    for (int number : windows_.windowsOf(*front)) {
        const auto* w = windows_.window(number);
        if (!w || !w->isKey || !w->visible || w->miniaturized) continue;
        emit({{"event", "window.key"}, {"owner", w->owner}, {"window", w->number}, {"key", key}, {"characters", characters},
              {"modifiers", e.flags & kModifierFlags}, {"repeat", e.integerField(cgfield::keyboardEventAutorepeat) != 0}});
        return;
    }
}

// Drops the capture when the pressed window belongs to `pid`. The owner is found through windows_,
// so this works only while the window is still listed; after that, routeDrag and routeRelease find
// no window and send nothing. Captures on menus, alerts and panels set no window.
void Machine::forgetInputOf(int pid) {
    if (!capture_) return;
    const auto* window = windows_.window(capture_->window);
    if (window && window->owner == pid) capture_.reset();
}

}  // namespace kelvory::simmac
