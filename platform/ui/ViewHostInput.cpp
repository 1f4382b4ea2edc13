// The window's input: the pointer, the wheel and the keys working the laid-out tree as AppKit's
// controls do, and the tree as Accessibility sees it.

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
#include "platform/ui/Layout.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/ViewPaths.hpp"

namespace kelvory::ui {
namespace {

constexpr double lineLength = 10;       // points one line of a mouse wheel scrolls
constexpr double radioRowHeight = 20;   // a radio group's option rows, as they are drawn
constexpr double scrollerWidth = 12;    // the strip along a scroll view's edge its scroller takes
constexpr double sliderKnob = 18;
const std::string menuIdentifier = "kelvory.ui.menu";
const std::string menuItemPrefix = "kelvory.ui.menu.item.";

// Every view of a tree with its path: children, presented popovers' content and alerts' fields
// and buttons ("/!a/fj", "/!a/bj"), parents first.
template <class V, class F>
void walk(V& view, const std::string& key, F& visit) {
    visit(view, key);
    for (std::size_t i = 0; i < view.children.size(); ++i)
        walk(view.children[i], key + "/" + paths::viewStep(view.children[i], i), visit);
    for (std::size_t p = 0; p < view.popovers.size(); ++p) walk(view.popovers[p].content, paths::popoverKey(key, p), visit);
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        const std::string alert = key + "/!" + std::to_string(a);
        for (std::size_t j = 0; j < view.alerts[a].fields.size(); ++j)
            walk(view.alerts[a].fields[j], alert + "/f" + std::to_string(j), visit);
        for (std::size_t j = 0; j < view.alerts[a].buttons.size(); ++j)
            walk(view.alerts[a].buttons[j], alert + "/b" + std::to_string(j), visit);
    }
}

// The views from `view` down to the one at `path` (following only the steps the path takes).
template <class V>
bool chainAt(V& view, const std::string& key, const std::string& path, std::vector<V*>& chain) {
    if (!path.starts_with(key)) return false;
    chain.push_back(&view);
    if (key == path) return true;
    for (std::size_t i = 0; i < view.children.size(); ++i)
        if (chainAt(view.children[i], key + "/" + paths::viewStep(view.children[i], i), path, chain)) return true;
    for (std::size_t p = 0; p < view.popovers.size(); ++p)
        if (chainAt(view.popovers[p].content, paths::popoverKey(key, p), path, chain)) return true;
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        const std::string alert = key + "/!" + std::to_string(a);
        if (!path.starts_with(alert + "/")) continue;
        for (std::size_t j = 0; j < view.alerts[a].fields.size(); ++j)
            if (chainAt(view.alerts[a].fields[j], alert + "/f" + std::to_string(j), path, chain)) return true;
        for (std::size_t j = 0; j < view.alerts[a].buttons.size(); ++j)
            if (chainAt(view.alerts[a].buttons[j], alert + "/b" + std::to_string(j), path, chain)) return true;
    }
    chain.pop_back();
    return false;
}

template <class V>
V* viewAt(V& root, const std::string& path) {
    std::vector<V*> chain;
    return chainAt(root, "", path, chain) ? chain.back() : nullptr;
}

std::unordered_map<const View*, std::string> pathsOf(const View& root) {
    std::unordered_map<const View*, std::string> out;
    auto visit = [&](const View& v, const std::string& key) { out.emplace(&v, key); };
    walk(root, "", visit);
    return out;
}

std::optional<std::string> pathOf(const View& root, const View* target) {
    std::optional<std::string> found;
    auto visit = [&](const View& v, const std::string& key) {
        if (!found && &v == target) found = key;
    };
    walk(root, "", visit);
    return found;
}

// The alert a path inside one belongs to.
const Alert* alertAround(const View& root, const std::string& path) {
    const auto mark = path.rfind("/!");
    if (mark == std::string::npos) return nullptr;
    const View* owner = viewAt(root, path.substr(0, mark));
    if (!owner) return nullptr;
    const std::string rest = path.substr(mark + 2);
    const std::size_t index = std::strtoul(rest.c_str(), nullptr, 10);
    return index < owner->alerts.size() ? &owner->alerts[index] : nullptr;
}

bool isMenuItem(const View& v) { return v.identifier.starts_with(menuItemPrefix); }

int menuItemIndex(const View& v) { return std::atoi(v.identifier.c_str() + menuItemPrefix.size()); }

bool hasGesture(const View& v) { return v.onDragChanged || v.onDragEnded; }

// Whether a click in the view does something of its own (else it goes to the views around it).
bool takesClicks(const View& v) {
    if (isMenuItem(v)) return true;
    switch (v.kind) {
    case ViewKind::button:
    case ViewKind::toggle:
    case ViewKind::picker:
    case ViewKind::slider:
    case ViewKind::stepper:
    case ViewKind::menu:
    case ViewKind::textField:
    case ViewKind::timePicker:
        return true;
    default:
        return hasGesture(v) || v.onTapAction || v.isFocusable || !v.contextMenuItems.empty();
    }
}

// Whether Tab stops at the view (full keyboard access, as a keyboard user sets it).
bool takesFocus(const View& v) {
    switch (v.kind) {
    case ViewKind::button:
    case ViewKind::toggle:
    case ViewKind::picker:
    case ViewKind::slider:
    case ViewKind::stepper:
    case ViewKind::menu:
    case ViewKind::textField:
    case ViewKind::timePicker:
        return !isMenuItem(v);
    case ViewKind::list:
        return static_cast<bool>(v.onSelect);
    default:
        return v.isFocusable;
    }
}

bool isViewNode(const LayoutNode& n) { return n.part == LayoutPart::view && n.view; }

// The rectangle a list row takes: the list's width and the row's band.
Rect rowBand(const LayoutNode& list, const LayoutNode& row) {
    const double height = std::max(row.frame.height, 20.0) + 8;
    return {list.frame.x, row.frame.midY() - height / 2, list.frame.width, height};
}

bool isRowOf(const LayoutNode& list, const LayoutNode& child) {
    return isViewNode(child) && !child.view->tag.empty() && list.view->onSelect;
}

// What the pointer is over.
struct Hit {
    const LayoutNode* node = nullptr;  // the view that takes the click
    const LayoutNode* list = nullptr;  // for a list row: its list (`node` is the row)
    std::vector<const LayoutNode*> chain;  // from the top down to `node`
    bool inPopover = false;
    bool outsidePopovers = false;  // popovers are open and the point is in none of them
    bool blocked = false;          // an alert is open and the point is outside it
};

class HitTester {
public:
    explicit HitTester(Point p) : p_(p) {}

    // The deepest view at the point that takes clicks (or any view, with `anyView`), topmost first.
    const LayoutNode* find(const LayoutNode& n, std::vector<const LayoutNode*>& chain, const LayoutNode*& list,
                           bool anyView) const {
        if (!n.frame.contains(p_) && (n.part != LayoutPart::view || n.view)) return nullptr;
        chain.push_back(&n);
        for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
            if (const LayoutNode* found = find(*c, chain, list, anyView)) return found;
        if (isViewNode(n) && n.view->kind == ViewKind::list && n.view->onSelect) {
            for (const auto& c : n.children)
                if (isRowOf(n, c) && rowBand(n, c).contains(p_)) {
                    list = &n;
                    chain.push_back(&c);
                    return &c;
                }
        }
        if (isViewNode(n) && !n.view->accessibilityHiddenFlag && (anyView || takesClicks(*n.view))) return &n;
        chain.pop_back();
        return nullptr;
    }

    Hit hit(const LayoutNode& top, bool anyView = false) const {
        Hit result;
        // With popovers or an alert the layout's top holds the page, then the bubbles, then the alert.
        const bool layered = !isViewNode(top);
        if (layered) {
            const LayoutNode* alert = nullptr;
            std::vector<const LayoutNode*> bubbles;
            for (const auto& c : top.children) {
                if (c.part == LayoutPart::alertDimming) alert = &c;
                if (c.part == LayoutPart::popover) bubbles.push_back(&c);
            }
            if (alert) {
                const LayoutNode* panel = alert->children.empty() ? nullptr : &alert->children.front();
                if (!panel || !panel->frame.contains(p_)) {
                    result.blocked = true;
                    return result;
                }
                result.node = find(*panel, result.chain, result.list, anyView);
                result.blocked = !result.node;
                return result;
            }
            for (auto b = bubbles.rbegin(); b != bubbles.rend(); ++b) {
                if (!(*b)->frame.contains(p_)) continue;
                result.inPopover = true;
                result.node = find(**b, result.chain, result.list, anyView);
                return result;
            }
            if (!bubbles.empty()) {
                result.outsidePopovers = true;
                return result;
            }
        }
        result.node = find(layered ? top.children.front() : top, result.chain, result.list, anyView);
        return result;
    }

private:
    Point p_;
};

// The views at the point, outermost first, ignoring what takes clicks (for the wheel and tool tips).
std::vector<const LayoutNode*> nodesAt(const LayoutNode& top, Point p) {
    HitTester tester(p);
    Hit hit = tester.hit(top, true);
    return hit.chain;
}

// Where a control draws its own part, without the label it draws on its left.
Rect controlBox(const LayoutNode& n, const TextMetrics& metrics) {
    const View& v = *n.view;
    const Environment& e = n.environment;
    Rect r = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
    const bool labelled = !e.labelsHidden && !v.title.empty();
    switch (v.kind) {
    case ViewKind::picker:
    case ViewKind::slider:
    case ViewKind::textField:
        if (labelled) {
            const double lw = metrics.measure(v.title, e.font).width + 8;
            r = {r.x + lw, r.y, std::max(0.0, r.width - lw), r.height};
        }
        return r;
    case ViewKind::stepper: return {r.maxX() - 15, r.midY() - 11, 15, 22};
    default: return r;
    }
}

// The option of a segmented or radio picker under the point, -1 for none.
int optionAt(const LayoutNode& n, Point p, const TextMetrics& metrics) {
    const View& v = *n.view;
    const Rect box = controlBox(n, metrics);
    if (!box.contains(p) || v.options.empty()) return -1;
    if (v.pickerStyle == PickerStyle::segmented) {
        const Font font = controlFont(n.environment);
        std::vector<double> widths;
        double total = 0;
        for (const auto& o : v.options) total += widths.emplace_back(metrics.measure(o.title, font).width + 22);
        const double scale = total > 0 ? box.width / total : 1;
        double x = box.x;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            x += widths[i] * scale;
            if (p.x < x) return static_cast<int>(i);
        }
        return static_cast<int>(widths.size()) - 1;
    }
    const int index = static_cast<int>(std::floor((p.y - box.y) / radioRowHeight));
    return index >= 0 && index < static_cast<int>(v.options.size()) ? index : -1;
}

// Each option's rectangle, for Accessibility.
std::vector<Rect> optionFrames(const LayoutNode& n, const TextMetrics& metrics) {
    const View& v = *n.view;
    const Rect box = controlBox(n, metrics);
    std::vector<Rect> out;
    if (v.pickerStyle == PickerStyle::segmented) {
        const Font font = controlFont(n.environment);
        std::vector<double> widths;
        double total = 0;
        for (const auto& o : v.options) total += widths.emplace_back(metrics.measure(o.title, font).width + 22);
        const double scale = total > 0 ? box.width / total : 1;
        double x = box.x;
        for (double w : widths) {
            out.push_back({x, box.midY() - 11, w * scale, 22});
            x += w * scale;
        }
        return out;
    }
    for (std::size_t i = 0; i < v.options.size(); ++i)
        out.push_back({box.x, box.y + radioRowHeight * static_cast<double>(i), box.width, radioRowHeight - 2});
    return out;
}

// A slider's track, from the knob's centre at the lower end to the upper end.
Rect sliderTrack(const LayoutNode& n, const TextMetrics& metrics) {
    const View& v = *n.view;
    Rect box = controlBox(n, metrics);
    const Font small = Font::system(11);
    if (!v.minimumValueLabel.empty()) {
        const double w = metrics.measure(v.minimumValueLabel, small).width + 6;
        box = {box.x + w, box.y, std::max(0.0, box.width - w), box.height};
    }
    if (!v.maximumValueLabel.empty()) box.width = std::max(0.0, box.width - metrics.measure(v.maximumValueLabel, small).width - 6);
    return {box.x + sliderKnob / 2, box.y, std::max(0.0, box.width - sliderKnob), box.height};
}

double sliderPosition(const LayoutNode& n, Point p, const TextMetrics& metrics) {
    const View& v = *n.view;
    const Rect track = sliderTrack(n, metrics);
    const double fraction = track.width > 0 ? std::clamp((p.x - track.x) / track.width, 0.0, 1.0) : 0;
    return sliderValue(v, v.lower + fraction * (v.upper - v.lower));
}

// How far a key moves a slider: a step, or a twentieth of its range when it is continuous.
double sliderKeyStep(const View& v) { return v.step > 0 ? v.step : (v.upper - v.lower) / 20; }

// The rectangle a scroll view's scroller runs in, none when it has nothing to scroll.
std::optional<Rect> scrollerStrip(const LayoutNode& n) {
    if (!isViewNode(n) || n.scrollRange <= 0) return std::nullopt;
    const Rect r = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
    if (n.view->kind == ViewKind::scrollView && n.view->scrollAxis == Axis::horizontal)
        return Rect{r.x, r.maxY() - scrollerWidth, r.width, scrollerWidth};
    return Rect{r.maxX() - scrollerWidth, r.y, scrollerWidth, r.height};
}

bool scrollsHorizontally(const View& v) { return v.kind == ViewKind::scrollView && v.scrollAxis == Axis::horizontal; }

// The SwiftUI name of a key a focusable view's key handler knows.
std::string keyPressName(const std::string& key) {
    if (key == "left") return "leftArrow";
    if (key == "right") return "rightArrow";
    if (key == "up") return "upArrow";
    if (key == "down") return "downArrow";
    return key;
}

std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string number(double value) { return fmt::format("{}", value); }

}  // namespace

struct ViewHost::Input {
    std::unique_ptr<TextMetrics> metrics = makePangoTextMetrics();

    // The layout of the current tree, kept while neither the tree nor the window's size changes.
    LayoutNode layout;
    bool laidOut = false;
    std::uint64_t generation = 0;
    std::uint64_t edits = 0;
    Size size;

    struct Tracking {
        enum class Kind { button, toggle, option, slider, gesture, tap, menuItem, scroller, none };
        Kind kind = Kind::none;
        std::string path;
        int option = -1;
        double value = 0;
        // A drag gesture: its handlers as the mouse went down, and where its coordinate space is.
        std::function<void(Point)> changed;
        std::function<void(Point)> ended;
        Action tap;
        double minimum = 0;
        Point start;
        bool started = false;
        std::string spacePath;
        Point origin;
    };
    std::optional<Tracking> tracking;
    std::optional<std::string> pressed;  // the button drawn pressed

    // A menu open in the window: a pop-up button's options, a pull-down's items or a context menu.
    struct MenuItem {
        std::string title;
        bool enabled = true;
        bool checked = false;
        bool divider = false;
        Action choose;
    };
    struct Menu {
        std::string owner;
        std::vector<MenuItem> items;
        int highlighted = -1;
    };
    std::optional<Menu> menu;

    // A control holding keyboard focus that is neither a text field nor a focusable view.
    std::optional<std::string> controlFocus;
    int timeSegment = 0;  // a focused time picker's hours (0) or minutes (1)

    const LayoutNode& layoutFor(ViewHost& host, Size content) {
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
        const View* v = viewAt(std::as_const(host.root_), path);
        return v && laidOut ? layout.find(v) : nullptr;
    }

    // --- Menus -----------------------------------------------------------------------------

    View menuView() const {
        std::vector<View> rows;
        for (std::size_t i = 0; i < menu->items.size(); ++i) {
            const MenuItem& item = menu->items[i];
            if (item.divider) {
                rows.push_back(Divider().padding(EdgeInsets{4, 0, 4, 0}));
                continue;
            }
            View row = HStack(4, {Image("checkmark").frame(12, 12).opacity(item.checked ? 1 : 0), Text(item.title)});
            row.padding(3, 6).maxWidthInfinity().id(menuItemPrefix + std::to_string(i)).accessibilityLabel(item.title);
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
        int highlighted = -1;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].checked) highlighted = static_cast<int>(i);
        menu = Menu{std::move(owner), std::move(items), highlighted};
        host.redecorate();
    }

    void closeMenu(ViewHost& host) {
        if (!menu) return;
        menu.reset();
        host.redecorate();
    }

    bool chooseMenuItem(ViewHost& host, int index) {
        if (!menu || index < 0 || index >= static_cast<int>(menu->items.size())) return false;
        const MenuItem& item = menu->items[static_cast<std::size_t>(index)];
        if (item.divider || !item.enabled) return false;
        Action choose = item.choose;
        menu.reset();
        if (choose) choose();
        host.redecorate();
        return true;
    }

    void moveHighlight(int direction) {
        const int count = static_cast<int>(menu->items.size());
        int at = menu->highlighted;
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
            if (entry.kind != ViewKind::button) continue;
            items.push_back({entry.accessibleName(), !entry.isDisabled, false, false, entry.action});
        }
        return items;
    }

    static std::vector<MenuItem> optionsOf(const View& picker) {
        std::vector<MenuItem> items;
        for (const auto& option : picker.options) {
            auto select = picker.onSelect;
            items.push_back({option.title, true, option.tag == picker.text, false, [select, tag = option.tag] {
                                 if (select) select(tag);
                             }});
        }
        return items;
    }

    // Opens the view's own menu: a pop-up's options or a pull-down's items. False for others.
    bool openOwnMenu(ViewHost& host, const View& v, const std::string& path) {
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
        if (host.focus_) {
            paths::FoundField field = paths::findField(tree, host.focus_->path);
            if (field.view) return pathOf(tree, field.view);
        }
        if (host.keyFocus_) return host.keyFocus_;
        if (controlFocus && viewAt(tree, *controlFocus)) return controlFocus;
        return std::nullopt;
    }

    void clearFocus(ViewHost& host) {
        host.focus_.reset();
        if (host.keyFocus_) host.moveKeyFocus(std::nullopt, {});
        controlFocus.reset();
    }

    // Gives the view keyboard focus as a click or Tab does; a field tabbed into has its text
    // selected. The tree is built again to show it (the view passed in is gone then).
    void focusOn(ViewHost& host, const View& v, const std::string& path, bool selectAll) {
        if (v.kind == ViewKind::textField) {
            controlFocus.reset();
            if (host.focus(v) && selectAll && host.focus_) host.focus_->editing.perform("selectAll:", nullptr);
        } else if (v.isFocusable) {
            controlFocus.reset();
            host.focus(v);
        } else {
            clearFocus(host);
            controlFocus = path;
        }
        host.redecorate();
    }

    // Tab and Shift-Tab: the next view that takes focus in reading order, within an open alert.
    bool moveFocus(ViewHost& host, Size content, int direction) {
        const LayoutNode& top = layoutFor(host, content);
        const View& tree = host.root();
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
        const int next = at < 0 ? (direction > 0 ? 0 : count - 1) : (at + direction + count) % count;
        const View& v = *stops[static_cast<std::size_t>(next)]->view;
        const std::string path = all[&v];
        focusOn(host, v, path, true);
        reveal(host, path, content);
        return true;
    }

    static void collectStops(const LayoutNode& n, std::vector<const LayoutNode*>& out) {
        if (isViewNode(n)) {
            if (n.view->accessibilityHiddenFlag || n.environment.disabled) return;
            if (takesFocus(*n.view) && !isMenuItem(*n.view)) {
                out.push_back(&n);
                if (n.view->kind == ViewKind::list) return;  // its rows are one stop
            }
        }
        for (const auto& c : n.children) collectStops(c, out);
    }

    // Scrolls the scroll views around a view so that it shows, as focus moving to it does.
    void reveal(ViewHost& host, const std::string& path, Size content) {
        const LayoutNode& top = layoutFor(host, content);
        const LayoutNode* found = nodeAt(host, path);
        if (!found) return;
        const LayoutNode& target = *found;
        std::vector<const LayoutNode*> chain;
        if (!chainToNode(top, &target, chain)) return;
        for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
            const LayoutNode& n = **at;
            if (!isViewNode(n) || n.scrollRange <= 0) continue;
            const bool horizontal = scrollsHorizontally(*n.view);
            const Rect shown = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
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
        offset = std::clamp(offset, 0.0, n.scrollRange);
        const bool fromEnd = n.view->kind == ViewKind::scrollView && n.view->scrollAnchor == ScrollAnchor::end;
        host.scrolled_[*path] = fromEnd ? n.scrollRange - offset : offset;
        host.applyScrolls(host.root_);
        ++host.edits_;
        if (host.onUpdate_) host.onUpdate_(host.root_);
    }

    // --- The mouse -------------------------------------------------------------------------

    bool mouseDown(ViewHost& host, const MouseEvent& event, Size content) {
        tracking.reset();
        const LayoutNode& top = layoutFor(host, content);
        const Point p = event.location;
        Hit hit = HitTester(p).hit(top);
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
                        dragScroller(host, *n, p);
                        return true;
                    }
                }
        if (!hit.node) return hit.blocked || hit.inPopover;
        const View& tree = host.root();
        const View& v = *hit.node->view;
        const bool disabled = hit.node->environment.disabled || (hit.list && (v.isDisabled || hit.list->environment.disabled));
        auto found = pathOf(tree, &v);
        if (!found) return false;
        const std::string path = *found;
        const bool contextClick = event.button == 1 || (event.button == 0 && (event.modifiers & modifier::control));
        if (contextClick) {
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
        if (disabled) return true;
        if (isMenuItem(v)) {
            if (menu) menu->highlighted = menuItemIndex(v);
            tracking = Tracking{.kind = Tracking::Kind::menuItem, .path = path, .option = menuItemIndex(v)};
            host.redecorate();
            return true;
        }
        if (hit.list) {
            auto select = hit.list->view->onSelect;
            auto tap = v.onTapAction;
            const std::string tag = v.tag;
            if (auto listPath = pathOf(tree, hit.list->view)) focusOn(host, *hit.list->view, *listPath, false);
            if (select) select(tag);
            if (event.clickCount >= 2 && tap) tap();
            host.update();
            return true;
        }
        if (hasGesture(v)) {
            Tracking t{.kind = Tracking::Kind::gesture, .path = path};
            t.changed = v.onDragChanged;
            t.ended = v.onDragEnded;
            t.tap = v.onTapAction;
            t.minimum = v.minimumDragDistance;
            locateSpace(host, hit.chain, t);
            t.start = {p.x - t.origin.x, p.y - t.origin.y};
            tracking = std::move(t);
            if (v.isFocusable) focusOn(host, v, path, false);
            host.update();
            return true;
        }
        switch (v.kind) {
        case ViewKind::button:
            tracking = Tracking{.kind = Tracking::Kind::button, .path = path};
            pressed = path;
            host.redecorate();
            return true;
        case ViewKind::toggle:
            tracking = Tracking{.kind = Tracking::Kind::toggle, .path = path};
            return true;
        case ViewKind::menu: return openOwnMenu(host, v, path);
        case ViewKind::picker:
            if (v.pickerStyle == PickerStyle::menu) return openOwnMenu(host, v, path);
            tracking = Tracking{.kind = Tracking::Kind::option, .path = path, .option = optionAt(*hit.node, p, *metrics)};
            return true;
        case ViewKind::slider: {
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
            auto next = stepperValue(v, p.y < box.midY() ? +1 : -1);
            auto onValue = v.onValue;
            if (next && onValue) onValue(*next);
            host.update();
            return true;
        }
        case ViewKind::textField:
            focusOn(host, v, path, false);
            host.update();
            return true;
        case ViewKind::timePicker: {
            focusOn(host, v, path, false);
            const Rect box = controlBox(*hit.node, *metrics);
            timeSegment = p.x < box.x + (box.width - 20) / 2 ? 0 : 1;
            host.update();
            return true;
        }
        default:
            if (v.isFocusable) focusOn(host, v, path, false);
            tracking = Tracking{.kind = Tracking::Kind::tap, .path = path, .tap = v.onTapAction};
            host.update();
            return true;
        }
    }

    // A drag gesture's locations are in the named coordinate space of a view around it (inside its
    // padding), or in the view's own space.
    void locateSpace(ViewHost& host, const std::vector<const LayoutNode*>& chain, Tracking& t) {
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
        const double knob = std::max(visible * visible / length, 12.0);
        const double along = horizontal ? p.x - shown.x : p.y - shown.y;
        const double fraction = visible > knob ? std::clamp((along - knob / 2) / (visible - knob), 0.0, 1.0) : 0;
        setScroll(host, n, fraction * n.scrollRange);
    }

    bool mouseDragged(ViewHost& host, const MouseEvent& event, Size content) {
        if (!tracking) return false;
        Tracking& t = *tracking;
        const Point p = event.location;
        layoutFor(host, content);
        switch (t.kind) {
        case Tracking::Kind::button: {
            const LayoutNode* n = nodeAt(host, t.path);
            std::optional<std::string> now;
            if (n && n->frame.contains(p)) now = t.path;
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
            refreshSpace(host, content, t);
            const Point at{p.x - t.origin.x, p.y - t.origin.y};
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
            Hit hit = HitTester(p).hit(layout);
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
        Tracking t = std::move(*tracking);
        tracking.reset();
        const Point p = event.location;
        layoutFor(host, content);
        const LayoutNode* n = nodeAt(host, t.path);
        const bool inside = n && n->frame.contains(p);
        switch (t.kind) {
        case Tracking::Kind::button: {
            pressed.reset();
            if (inside && !n->environment.disabled) pressButton(host, t.path);
            host.redecorate();
            return true;
        }
        case Tracking::Kind::toggle:
            if (inside && !n->environment.disabled) {
                auto toggle = n->view->onToggle;
                const bool next = !n->view->isOn;
                if (toggle) toggle(next);
            }
            break;
        case Tracking::Kind::option:
            if (inside && !n->environment.disabled) {
                const int option = optionAt(*n, p, *metrics);
                if (option >= 0 && option == t.option) {
                    auto select = n->view->onSelect;
                    const std::string tag = n->view->options[static_cast<std::size_t>(option)].tag;
                    if (select) select(tag);
                }
            }
            break;
        case Tracking::Kind::slider:
            if (n) {
                auto ended = n->view->onEditingEnd;
                if (ended) ended(t.value);
            }
            break;
        case Tracking::Kind::gesture: {
            refreshSpace(host, content, t);
            const Point at{p.x - t.origin.x, p.y - t.origin.y};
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
            Hit hit = HitTester(p).hit(layout);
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
        auto action = v->action;
        const Alert* alert = alertAround(tree, path);
        Action dismiss = alert ? alert->dismiss : Action{};
        if (action) action();
        if (dismiss) dismiss();
        host.update();
        return true;
    }

    void dismissPopovers(ViewHost& host) {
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
            if (!chooseMenuItem(host, menu->highlighted)) closeMenu(host);
        } else if (key == "escape") {
            closeMenu(host);
        }
        return true;  // an open menu takes every key
    }

    bool commandKey(ViewHost& host, const std::string& key, bool shift) {
        static const std::map<std::string, std::string> actions = {
            {"a", "selectAll:"}, {"c", "copy:"}, {"v", "paste:"}, {"x", "cut:"}, {"z", "undo:"}};
        if (key == ".") return this->key(host, KeyEvent{"escape", "", 0});  // Command-period cancels
        auto found = actions.find(key);
        if (found == actions.end()) return false;
        std::string action = found->second;
        if (action == "undo:" && shift) action = "redo:";
        return host.perform(action);
    }

    // Keys in the focused text field; none when the key is not the field's.
    std::optional<bool> fieldKey(ViewHost& host, const KeyEvent& event, const std::string& key, bool shift) {
        const View& tree = host.root();
        paths::FoundField field = paths::findField(tree, host.focus_->path);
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
        if (key == "escape" || key == "tab") return std::nullopt;
        if (key == "left" || key == "right" || key == "home" || key == "end" || key == "up" || key == "down") {
            using Move = TextEditing::Move;
            const Move where = key == "left" ? Move::left : key == "right" ? Move::right : key == "home" || key == "up" ? Move::start : Move::end;
            editing.move(where, shift);
            host.redecorate();
            return true;
        }
        if (key == "delete") {
            change = editing.deleteBackward();
        } else if (!event.characters.empty() && !(event.modifiers & modifier::control) &&
                   static_cast<unsigned char>(event.characters.front()) >= 0x20 && event.characters != "\x7f") {
            change = editing.insert(event.characters);
        } else {
            return std::nullopt;
        }
        if (change) {
            auto onChange = field.view->onSelect;
            if (!onChange) return true;  // read-only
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
            if (std::sscanf(v.text.c_str(), "%d:%d", &hour, &minute) != 2) return true;
            const int delta = key == "up" ? 1 : -1;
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
            for (int next = at + direction; next >= 0 && next < static_cast<int>(rows.size()); next += direction) {
                if (rows[static_cast<std::size_t>(next)]->isDisabled) continue;
                auto select = v.onSelect;
                if (select) select(rows[static_cast<std::size_t>(next)]->tag);
                host.update();
                break;
            }
            return true;
        }
        default: return false;
        }
    }

    static void collectRows(const View& v, std::vector<const View*>& rows) {
        for (const auto& c : v.children) {
            if (!c.tag.empty()) rows.push_back(&c);
            else collectRows(c, rows);
        }
    }

    // Return presses the default button, Escape the cancel button: an open alert's (its first
    // button is the default; Escape without a cancel button dismisses it), else the page's
    // prominent button and cancel-role button.
    bool pressDefault(ViewHost& host, bool cancel) {
        const View& tree = host.root();
        auto isCancel = [](const View& b, bool inAlert) {
            return b.buttonRole == ButtonRole::cancel || (inAlert && b.title == "Cancel");
        };
        const Alert* open = nullptr;
        std::string alertKey;
        auto findAlert = [&](const View& v, const std::string& key) {
            if (!open && !v.alerts.empty()) {
                open = &v.alerts.front();
                alertKey = key + "/!0";
            }
        };
        walk(tree, "", findAlert);
        if (open) {
            for (std::size_t j = 0; j < open->buttons.size(); ++j) {
                const View& b = open->buttons[j];
                if (b.kind == ViewKind::button && !b.isDisabled && isCancel(b, true) == cancel)
                    return pressButton(host, alertKey + "/b" + std::to_string(j));
            }
            if (!cancel) return false;
            auto dismiss = open->dismiss;
            if (dismiss) dismiss();
            host.update();
            return true;
        }
        std::optional<std::string> chosen;
        std::vector<const View*> disabledAbove;
        auto visit = [&](const View& v, const std::string& key) {
            if (chosen || v.kind != ViewKind::button || v.isDisabled) return;
            const bool match = cancel ? isCancel(v, false) : v.buttonStyle == ButtonStyle::borderedProminent && !isCancel(v, false);
            if (!match) return;
            std::vector<const View*> chain;
            if (chainAt(tree, "", key, chain) && !paths::anyDisabled(chain)) chosen = key;
        };
        walk(tree, "", visit);
        return chosen && pressButton(host, *chosen);
    }

    // --- Accessibility ----------------------------------------------------------------------

    struct AXBuilder {
        const TextMetrics& metrics;
        const std::unordered_map<const View*, std::string>& paths;
        std::optional<std::string> focused;
        std::vector<AccessibilityElement> out;

        std::string idOf(const View* v) const {
            auto found = paths.find(v);
            return found == paths.end() ? std::string() : found->second;
        }

        AccessibilityElement& add(std::string role, const LayoutNode& n, int depth) {
            AccessibilityElement& e = out.emplace_back();
            e.role = std::move(role);
            e.frame = n.frame;
            e.depth = depth;
            e.enabled = !n.environment.disabled;
            if (n.view) {
                e.id = idOf(n.view);
                e.identifier = n.view->identifier;
                e.help = n.view->helpText;
                e.focused = focused && *focused == e.id;
            }
            return e;
        }

        void text(const LayoutNode& n, int depth) {
            if (n.text.empty()) return;
            AccessibilityElement& e = add("AXStaticText", n, depth);
            e.title = n.text;
            e.value = n.text;
            e.id = idOf(n.view) + "/:" + std::to_string(static_cast<int>(n.part));
            e.focused = false;  // the control it labels has the focus
        }

        void visit(const LayoutNode& n, int depth, const LayoutNode* list) {
            switch (n.part) {
            case LayoutPart::sectionHeader:
            case LayoutPart::sectionFooter:
            case LayoutPart::rowLabel:
            case LayoutPart::rowSubtitle:
            case LayoutPart::listHeader:
            case LayoutPart::alertTitle:
            case LayoutPart::alertMessage:
                text(n, depth);
                return;
            case LayoutPart::alertPanel: {
                AccessibilityElement& e = add("AXSheet", n, depth);
                e.id = "/!";
                for (const auto& c : n.children)
                    if (c.part == LayoutPart::alertTitle) e.title = c.text;
                for (const auto& c : n.children) visit(c, depth + 1, nullptr);
                return;
            }
            case LayoutPart::popover: {
                const bool isMenu = !n.children.empty() && n.children.front().view &&
                                    n.children.front().view->identifier == menuIdentifier;
                AccessibilityElement& e = add(isMenu ? "AXMenu" : "AXPopover", n, depth);
                if (!n.children.empty()) e.id = idOf(n.children.front().view);
                for (const auto& c : n.children) visit(c, depth + 1, nullptr);
                return;
            }
            case LayoutPart::view: break;
            default:
                for (const auto& c : n.children) visit(c, depth, list);
                return;
            }
            if (!n.view) {
                for (const auto& c : n.children) visit(c, depth, nullptr);
                return;
            }
            const View& v = *n.view;
            if (v.accessibilityHiddenFlag) return;
            const bool row = list && !v.tag.empty();
            std::string role = row ? "AXRow" : roleOf(v);
            if (role.empty()) {
                for (const auto& c : n.children) visit(c, depth, v.kind == ViewKind::list ? &n : nullptr);
                return;
            }
            AccessibilityElement& e = add(role, n, depth);
            describe(e, v, n);
            if (row) {
                e.frame = rowBand(*list, n);
                e.selected = list->view->text == v.tag;
                e.title = v.accessibilityLabelText.empty() ? combinedText(v) : v.accessibilityLabelText;
                e.actions = {"AXPress"};
            }
            if (isMenuItem(v)) e.actions = {"AXPress"};
            if (v.kind == ViewKind::picker && v.pickerStyle != PickerStyle::menu) {
                auto frames = optionFrames(n, metrics);
                for (std::size_t i = 0; i < v.options.size() && i < frames.size(); ++i) {
                    AccessibilityElement& o = out.emplace_back();
                    o.role = "AXRadioButton";
                    o.id = idOf(&v) + "/=" + v.options[i].tag;
                    o.title = v.options[i].title;
                    o.value = v.options[i].tag == v.text ? "1" : "0";
                    o.selected = v.options[i].tag == v.text;
                    o.enabled = !n.environment.disabled;
                    o.frame = frames[i];
                    o.depth = depth + 1;
                    o.actions = {"AXPress"};
                }
            }
            if (v.accessibilityCombined) return;
            for (const auto& c : n.children) visit(c, depth + 1, v.kind == ViewKind::list ? &n : nullptr);
        }

        static std::string roleOf(const View& v) {
            if (isMenuItem(v)) return "AXMenuItem";
            if (v.accessibilityCombined) return "AXGroup";
            switch (v.kind) {
            case ViewKind::text: return v.title.empty() ? "" : "AXStaticText";
            case ViewKind::label: return "AXStaticText";
            case ViewKind::image: return v.accessibleName().empty() && v.imageSource != ImageSource::appIcon ? "" : "AXImage";
            case ViewKind::button: return v.buttonStyle == ButtonStyle::link ? "AXLink" : "AXButton";
            case ViewKind::menu: return "AXMenuButton";
            case ViewKind::toggle: return "AXCheckBox";
            case ViewKind::picker: return v.pickerStyle == PickerStyle::menu ? "AXPopUpButton" : "AXRadioGroup";
            case ViewKind::slider: return "AXSlider";
            case ViewKind::stepper: return "AXIncrementor";
            case ViewKind::textField: return "AXTextField";
            case ViewKind::timePicker: return "AXDateTimeArea";
            case ViewKind::progress: return "AXProgressIndicator";
            case ViewKind::list: return v.listStyle == ListStyle::sidebar ? "AXOutline" : "AXTable";
            case ViewKind::scrollView:
            case ViewKind::form: return "AXScrollArea";
            case ViewKind::canvas: return v.accessibleName().empty() ? "" : "AXImage";
            case ViewKind::hstack:
            case ViewKind::vstack:
            case ViewKind::zstack:
            case ViewKind::group:
                return !v.accessibilityLabelText.empty() || hasGesture(v) || v.onTapAction || v.isFocusable ? "AXGroup" : "";
            default: return "";
            }
        }

        void describe(AccessibilityElement& e, const View& v, const LayoutNode& n) const {
            e.title = v.accessibleName();
            if (v.kind == ViewKind::text) e.title = v.title;
            switch (v.kind) {
            case ViewKind::text:
            case ViewKind::label: e.value = v.title; break;
            case ViewKind::toggle:
                e.value = v.isOn ? "1" : "0";
                if (v.toggleStyle == ToggleStyle::switchStyle) e.subrole = "AXSwitch";
                e.actions = {"AXPress"};
                break;
            case ViewKind::picker:
                e.value = v.text;
                for (const auto& o : v.options)
                    if (o.tag == v.text) e.value = o.title;
                if (v.pickerStyle == PickerStyle::menu) e.actions = {"AXPress", "AXShowMenu"};
                break;
            case ViewKind::slider:
            case ViewKind::stepper:
                e.value = number(v.value);
                e.actions = {"AXIncrement", "AXDecrement"};
                break;
            case ViewKind::progress: e.value = v.indeterminate ? "" : number(v.value); break;
            case ViewKind::textField:
                e.value = v.text;
                if (v.text.empty()) e.help = e.help.empty() ? v.placeholder : e.help;
                break;
            case ViewKind::timePicker: e.value = v.text; break;
            case ViewKind::button:
            case ViewKind::menu: e.actions = {"AXPress"}; break;
            case ViewKind::scrollView:
            case ViewKind::form:
                e.value = number(n.scrollOffset);
                if (n.scrollRange > 0) e.actions = {"AXScrollUp", "AXScrollDown"};
                break;
            default:
                if (v.onTapAction || v.isFocusable) e.actions = {"AXPress"};
                break;
            }
            if (v.accessibilityValueText) e.value = *v.accessibilityValueText;
            if (!v.contextMenuItems.empty()) e.actions.push_back("AXShowMenu");
        }
    };
};

ViewHost::Input& ViewHost::input() {
    if (!input_) input_ = std::make_shared<Input>();
    return *input_;
}

void ViewHost::decorate(View& tree) {
    if (focus_) {
        auto mark = [this](View& field, const std::string& key, bool) {
            if (key != focus_->path) return;
            field.hasKeyboardFocus = true;
            field.editingRange = std::pair{focus_->editing.selectionStart(), focus_->editing.selectionEnd()};
        };
        paths::forEachField(tree, mark);
    }
    if (!input_) return;
    Input& in = *input_;
    if (in.controlFocus && !focus_ && !keyFocus_)
        if (View* v = viewAt(tree, *in.controlFocus)) v->hasKeyboardFocus = true;
    if (in.pressed)
        if (View* v = viewAt(tree, *in.pressed)) v->isPressed = true;
    if (in.menu) {
        View* owner = viewAt(tree, in.menu->owner);
        if (!owner) {
            in.menu.reset();  // what opened it is gone
            return;
        }
        owner->popovers.push_back(Popover{in.menuView(), [this, alive = std::weak_ptr<bool>(alive_)] {
                                              auto still = alive.lock();
                                              if (still && *still && input_) input_->closeMenu(*this);
                                          }});
    }
}

void ViewHost::redecorate() {
    if (updating_) return;  // the rebuild under way decorates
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
        const double offset = std::clamp(n.scrollOffset - delta, 0.0, n.scrollRange);
        if (offset == n.scrollOffset) continue;  // at its end: the one around it scrolls
        in.setScroll(*this, n, offset);
        return true;
    }
    return false;
}

bool ViewHost::handleKey(const KeyEvent& event, std::optional<Size> content) {
    Input& in = input();
    if (content) in.layoutFor(*this, *content);
    return in.key(*this, event);
}

std::optional<std::string> ViewHost::toolTipAt(Point location, Size content) {
    Input& in = input();
    if (in.tracking || in.menu) return std::nullopt;
    const auto chain = nodesAt(in.layoutFor(*this, content), location);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at)
        if ((*at)->view && !(*at)->view->helpText.empty()) return (*at)->view->helpText;
    return std::nullopt;
}

std::vector<AccessibilityElement> ViewHost::accessibilityElements(Size content) {
    Input& in = input();
    const LayoutNode& top = in.layoutFor(*this, content);
    const auto all = pathsOf(root_);
    Input::AXBuilder builder{*in.metrics, all, in.focusedPath(*this), {}};
    builder.visit(top, 0, nullptr);
    return std::move(builder.out);
}

bool ViewHost::accessibilityPress(const std::string& id) {
    Input& in = input();
    const View& tree = root();
    // A segment or radio button: "picker path/=tag".
    if (auto mark = id.rfind("/="); mark != std::string::npos) {
        std::vector<const View*> chain;
        if (!chainAt(tree, "", id.substr(0, mark), chain) || paths::anyDisabled(chain)) return false;
        const View& picker = *chain.back();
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
    if (!chainAt(tree, "", id, chain) || paths::anyDisabled(chain)) return false;
    const View& v = *chain.back();
    if (isMenuItem(v)) return in.chooseMenuItem(*this, menuItemIndex(v));
    // A list's row selects it.
    if (!v.tag.empty())
        for (auto at = chain.rbegin() + 1; at != chain.rend(); ++at)
            if ((*at)->kind == ViewKind::list && (*at)->onSelect) {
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
    case ViewKind::menu: return in.openOwnMenu(*this, v, id);
    case ViewKind::textField:
        in.focusOn(*this, v, id, true);
        return true;
    default:
        if (!v.onTapAction && !v.isFocusable) return false;
        if (v.isFocusable) in.focusOn(*this, v, id, false);
        if (auto tap = v.onTapAction) tap();
        update();
        return true;
    }
}

}  // namespace kelvory::ui
