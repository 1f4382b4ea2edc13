// The window's input: the pointer, the wheel and the keys working the laid-out tree as AppKit's
// controls do.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/ui/ControlActions.hpp"
#include "platform/ui/HitTest.hpp"
#include "platform/ui/Layout.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/ViewAccessibility.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/ViewPaths.hpp"

namespace kelvory::ui {
namespace {

using paths::alertAround;
using paths::chainAt;
using paths::pathOf;
using paths::pathsOf;
using paths::sheetKey;
using paths::viewAt;
using paths::walk;

constexpr double lineLength = 10;       // points one line of a mouse wheel scrolls

// The SwiftUI name of a key a focusable view's key handler knows.
std::string keyPressName(const std::string& key) {
    // The event's key names are the short ones; handlers given to a focusable view are called with
    // the longer ones, so "left" reaches onKeyPress as "leftArrow". A name not listed here passes
    // through unchanged.
    if (key == "left") return "leftArrow";
    if (key == "right") return "rightArrow";
    if (key == "up") return "upArrow";
    if (key == "down") return "downArrow";
    return key;
}

std::string lowered(std::string text) {
    // The character goes through unsigned char because std::tolower is undefined for negative
    // values, which the bytes of non-ASCII text have where char is signed.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// State that outlives a rebuild is kept as paths, not as pointers to views: a rebuild replaces the
// whole tree, so a View or LayoutNode taken before an action, focusOn, redecorate or update must
// not be used after it. The methods below therefore copy handlers, tags and paths first and look
// the view up again when they need it later.
struct ViewHost::Input {
    std::unique_ptr<TextMetrics> metrics = makePangoTextMetrics();

    // The layout of the current tree, kept while neither the tree nor the window's size changes.
    LayoutNode layout;
    // Stays false until the first layoutFor; nodeAt finds nothing before that, and Tab falls back
    // to a fixed size.
    bool laidOut = false;
    // The host's counters as they stood when the layout was made: generation moves with each
    // rebuild, edits with each scroll made in place. If either differs, the nodes may point to
    // views that are gone or show an old offset.
    std::uint64_t generation = 0;
    std::uint64_t edits = 0;
    Size size;

    // What a mouse press began, kept from mouseDown until mouseUp. The kind decides which of the
    // other fields mean anything; the view is named by path since it may be rebuilt many times
    // during one drag.
    struct Tracking {
        enum class Kind { button, toggle, option, slider, gesture, tap, menuItem, scroller, none };
        Kind kind = Kind::none;
        std::string path;
        // For a segment or radio picker, the option under the press, which the release has to
        // match. For a menu item, its index at the press.
        int option = -1;
        // The last value sent to the slider's handler: a drag that gives the same value sends
        // nothing, and the release hands this one to onEditingEnd.
        double value = 0;
        // A drag gesture: its handlers as the mouse went down, and where its coordinate space is.
        std::function<void(Point)> changed;
        std::function<void(Point)> ended;
        // Runs on release: for a plain tap only inside the view, for a gesture only when the drag
        // never started.
        Action tap;
        // How far the mouse must get from the start before the gesture counts as a drag.
        double minimum = 0;
        // Where the mouse went down, in the gesture's coordinate space rather than the window's.
        Point start;
        // Once set it stays set for this press, even if the mouse comes back to where it began; it
        // decides between ended and tap on release.
        bool started = false;
        std::string spacePath;
        Point origin;
    };
    std::optional<Tracking> tracking;
    // Emptied while the mouse is dragged off the button and set again when it returns, whereas
    // tracking keeps the button for the whole press.
    std::optional<std::string> pressed;  // the button drawn pressed

    // A menu open in the window: a pop-up button's options, a pull-down's items or a context menu.
    struct MenuItem {
        // Field order matters: itemsOf and optionsOf fill these by position as title, enabled,
        // checked, divider, choose.
        std::string title;
        bool enabled = true;
        bool checked = false;
        bool divider = false;
        Action choose;
    };
    struct Menu {
        // Path of the view that opened the menu. The menu is drawn as a popover of that view, and
        // decorate drops it when the path no longer leads anywhere.
        std::string owner;
        std::vector<MenuItem> items;
        // Index into items with dividers counted, -1 for none.
        int highlighted = -1;
    };
    std::optional<Menu> menu;

    // A control holding keyboard focus that is neither a text field nor a focusable view.
    std::optional<std::string> controlFocus;
    int timeSegment = 0;  // a focused time picker's hours (0) or minutes (1)

    const LayoutNode& layoutFor(ViewHost& host, Size content) {
        // Comes before the comparison because root() may rebuild a stale tree and so raise the
        // generation. The result refers to the layout member, which a later call can overwrite, so
        // nodes from it must not be kept across anything that changes the tree.
        const View& tree = host.root();
        if (!laidOut || generation != host.generation_ || edits != host.edits_ || !(size == content)) {
            layout = layoutTree(tree, content, *metrics);
            laidOut = true;
            generation = host.generation_;
            edits = host.edits_;
            size = content;
        }
        return layout;
    }

    // The node of the view at `path` in the current layout.
    const LayoutNode* nodeAt(ViewHost& host, const std::string& path) {
        // Reads root_ as it is, without rebuilding, so layoutFor has to run first for the tree and
        // the layout to match. Null when the path leads nowhere or the view has no node.
        const View* v = viewAt(std::as_const(host.root_), path);
        return v && laidOut ? layout.find(v) : nullptr;
    }

    // --- Menus -----------------------------------------------------------------------------

    View menuView() const {
        // Each row's id carries its place in items, dividers counted, which is the number
        // highlighted and chooseMenuItem use. With an item, a divider and an item, the rows are
        // numbered 0 and 2.
        std::vector<View> rows;
        for (std::size_t i = 0; i < menu->items.size(); ++i) {
            const MenuItem& item = menu->items[i];
            if (item.divider) {
                rows.push_back(Divider().padding(EdgeInsets{4, 0, 4, 0}));
                continue;
            }
            // An unchecked item keeps the checkmark's 12 points and only makes it invisible, so
            // the titles stay aligned.
            View row = HStack(4, {Image("checkmark").frame(12, 12).opacity(item.checked ? 1 : 0), Text(item.title)});
            row.padding(3, 6).maxWidthInfinity().id(menuItemPrefix + std::to_string(i)).accessibilityLabel(item.title);
            // Dragging can put the highlight on a disabled item's index; it is still not drawn
            // highlighted.
            if (static_cast<int>(i) == menu->highlighted && item.enabled)
                row.backgroundColor(Color::accent(), 4).color(Color::white());
            row.disabled(!item.enabled);
            rows.push_back(std::move(row));
        }
        View list = VStack(HAlignment::leading, 0, std::move(rows));
        list.padding(4).id(menuIdentifier);
        return list;
    }

    void openMenu(ViewHost& host, std::string owner, std::vector<MenuItem> items) {
        // The highlight starts on the checked item, the last one if there are several: with the
        // second of three options chosen it is 1, and Return at once picks that option again.
        // Without a checked item it starts at -1.
        int highlighted = -1;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].checked) highlighted = static_cast<int>(i);
        menu = Menu{std::move(owner), std::move(items), highlighted};
        // Nothing in the model has changed, so the tree has to be rebuilt explicitly for decorate
        // to attach the menu.
        host.redecorate();
    }

    void closeMenu(ViewHost& host) {
        // With no menu open this returns before redecorate, sparing a needless rebuild.
        if (!menu) return;
        menu.reset();
        host.redecorate();
    }

    bool chooseMenuItem(ViewHost& host, int index) {
        // False means nothing was chosen and the menu is still open: a bad index such as -1, a
        // divider or a disabled item.
        if (!menu || index < 0 || index >= static_cast<int>(menu->items.size())) return false;
        const MenuItem& item = menu->items[static_cast<std::size_t>(index)];
        if (item.divider || !item.enabled) return false;
        // Copied because item lives in the menu that the next line destroys. The menu is closed
        // before the action runs, so a rebuild caused by the action no longer shows it.
        Action choose = item.choose;
        menu.reset();
        if (choose) choose();
        // Needed even when the action changed nothing, since the tree on screen still holds the
        // menu.
        host.redecorate();
        return true;
    }

    void moveHighlight(int direction) {
        // Needs an open menu. The steps wrap around and skip dividers and disabled items: among
        // three items, up from 0 gives (0 - 1 + 3) % 3 = 2. From no highlight, down begins at the
        // first and up at the last.
        const int count = static_cast<int>(menu->items.size());
        int at = menu->highlighted;
        // At most one try per item, so a menu with nothing to choose ends the loop and keeps its
        // highlight.
        for (int tries = 0; tries < count; ++tries) {
            at = at < 0 ? (direction > 0 ? 0 : count - 1) : (at + direction + count) % count;
            const MenuItem& item = menu->items[static_cast<std::size_t>(at)];
            if (!item.divider && item.enabled) {
                menu->highlighted = at;
                return;
            }
        }
    }

    static std::vector<MenuItem> itemsOf(const std::vector<View>& entries) {
        std::vector<MenuItem> items;
        for (const auto& entry : entries) {
            if (entry.kind == ViewKind::divider) {
                items.push_back({.divider = true});
                continue;
            }
            // Only buttons and dividers become menu entries; other kinds of view are left out.
            if (entry.kind != ViewKind::button) continue;
            items.push_back({entry.accessibleName(), !entry.isDisabled, false, false, entry.action});
        }
        return items;
    }

    static std::vector<MenuItem> optionsOf(const View& picker) {
        std::vector<MenuItem> items;
        for (const auto& option : picker.options) {
            // The handler and the tag are captured by copy, as the picker they came from is
            // replaced by the rebuild that shows the menu.
            auto select = picker.onSelect;
            items.push_back({option.title, true, option.tag == picker.text, false, [select, tag = option.tag] {
                                 if (select) select(tag);
                             }});
        }
        return items;
    }

    // Opens the view's own menu: a pop-up's options or a pull-down's items. False for others.
    bool openOwnMenu(ViewHost& host, const View& v, const std::string& path) {
        // The items are made from the view before openMenu rebuilds the tree; the view is gone
        // afterwards, so each branch returns at once.
        if (v.kind == ViewKind::picker && v.pickerStyle == PickerStyle::menu) {
            openMenu(host, path, optionsOf(v));
            return true;
        }
        if (v.kind == ViewKind::menu) {
            openMenu(host, path, itemsOf(v.children));
            return true;
        }
        return false;
    }

    // --- Focus -----------------------------------------------------------------------------

    // The view holding keyboard focus, by path, and its view.
    std::optional<std::string> focusedPath(ViewHost& host) {
        const View& tree = host.root();
        // A text field comes first, then a focusable view, then any other control, the same
        // precedence decorate uses to draw focus. The field's own key is turned into the path that
        // pathOf gives, which is what moveFocus and the accessibility list compare with.
        if (host.focus_) {
            paths::FoundField field = paths::findField(tree, host.focus_->path);
            if (field.view) return pathOf(tree, field.view);
        }
        if (host.keyFocus_) return host.keyFocus_;
        // A control that has left the tree doesn't count as focused, though its path is kept.
        if (controlFocus && viewAt(tree, *controlFocus)) return controlFocus;
        return std::nullopt;
    }

    void clearFocus(ViewHost& host) {
        // The text field is dropped silently, while a focusable view is told that it lost focus
        // through moveKeyFocus. The tree isn't rebuilt here.
        host.focus_.reset();
        if (host.keyFocus_) host.moveKeyFocus(std::nullopt, {});
        controlFocus.reset();
    }

    // Gives the view keyboard focus as a click or Tab does; a field tabbed into has its text
    // selected. The tree is built again to show it (the view passed in is gone then).
    void focusOn(ViewHost& host, const View& v, const std::string& path, bool selectAll) {
        // The three kinds of focus exclude each other. For fields and focusable views the host's
        // focus() ends the other two of its own, so only controlFocus is cleared here. The view
        // must belong to the current tree, because focus() finds it by address.
        if (v.kind == ViewKind::textField) {
            controlFocus.reset();
            if (host.focus(v) && selectAll && host.focus_) host.focus_->editing.perform("selectAll:", nullptr);
        } else if (v.isFocusable) {
            controlFocus.reset();
            host.focus(v);
        } else {
            // Must come before the assignment, since it empties controlFocus too.
            clearFocus(host);
            controlFocus = path;
        }
        host.redecorate();
    }

    // Tab and Shift-Tab: the next view that takes focus in reading order, within an open alert.
    bool moveFocus(ViewHost& host, Size content, int direction) {
        const LayoutNode& top = layoutFor(host, content);
        const View& tree = host.root();
        // With an alert open, only the part of the layout under its dimming is searched, so Tab
        // can't reach the page behind it.
        const LayoutNode* scope = &top;
        for (const auto& c : top.children)
            if (c.part == LayoutPart::alertDimming) scope = &c;
        std::vector<const LayoutNode*> stops;
        collectStops(*scope, stops);
        if (stops.empty()) return false;
        auto all = pathsOf(tree);
        const auto current = focusedPath(host);
        int at = -1;
        for (std::size_t i = 0; i < stops.size(); ++i)
            if (current && all[stops[i]->view] == *current) at = static_cast<int>(i);
        const int count = static_cast<int>(stops.size());
        // Wraps at both ends: with four stops, Tab from the last gives (3 + 1 + 4) % 4 = 0 and
        // Shift-Tab from the first gives 3. With nothing focused, or the focus outside the scope,
        // Tab takes the first stop and Shift-Tab the last.
        const int next = at < 0 ? (direction > 0 ? 0 : count - 1) : (at + direction + count) % count;
        const View& v = *stops[static_cast<std::size_t>(next)]->view;
        // Taken before focusOn rebuilds the tree; reveal then finds the new view by this path.
        const std::string path = all[&v];
        focusOn(host, v, path, true);
        reveal(host, path, content);
        return true;
    }

    static void collectStops(const LayoutNode& n, std::vector<const LayoutNode*>& out) {
        if (isViewNode(n)) {
            // Leaves out the whole subtree, not just this node.
            if (n.view->accessibilityHiddenFlag || n.environment.disabled) return;
            // A menu's items are worked by the highlight and the arrow keys, so they are not Tab
            // stops.
            if (takesFocus(*n.view) && !isMenuItem(*n.view)) {
                out.push_back(&n);
                if (n.view->kind == ViewKind::list) return;  // its rows are one stop
            }
        }
        for (const auto& c : n.children) collectStops(c, out);
    }

    // Scrolls the scroll views around a view so that it shows, as focus moving to it does.
    void reveal(ViewHost& host, const std::string& path, Size content) {
        // Lays out again first: focusOn has just rebuilt the tree, and nodeAt must look in a
        // layout of that new tree.
        const LayoutNode& top = layoutFor(host, content);
        const LayoutNode* found = nodeAt(host, path);
        if (!found) return;
        const LayoutNode& target = *found;
        std::vector<const LayoutNode*> chain;
        if (!chainToNode(top, &target, chain)) return;
        for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
            const LayoutNode& n = **at;
            // The walk goes from the innermost view outwards and passes over whatever has nothing
            // to scroll.
            if (!isViewNode(n) || n.scrollRange <= 0) continue;
            const bool horizontal = scrollsHorizontally(*n.view);
            const Rect shown = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
            // lo is negative when the target starts before the visible part, hi positive when it
            // ends after it. With 100 to 300 visible and a target from 290 to 320, hi is 20 and
            // the offset grows by 28, leaving 8 points of margin. A target too big to fit is
            // aligned by its start if that is hidden.
            const double lo = horizontal ? target.frame.x - shown.x : target.frame.y - shown.y;
            const double hi = horizontal ? target.frame.maxX() - shown.maxX() : target.frame.maxY() - shown.maxY();
            double offset = n.scrollOffset;
            if (lo < 0) offset += lo - 8;
            else if (hi > 0) offset += hi + 8;
            else continue;
            setScroll(host, n, offset);
            return;  // one scroll view at a time keeps the layout the chain came from
        }
    }

    static bool chainToNode(const LayoutNode& n, const LayoutNode* target, std::vector<const LayoutNode*>& chain) {
        // On success chain holds the nodes from the outermost down to the target; a branch that
        // doesn't lead there takes its node off again, so a failed search leaves chain as it was.
        chain.push_back(&n);
        if (&n == target) return true;
        for (const auto& c : n.children)
            if (chainToNode(c, target, chain)) return true;
        chain.pop_back();
        return false;
    }

    // --- Scrolling -------------------------------------------------------------------------

    void setScroll(ViewHost& host, const LayoutNode& n, double offset) {
        const View& tree = host.root();
        auto path = pathOf(tree, n.view);
        if (!path) return;
        // Offsets count from the top or left edge. Values outside the range are accepted and
        // pulled to the nearer end, which reveal and dragScroller rely on.
        offset = std::clamp(offset, 0.0, n.scrollRange);
        const bool fromEnd = n.view->kind == ViewKind::scrollView && n.view->scrollAnchor == ScrollAnchor::end;
        // The host stores the distance from the end the view opens at. For a view anchored at its
        // end with a range of 400, an offset of 100 is stored as 300, so content added later
        // doesn't move it away from that end.
        host.scrolled_[*path] = fromEnd ? n.scrollRange - offset : offset;
        // Scrolling changes the current tree in place without calling the page's body. Raising
        // edits_ is what makes layoutFor lay it out again, and onUpdate_ is called by hand because
        // no rebuild does it.
        host.applyScrolls(host.root_);
        ++host.edits_;
        if (host.onUpdate_) host.onUpdate_(host.root_);
    }

    // --- The mouse -------------------------------------------------------------------------

    bool mouseDown(ViewHost& host, const MouseEvent& event, Size content) {
        // A new press replaces whatever an earlier one was tracking, so a drag whose release never
        // arrived can't continue into this one.
        tracking.reset();
        const LayoutNode& top = layoutFor(host, content);
        const Point p = event.location;
        Hit hit = hitTest(top, p);
        if (hit.outsidePopovers) {
            // A click outside transient popovers and menus closes them and does nothing else.
            dismissPopovers(host);
            return true;
        }
        // A scroller takes the mouse before the content under it.
        if (event.button == 0 && !hit.blocked)
            for (const LayoutNode* n : nodesAt(top, p))
                if (auto strip = scrollerStrip(*n); strip && strip->contains(p) && (!hit.node || !isMenuItem(*hit.node->view))) {
                    if (auto path = pathOf(host.root(), n->view)) {
                        tracking = Tracking{.kind = Tracking::Kind::scroller, .path = *path};
                        // The press itself already scrolls: the knob jumps so that its middle is
                        // under the pointer.
                        dragScroller(host, *n, p);
                        return true;
                    }
                }
        // A click on empty space inside a popover, or where something blocks the page, is still
        // taken, so it isn't passed on as unhandled.
        if (!hit.node) return hit.blocked || hit.inPopover;
        const View& tree = host.root();
        const View& v = *hit.node->view;
        // A list's row is also unusable when the row itself is marked disabled or the list around
        // it is.
        const bool disabled = hit.node->environment.disabled || (hit.list && (v.isDisabled || hit.list->environment.disabled));
        auto found = pathOf(tree, &v);
        if (!found) return false;
        const std::string path = *found;
        // Control with the left button counts as a right click. If no view around the point has a
        // context menu, a Control-click goes on as an ordinary click, while a right click is left
        // unhandled.
        const bool contextClick = event.button == 1 || (event.button == 0 && (event.modifiers & modifier::control));
        if (contextClick) {
            // The innermost view with a context menu wins. If that one is disabled, the click is
            // swallowed rather than offered to a view further out.
            for (auto at = hit.chain.rbegin(); at != hit.chain.rend(); ++at) {
                const LayoutNode& n = **at;
                if (!isViewNode(n) || n.view->contextMenuItems.empty()) continue;
                if (n.environment.disabled) return true;
                if (auto owner = pathOf(tree, n.view)) openMenu(host, *owner, itemsOf(n.view->contextMenuItems));
                return true;
            }
            if (event.button == 1) return false;
        }
        if (event.button != 0) return false;
        // Tested after the context menus, so a disabled control can still show the menu of an
        // enabled view around it. The click counts as taken although nothing happens.
        if (disabled) return true;
        // The press only highlights; the item under the pointer at release is the one chosen, so
        // the mouse can slide to another item first.
        if (isMenuItem(v)) {
            if (menu) menu->highlighted = menuItemIndex(v);
            tracking = Tracking{.kind = Tracking::Kind::menuItem, .path = path, .option = menuItemIndex(v)};
            host.redecorate();
            return true;
        }
        if (hit.list) {
            // Handler, tap and tag are copied before focusOn, whose rebuild removes both the row
            // and the list.
            auto select = hit.list->view->onSelect;
            auto tap = v.onTapAction;
            const std::string tag = v.tag;
            if (auto listPath = pathOf(tree, hit.list->view)) focusOn(host, *hit.list->view, *listPath, false);
            // A row selects on the press, not on the release. The second click of a double click
            // selects again and then runs the row's tap action too.
            if (select) select(tag);
            if (event.clickCount >= 2 && tap) tap();
            host.update();
            return true;
        }
        if (hasGesture(v)) {
            // The handlers are kept with the press, so the gesture can finish even if a rebuild
            // removes the view halfway. They run against a fixed copy, not the view's newer
            // handlers.
            Tracking t{.kind = Tracking::Kind::gesture, .path = path};
            t.changed = v.onDragChanged;
            t.ended = v.onDragEnded;
            t.tap = v.onTapAction;
            t.minimum = v.minimumDragDistance;
            locateSpace(host, hit.chain, t);
            // Window coordinates less the space's origin: a press at (120, 80) in a space that
            // begins at (100, 50) starts at (20, 30).
            t.start = {p.x - t.origin.x, p.y - t.origin.y};
            tracking = std::move(t);
            if (v.isFocusable) focusOn(host, v, path, false);
            host.update();
            return true;
        }
        switch (v.kind) {
        case ViewKind::button:
            // Only the pressed look appears now; the action waits for a release inside the button.
            tracking = Tracking{.kind = Tracking::Kind::button, .path = path};
            pressed = path;
            host.redecorate();
            return true;
        case ViewKind::toggle:
            tracking = Tracking{.kind = Tracking::Kind::toggle, .path = path};
            return true;
        case ViewKind::menu: return openOwnMenu(host, v, path);
        case ViewKind::picker:
            // A pop-up opens on the press. The other styles remember the option under the pointer
            // and select it on release.
            if (v.pickerStyle == PickerStyle::menu) return openOwnMenu(host, v, path);
            tracking = Tracking{.kind = Tracking::Kind::option, .path = path, .option = optionAt(*hit.node, p, *metrics)};
            return true;
        case ViewKind::slider: {
            // The slider jumps to where it was pressed and reports that value without waiting for
            // a drag.
            const double value = sliderPosition(*hit.node, p, *metrics);
            tracking = Tracking{.kind = Tracking::Kind::slider, .path = path, .value = value};
            auto onValue = v.onValue;
            if (onValue) onValue(value);
            host.update();
            return true;
        }
        case ViewKind::stepper: {
            const Rect box = controlBox(*hit.node, *metrics);
            if (!box.contains(p)) return true;
            // y grows downwards, so the upper half raises and the lower half lowers: with a box
            // from 100 to 124, a click at 105 raises and one at 115 lowers. When stepperValue
            // gives nothing, no value is sent, but the click is still taken.
            auto next = stepperValue(v, p.y < box.midY() ? +1 : -1);
            auto onValue = v.onValue;
            if (next && onValue) onValue(*next);
            host.update();
            return true;
        }
        case ViewKind::textField: {
            if (v.isSearchField && !v.text.empty()) {
                const Rect box = controlBox(*hit.node, *metrics);
                // The button is looked for in a strip 22 points high, centred on the control's
                // box.
                if (search::clearButton({box.x, box.midY() - 11, box.width, 22}).contains(p)) {
                    // The clear button empties the field and leaves the focus in it.
                    auto onChange = v.onSelect;
                    focusOn(host, v, path, false);  // the last use of `v`
                    // This is the change action as wrapped by prepareFields, so emptying the field
                    // counts as typing and the focused field's editing state follows it.
                    if (onChange) onChange("");
                    host.update();
                    return true;
                }
            }
            focusOn(host, v, path, false);
            return true;
        }
        case ViewKind::timePicker: {
            const Rect box = controlBox(*hit.node, *metrics);
            // The box without its last 20 points is split in half: hours on the left, minutes on
            // the right. A box at 100 that is 90 wide splits at 100 + 70 / 2 = 135. Set before
            // focusOn so that the segment is in place when the tree is rebuilt.
            timeSegment = p.x < box.x + (box.width - 20) / 2 ? 0 : 1;
            focusOn(host, v, path, false);  // the last use of `v`: focus builds the tree again
            return true;
        }
        default:
            tracking = Tracking{.kind = Tracking::Kind::tap, .path = path, .tap = v.onTapAction};
            if (v.isFocusable) focusOn(host, v, path, false);
            return true;
        }
    }

    // A drag gesture's locations are in the named coordinate space of a view around it (inside its
    // padding), or in the view's own space.
    void locateSpace(ViewHost& host, const std::vector<const LayoutNode*>& chain, Tracking& t) {
        // The chain must not be empty; its last node is the view with the gesture. The nearest
        // view carrying the wanted name provides the space, and a name found nowhere leaves the
        // view's own space in use.
        const LayoutNode* target = chain.back();
        const std::string& name = target->view->dragCoordinateSpace;
        const LayoutNode* space = target;
        if (!name.empty())
            for (auto at = chain.rbegin(); at != chain.rend(); ++at)
                if (isViewNode(**at) && (*at)->view->coordinateSpaceName == name) {
                    space = *at;
                    break;
                }
        const Rect r = space->content.width > 0 || space->content.height > 0 ? space->content : space->frame;
        t.origin = {r.x, r.y};
        if (auto path = pathOf(host.root(), space->view)) t.spacePath = *path;
    }

    // The space's origin now: the tree may have been built again, or scrolled, since the mouse went down.
    void refreshSpace(ViewHost& host, Size content, Tracking& t) {
        layoutFor(host, content);
        // If the view that gave the space has left the tree, the last known origin stays in use,
        // so the drag's coordinates don't jump.
        if (const LayoutNode* space = nodeAt(host, t.spacePath)) {
            const Rect r = space->content.width > 0 || space->content.height > 0 ? space->content : space->frame;
            t.origin = {r.x, r.y};
        }
    }

    void dragScroller(ViewHost& host, const LayoutNode& n, Point p) {
        const bool horizontal = scrollsHorizontally(*n.view);
        const Rect shown = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
        const double length = (horizontal ? shown.width : shown.height) + n.scrollRange;
        const double visible = horizontal ? shown.width : shown.height;
        // The knob takes the share of the track that is visible, at least 12 points. With 200
        // visible and 300 more to scroll it is 200 * 200 / 500 = 80 long; a pointer 100 along then
        // gives (100 - 40) / (200 - 80) = 0.5, an offset of 150.
        const double knob = std::max(visible * visible / length, 12.0);
        const double along = horizontal ? p.x - shown.x : p.y - shown.y;
        // A track no longer than its knob leaves no room to move; returning 0 then also avoids
        // dividing by zero.
        const double fraction = visible > knob ? std::clamp((along - knob / 2) / (visible - knob), 0.0, 1.0) : 0;
        setScroll(host, n, fraction * n.scrollRange);
    }

    bool mouseDragged(ViewHost& host, const MouseEvent& event, Size content) {
        // A drag with no tracked press belongs to nobody here and is reported as unhandled.
        if (!tracking) return false;
        Tracking& t = *tracking;
        const Point p = event.location;
        layoutFor(host, content);
        switch (t.kind) {
        case Tracking::Kind::button: {
            const LayoutNode* n = nodeAt(host, t.path);
            std::optional<std::string> now;
            if (n && n->frame.contains(p)) now = t.path;
            // Rebuilds only as the pointer crosses the button's edge, not for each movement.
            if (now != pressed) {
                pressed = now;
                host.redecorate();
            }
            return true;
        }
        case Tracking::Kind::slider: {
            const LayoutNode* n = nodeAt(host, t.path);
            if (!n) return true;
            const double value = sliderPosition(*n, p, *metrics);
            if (value == t.value) return true;
            t.value = value;
            auto onValue = n->view->onValue;
            if (onValue) onValue(value);
            host.update();
            return true;
        }
        case Tracking::Kind::gesture: {
            // Done for each movement, as the page may scroll or rebuild while the mouse is down
            // and so move the space under it.
            refreshSpace(host, content, t);
            const Point at{p.x - t.origin.x, p.y - t.origin.y};
            // With a minimum of 10, going from (20, 30) to (26, 38) is exactly 10 away and starts
            // the drag. Until then the handler hears nothing, and a release still counts as a tap.
            if (!t.started && std::hypot(at.x - t.start.x, at.y - t.start.y) >= t.minimum) t.started = true;
            if (t.started && t.changed) {
                auto changed = t.changed;
                changed(at);
                host.update();
            }
            return true;
        }
        case Tracking::Kind::scroller:
            if (const LayoutNode* n = nodeAt(host, t.path)) dragScroller(host, *n, p);
            return true;
        case Tracking::Kind::menuItem: {
            // Off the items the index is -1, which takes the highlight away.
            Hit hit = hitTest(layout, p);
            const int index = hit.node && isMenuItem(*hit.node->view) ? menuItemIndex(*hit.node->view) : -1;
            if (menu && menu->highlighted != index) {
                menu->highlighted = index;
                host.redecorate();
            }
            return true;
        }
        default: return true;
        }
    }

    bool mouseUp(ViewHost& host, const MouseEvent& event, Size content) {
        if (!tracking) return false;
        // The press is over before any handler runs, so an action that rebuilds the tree or opens
        // something finds no mouse tracking left.
        Tracking t = std::move(*tracking);
        tracking.reset();
        const Point p = event.location;
        layoutFor(host, content);
        const LayoutNode* n = nodeAt(host, t.path);
        // Judged by the layout as it is now; a view that has left the tree counts as outside.
        const bool inside = n && n->frame.contains(p);
        switch (t.kind) {
        case Tracking::Kind::button: {
            // Cleared before the action, so the rebuild that pressButton makes already shows the
            // button released. The redecorate below does the same when the action didn't run.
            pressed.reset();
            if (inside && !n->environment.disabled) pressButton(host, t.path);
            host.redecorate();
            return true;
        }
        case Tracking::Kind::toggle:
            if (inside && !n->environment.disabled) {
                auto toggle = n->view->onToggle;
                // The new state is the opposite of the one in the current tree, not of the one at
                // the press.
                const bool next = !n->view->isOn;
                if (toggle) toggle(next);
            }
            break;
        case Tracking::Kind::option:
            if (inside && !n->environment.disabled) {
                const int option = optionAt(*n, p, *metrics);
                // Press and release must be on the same option. The first test matters because a
                // press and a release that both miss the options would otherwise match.
                if (option >= 0 && option == t.option) {
                    auto select = n->view->onSelect;
                    const std::string tag = n->view->options[static_cast<std::size_t>(option)].tag;
                    if (select) select(tag);
                }
            }
            break;
        case Tracking::Kind::slider:
            // Runs wherever the mouse is released, with the last value sent rather than one worked
            // out from the release point.
            if (n) {
                auto ended = n->view->onEditingEnd;
                if (ended) ended(t.value);
            }
            break;
        case Tracking::Kind::gesture: {
            refreshSpace(host, content, t);
            const Point at{p.x - t.origin.x, p.y - t.origin.y};
            // A started drag gets its end and no tap, however close to the start it finishes.
            if (t.started) {
                if (t.ended) t.ended(at);
            } else if (t.tap) {
                t.tap();
            }
            break;
        }
        case Tracking::Kind::tap:
            if (inside && t.tap) t.tap();
            break;
        case Tracking::Kind::menuItem: {
            Hit hit = hitTest(layout, p);
            // The release counts as taken even if the item refuses to be chosen. Released off the
            // items, the menu stays open, so a click on a pop-up opens it and a second click
            // chooses.
            if (hit.node && isMenuItem(*hit.node->view) && !hit.node->environment.disabled)
                return chooseMenuItem(host, menuItemIndex(*hit.node->view)) || true;
            break;
        }
        default: break;
        }
        host.update();
        return true;
    }

    // A button's action; an alert's button then closes its alert.
    bool pressButton(ViewHost& host, const std::string& path) {
        const View& tree = host.root();
        const View* v = viewAt(tree, path);
        if (!v) return false;
        // The button's action and the alert's dismissal are both copied first: once the action has
        // changed the model, neither the button nor the alert can be counted on to be there. The
        // action runs before the alert closes.
        auto action = v->action;
        const Alert* alert = alertAround(tree, path);
        Action dismiss = alert ? alert->dismiss : Action{};
        if (action) action();
        if (dismiss) dismiss();
        host.update();
        return true;
    }

    void dismissPopovers(ViewHost& host) {
        // The dismissals are gathered before the first one runs, because running one may rebuild
        // the tree being walked. An open menu is among them: decorate attaches it as a popover
        // whose dismissal calls closeMenu.
        std::vector<Action> dismissals;
        auto visit = [&](const View& v, const std::string&) {
            for (const auto& p : v.popovers) dismissals.push_back(p.dismiss);
        };
        walk(host.root(), "", visit);
        for (auto& dismiss : dismissals)
            if (dismiss) dismiss();
        host.update();
    }

    // --- Keys ------------------------------------------------------------------------------

    bool key(ViewHost& host, const KeyEvent& event) {
        const std::string key = lowered(event.key);
        const bool shift = event.modifiers & modifier::shift;
        const bool command = event.modifiers & modifier::command;
        const View& tree = host.root();

        // Keys are offered in a fixed order: an open menu, Command shortcuts, Tab, the text field,
        // the focusable view, any other focused control, and last the default or cancel button.
        // Each step sees only what those before it let through.
        if (menu) return menuKey(host, key);
        if (command) return commandKey(host, key, shift);
        // Before the window's first layout, focus moves through the tree at its default size.
        if (key == "tab") return moveFocus(host, laidOut ? size : Size{780, 560}, shift ? -1 : +1);

        if (host.focus_) {
            if (auto handled = fieldKey(host, event, key, shift)) return *handled;
        }
        if (host.keyFocus_) {
            if (host.pressKey(keyPressName(key))) {
                host.update();
                return true;
            }
        }
        if (controlFocus) {
            if (const View* v = viewAt(tree, *controlFocus); v && controlKey(host, *v, *controlFocus, key)) return true;
        }
        if (key == "return" || key == "enter") return pressDefault(host, false);
        if (key == "escape") {
            bool popovers = false;
            // Popovers go before cancel buttons: the first Escape closes them and only the next
            // one reaches pressDefault.
            auto visit = [&](const View& v, const std::string&) { popovers = popovers || !v.popovers.empty(); };
            walk(tree, "", visit);
            if (popovers) {
                dismissPopovers(host);
                return true;
            }
            return pressDefault(host, true);
        }
        return false;
    }

    bool menuKey(ViewHost& host, const std::string& key) {
        if (key == "up" || key == "down") {
            moveHighlight(key == "up" ? -1 : +1);
            host.redecorate();
        } else if (key == "return" || key == "enter" || key == "space") {
            // With nothing to choose, as when the highlight is -1, Return closes the menu instead.
            if (!chooseMenuItem(host, menu->highlighted)) closeMenu(host);
        } else if (key == "escape") {
            closeMenu(host);
        }
        return true;  // an open menu takes every key
    }

    bool commandKey(ViewHost& host, const std::string& key, bool shift) {
        static const std::map<std::string, std::string> actions = {
            {"a", "selectAll:"}, {"c", "copy:"}, {"v", "paste:"}, {"x", "cut:"}, {"z", "undo:"}};
        // Sent through key() again as a bare Escape, so it takes the same path as the real key.
        if (key == ".") return this->key(host, KeyEvent{"escape", "", 0});  // Command-period cancels
        auto found = actions.find(key);
        if (found == actions.end()) return false;
        std::string action = found->second;
        // Shift changes only undo. The key has been lowered by key(), so "Z" typed with Shift
        // still finds the entry for "z".
        if (action == "undo:" && shift) action = "redo:";
        return host.perform(action);
    }

    // Keys in the focused text field; none when the key is not the field's.
    std::optional<bool> fieldKey(ViewHost& host, const KeyEvent& event, const std::string& key, bool shift) {
        const View& tree = host.root();
        paths::FoundField field = paths::findField(tree, host.focus_->path);
        // No value means the key goes on to the later steps in key(), which differs from a key
        // that was taken without effect.
        if (!field.view || field.disabled) return std::nullopt;
        TextEditing& editing = host.focus_->editing;
        std::optional<std::string> change;
        if (key == "return" || key == "enter") {
            auto submit = field.view->action;
            if (!submit) return std::nullopt;  // the default button's
            submit();
            host.update();
            return true;
        }
        if (key == "escape" && field.view->isSearchField && !field.view->text.empty()) {
            // Escape clears a search field before it cancels anything else.
            auto onChange = field.view->onSelect;
            if (onChange) onChange("");
            host.update();
            return true;
        }
        if (key == "escape" || key == "tab") return std::nullopt;
        if (key == "left" || key == "right" || key == "home" || key == "end" || key == "up" || key == "down") {
            using Move = TextEditing::Move;
            const Move where = key == "left" ? Move::left : key == "right" ? Move::right : key == "home" || key == "up" ? Move::start : Move::end;
            editing.move(where, shift);
            // Moving the insertion point changes no model, so the tree is rebuilt to carry the new
            // selection that decorate writes into the field.
            host.redecorate();
            return true;
        }
        if (key == "delete") {
            change = editing.deleteBackward();
        } else if (!event.characters.empty() && !(event.modifiers & modifier::control) &&
                   static_cast<unsigned char>(event.characters.front()) >= 0x20 && event.characters != "\x7f") {
            // Text counts as typed when its first byte, read as unsigned, is at least 0x20: "é"
            // begins with 0xC3 in UTF-8 and passes, while a tab or a lone delete character
            // doesn't. Combinations with Control are left to others.
            change = editing.insert(event.characters);
        } else {
            return std::nullopt;
        }
        if (change) {
            auto onChange = field.view->onSelect;
            if (!onChange) return true;  // read-only
            // While this is set, the wrapper from prepareFields doesn't call typedInto. The edit
            // is already in the editing state, and reporting it again would record it as fresh
            // typing.
            host.applyingEdit_ = true;
            onChange(*change);
            host.applyingEdit_ = false;
            host.update();
        }
        return true;
    }

    // Space, arrows and Return on a focused control, as full keyboard access works them.
    bool controlKey(ViewHost& host, const View& v, const std::string& path, const std::string& key) {
        const bool space = key == "space";
        const int step = key == "right" || key == "up" ? +1 : key == "left" || key == "down" ? -1 : 0;
        switch (v.kind) {
        case ViewKind::button:
            if (!space) return false;
            return pressButton(host, path);
        case ViewKind::toggle: {
            if (!space) return false;
            auto toggle = v.onToggle;
            if (toggle) toggle(!v.isOn);
            host.update();
            return true;
        }
        case ViewKind::menu:
            if (!space && key != "down") return false;
            return openOwnMenu(host, v, path);
        case ViewKind::picker: {
            if (v.pickerStyle == PickerStyle::menu) {
                if (!space && key != "up" && key != "down") return false;
                return openOwnMenu(host, v, path);
            }
            if (!step || v.options.empty()) return false;
            auto current = std::find_if(v.options.begin(), v.options.end(), [&](const Option& o) { return o.tag == v.text; });
            const int at = current == v.options.end() ? -1 : static_cast<int>(current - v.options.begin());
            const int horizontal = key == "right" || key == "down" ? +1 : -1;  // down is the next radio row
            // Stops at the ends instead of wrapping: on the last of three options, right gives 3,
            // clamped back to 2, and nothing is sent. With no current option at is -1, and any
            // arrow selects the first.
            const int next = std::clamp(at + horizontal, 0, static_cast<int>(v.options.size()) - 1);
            if (next == at) return true;
            auto select = v.onSelect;
            if (select) select(v.options[static_cast<std::size_t>(next)].tag);
            host.update();
            return true;
        }
        case ViewKind::slider: {
            if (!step) return false;
            const double value = sliderValue(v, v.value + step * sliderKeyStep(v));
            auto onValue = v.onValue;
            auto ended = v.onEditingEnd;
            // A key press has no release, so each step reports its value and the end of editing
            // together.
            if (onValue) onValue(value);
            if (ended) ended(value);
            host.update();
            return true;
        }
        case ViewKind::stepper: {
            if (key != "up" && key != "down") return false;
            auto next = stepperValue(v, key == "up" ? +1 : -1);
            auto onValue = v.onValue;
            if (next && onValue) onValue(*next);
            host.update();
            return true;
        }
        case ViewKind::timePicker: {
            if (key == "left" || key == "right") {
                timeSegment = key == "left" ? 0 : 1;
                return true;
            }
            if (key != "up" && key != "down") return false;
            int hour = 0, minute = 0;
            // Text that isn't two numbers around a colon is left alone, though the key is still
            // taken.
            if (std::sscanf(v.text.c_str(), "%d:%d", &hour, &minute) != 2) return true;
            const int delta = key == "up" ? 1 : -1;
            // Each part wraps by itself with no carry: minutes up from 23:59 gives 23:00, and
            // hours down from 00:30 gives 23:30.
            if (timeSegment == 0) hour = (hour + delta + 24) % 24;
            else minute = (minute + delta + 60) % 60;
            auto select = v.onSelect;
            if (select) select(fmt::format("{:02}:{:02}", hour, minute));
            host.update();
            return true;
        }
        case ViewKind::list: {
            if (key != "up" && key != "down") return false;
            std::vector<const View*> rows;
            collectRows(v, rows);
            if (rows.empty()) return true;
            auto current = std::find_if(rows.begin(), rows.end(), [&](const View* r) { return r->tag == v.text; });
            int at = current == rows.end() ? -1 : static_cast<int>(current - rows.begin());
            const int direction = key == "down" ? +1 : -1;
            // Disabled rows are passed over, and the selection stays put when no usable row lies
            // that way. With nothing selected, Down begins at the first row and Up does nothing.
            for (int next = at + direction; next >= 0 && next < static_cast<int>(rows.size()); next += direction) {
                if (rows[static_cast<std::size_t>(next)]->isDisabled) continue;
                auto select = v.onSelect;
                if (select) select(rows[static_cast<std::size_t>(next)]->tag);
                host.update();
                // Leaving at once matters, since the update has replaced the views that rows
                // points to.
                break;
            }
            return true;
        }
        default: return false;
        }
    }

    static void collectRows(const View& v, std::vector<const View*>& rows) {
        for (const auto& c : v.children) {
            // A tagged view is a row and isn't searched further; an untagged one, such as a
            // section, is searched for rows inside it.
            if (!c.tag.empty()) rows.push_back(&c);
            else collectRows(c, rows);
        }
    }

    // Return presses the default button, Escape the cancel button: an open alert's (its first
    // button is the default; Escape without a cancel button dismisses it), an open sheet's (its
    // default-action button; Escape without a cancel button closes it), else the page's
    // cancel-role button. A page has no default button: a prominent look doesn't make one.
    bool pressDefault(ViewHost& host, bool cancel) {
        const View& tree = host.root();
        auto isCancel = [](const View& b, bool inAlert) {
            // The title alone marks a cancel button only in an alert; elsewhere the button needs
            // the role.
            return b.buttonRole == ButtonRole::cancel || (inAlert && b.title == "Cancel");
        };
        const Alert* open = nullptr;
        std::string alertKey;
        auto findAlert = [&](const View& v, const std::string& key) {
            if (!open && !v.alerts.empty()) {
                open = &v.alerts.front();
                // Built the way paths name an alert and its buttons, so pressButton can look the
                // button up: the second button of an alert on the root is "/!0/b1".
                alertKey = key + "/!0";
            }
        };
        walk(tree, "", findAlert);
        if (open) {
            for (std::size_t j = 0; j < open->buttons.size(); ++j) {
                const View& b = open->buttons[j];
                // One test serves both keys: Return takes the first enabled button that isn't a
                // cancel button, Escape the first enabled one that is.
                if (b.kind == ViewKind::button && !b.isDisabled && isCancel(b, true) == cancel)
                    return pressButton(host, alertKey + "/b" + std::to_string(j));
            }
            if (!cancel) return false;
            auto dismiss = open->dismiss;
            if (dismiss) dismiss();
            host.update();
            return true;
        }
        const Sheet* sheet = nullptr;
        std::string sheetPath;
        auto findSheet = [&](const View& v, const std::string& key) {
            if (!sheet && !v.sheets.empty()) {
                sheet = &v.sheets.front();
                sheetPath = sheetKey(key, 0);
            }
        };
        walk(tree, "", findSheet);
        if (sheet) {
            // Within an open sheet: Return its default-action button, Escape its cancel button,
            // else Escape closes it.
            std::optional<std::string> chosen;
            auto visit = [&](const View& v, const std::string& key) {
                if (chosen || v.kind != ViewKind::button || v.isDisabled) return;
                if (!(cancel ? isCancel(v, false) : v.isDefaultAction)) return;
                std::vector<const View*> chain;
                // The button's own flag was tested above; the chain also rules out a button inside
                // a disabled container.
                if (chainAt(sheet->content, sheetPath, key, chain) && !paths::anyDisabled(chain)) chosen = key;
            };
            // Starts from the sheet's own path, so the keys found are paths in the whole tree, as
            // pressButton expects.
            walk(sheet->content, sheetPath, visit);
            if (chosen) return pressButton(host, *chosen);
            if (!cancel) return false;
            auto dismiss = sheet->dismiss;
            if (dismiss) dismiss();
            host.update();
            return true;
        }
        std::optional<std::string> chosen;
        std::vector<const View*> disabledAbove;
        auto visit = [&](const View& v, const std::string& key) {
            if (chosen || v.kind != ViewKind::button || v.isDisabled) return;
            // On the page itself Return matches no button and ends up unhandled.
            if (!cancel || !isCancel(v, false)) return;
            std::vector<const View*> chain;
            if (chainAt(tree, "", key, chain) && !paths::anyDisabled(chain)) chosen = key;
        };
        walk(tree, "", visit);
        return chosen && pressButton(host, *chosen);
    }

};

ViewHost::Input& ViewHost::input() {
    // Made on first use and made anew after disappear() drops it, so a reopened window starts with
    // no press, menu or control focus.
    if (!input_) input_ = std::make_shared<Input>();
    return *input_;
}

void ViewHost::decorate(View& tree) {
    if (focus_) {
        auto mark = [this](View& field, const std::string& key, bool) {
            // Works on the new tree before it becomes root_, so views are found by key in that
            // tree and root() isn't used.
            if (key != focus_->path) return;
            field.hasKeyboardFocus = true;
            field.editingRange = std::pair{focus_->editing.selectionStart(), focus_->editing.selectionEnd()};
        };
        paths::forEachField(tree, mark);
    }
    if (!input_) return;
    Input& in = *input_;
    // Drawn only when neither a text field nor a focusable view has focus, so two views never show
    // it at once through this path.
    if (in.controlFocus && !focus_ && !keyFocus_)
        if (View* v = viewAt(tree, *in.controlFocus)) v->hasKeyboardFocus = true;
    if (in.pressed)
        if (View* v = viewAt(tree, *in.pressed)) v->isPressed = true;
    if (in.menu) {
        // The menu lives outside the model, so it has to be attached again to each new tree, where
        // it is laid out and hit like any other popover.
        View* owner = viewAt(tree, in.menu->owner);
        if (!owner) {
            in.menu.reset();  // what opened it is gone
            return;
        }
        // The dismissal may outlive the host, since whoever holds a copy of the tree can run it
        // later; alive_ is checked before the host is touched.
        owner->popovers.push_back(Popover{in.menuView(), [this, alive = std::weak_ptr<bool>(alive_)] {
                                              auto still = alive.lock();
                                              if (still && *still && input_) input_->closeMenu(*this);
                                          }});
    }
}

void ViewHost::redecorate() {
    if (updating_) return;  // the rebuild under way decorates
    // Pressed looks, highlights and selections enter the tree only through decorate in rebuild, so
    // the tree is marked stale even though the model is unchanged.
    stale_ = true;
    update();
}

bool ViewHost::handleMouse(const MouseEvent& event, Size content) {
    Input& in = input();
    switch (event.type) {
    case MouseEvent::Type::down: return in.mouseDown(*this, event, content);
    case MouseEvent::Type::dragged: return in.mouseDragged(*this, event, content);
    case MouseEvent::Type::up: return in.mouseUp(*this, event, content);
    case MouseEvent::Type::moved: return false;
    }
    return false;
}

bool ViewHost::handleScroll(const ScrollEvent& event, Size content) {
    Input& in = input();
    const LayoutNode& top = in.layoutFor(*this, content);
    if (in.menu) return true;  // an open menu holds the window still
    double dx = event.deltaX, dy = event.deltaY;
    // A wheel counts in lines, so 3 becomes 30 points; a continuous device's deltas are already
    // points and are used as they come.
    if (!event.continuous) {
        dx *= lineLength;
        dy *= lineLength;
    }
    const auto chain = nodesAt(top, event.location);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        const LayoutNode& n = **at;
        if (!isViewNode(n) || n.scrollRange <= 0) continue;
        if (n.view->kind != ViewKind::scrollView && n.view->kind != ViewKind::form) continue;
        // Each takes its own axis; the other goes on to the views around it, as the page's form
        // scrolls under a sideways strip.
        const double delta = scrollsHorizontally(*n.view) ? dx : dy;
        if (delta == 0) continue;
        // A positive delta moves towards the start: from an offset of 100, a delta of 30 gives 70.
        const double offset = std::clamp(n.scrollOffset - delta, 0.0, n.scrollRange);
        if (offset == n.scrollOffset) continue;  // at its end: the one around it scrolls
        in.setScroll(*this, n, offset);
        return true;
    }
    return false;
}

bool ViewHost::handleKey(const KeyEvent& event, std::optional<Size> content) {
    Input& in = input();
    // Only refreshes the layout and its stored size, which Tab then uses to scroll the newly
    // focused view into sight.
    if (content) in.layoutFor(*this, *content);
    return in.key(*this, event);
}

std::optional<std::string> ViewHost::toolTipAt(Point location, Size content) {
    Input& in = input();
    // No help is shown while the mouse is down or a menu is open.
    if (in.tracking || in.menu) return std::nullopt;
    const auto chain = nodesAt(in.layoutFor(*this, content), location);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
        if ((*at)->view && !(*at)->view->helpText.empty()) return (*at)->view->helpText;
    return std::nullopt;
}

std::vector<AccessibilityElement> ViewHost::accessibilityElements(Size content) {
    Input& in = input();
    const LayoutNode& top = in.layoutFor(*this, content);
    // layoutFor has already rebuilt a stale tree, so root_ is the tree that the layout's nodes
    // point into.
    return accessibilityOf(top, *in.metrics, pathsOf(root_), in.focusedPath(*this));
}

bool ViewHost::accessibilityPress(const std::string& element) {
    // Accessibility names the root "/", its path in the tree being empty.
    const std::string id = element == "/" ? std::string() : element;
    Input& in = input();
    const View& tree = root();
    // A segment or radio button: "picker path/=tag".
    if (auto mark = id.rfind("/="); mark != std::string::npos) {
        std::vector<const View*> chain;
        if (!chainAt(tree, "", id.substr(0, mark), chain) || paths::anyDisabled(chain)) return false;
        const View& picker = *chain.back();
        // What follows the last "/=" is the tag: "a/=b" is the option tagged "b" of the picker at
        // "a". A tag the picker no longer offers makes the press fail.
        const std::string tag = id.substr(mark + 2);
        if (picker.kind != ViewKind::picker ||
            std::none_of(picker.options.begin(), picker.options.end(), [&](const Option& o) { return o.tag == tag; }))
            return false;
        auto select = picker.onSelect;
        if (select) select(tag);
        update();
        return true;
    }
    std::vector<const View*> chain;
    // An element may come from an older tree, so its path is looked up afresh. A disabled view
    // anywhere on the way down also refuses the press.
    if (!chainAt(tree, "", id, chain) || paths::anyDisabled(chain)) return false;
    const View& v = *chain.back();
    if (isMenuItem(v)) return in.chooseMenuItem(*this, menuItemIndex(v));
    // A list's row selects it.
    if (!v.tag.empty())
        for (auto at = chain.rbegin() + 1; at != chain.rend(); ++at)
            if ((*at)->kind == ViewKind::list && (*at)->onSelect) {
                // The nearest list around the row that has a selection handler gets the tag. Both
                // are copied because the chain points into a tree the handler may cause to be
                // rebuilt.
                auto select = (*at)->onSelect;
                const std::string tag = v.tag;
                select(tag);
                update();
                return true;
            }
    switch (v.kind) {
    case ViewKind::button: return in.pressButton(*this, id);
    case ViewKind::toggle: {
        auto toggle = v.onToggle;
        const bool next = !v.isOn;
        if (toggle) toggle(next);
        update();
        return true;
    }
    case ViewKind::picker:
    // A picker that isn't a pop-up gives false here, as its options are pressed one by one through
    // their own ids.
    case ViewKind::menu: return in.openOwnMenu(*this, v, id);
    case ViewKind::textField:
        in.focusOn(*this, v, id, true);
        return true;
    default: {
        if (!v.onTapAction && !v.isFocusable) return false;
        // Taken before focusOn, which rebuilds the tree and leaves the view unusable.
        auto tap = v.onTapAction;
        if (v.isFocusable) in.focusOn(*this, v, id, false);
        if (tap) tap();
        update();
        return true;
    }
    }
}

}  // namespace kelvory::ui
