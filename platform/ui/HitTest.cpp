#include "platform/ui/HitTest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/ui/ControlActions.hpp"

namespace kelvory::ui {
namespace {

// The deepest view at the point that takes clicks (or any view, with `anyView`), topmost first.
const LayoutNode* deepest(const LayoutNode& n, Point p_, std::vector<const LayoutNode*>& chain, const LayoutNode*& list,
                       bool anyView) {
    if (!n.frame.contains(p_) && (n.part != LayoutPart::view || n.view)) return nullptr;
    chain.push_back(&n);
    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
        if (const LayoutNode* found = deepest(*c, p_, chain, list, anyView)) return found;
    if (isViewNode(n) && n.view->kind == ViewKind::list && n.view->onSelect) {
        for (const auto& c : n.children)
            if (isRowOf(n, c) && rowBand(n, c).contains(p_)) {
                list = &n;
                chain.push_back(&c);
                return &c;
            }
    }
    if (isViewNode(n) && (anyView || takesClicks(*n.view))) return &n;
    chain.pop_back();
    return nullptr;
}

}  // namespace

bool isMenuItem(const View& v) { return v.identifier.starts_with(menuItemPrefix); }

int menuItemIndex(const View& v) { return std::atoi(v.identifier.c_str() + menuItemPrefix.size()); }

bool hasGesture(const View& v) { return v.onDragChanged || v.onDragEnded; }

// Whether a click in the view does something of its own (else it goes to the views around it).
bool takesClicks(const View& v) {
    if (isMenuItem(v) || (isControl(v.kind) && v.kind != ViewKind::list)) return true;
    return hasGesture(v) || v.onTapAction || v.isFocusable || !v.contextMenuItems.empty();
}

// Whether Tab stops at the view (full keyboard access, as a keyboard user sets it).
bool takesFocus(const View& v) {
    if (v.kind == ViewKind::list) return static_cast<bool>(v.onSelect);
    if (isControl(v.kind)) return !isMenuItem(v);
    return v.isFocusable;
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

// The views at the point, outermost first, ignoring what takes clicks (for the wheel and tool tips).
std::vector<const LayoutNode*> nodesAt(const LayoutNode& top, Point p) { return hitTest(top, p, true).chain; }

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

Hit hitTest(const LayoutNode& top, Point p_, bool anyView) {
    Hit result;
    // With popovers, a sheet or an alert the layout's top holds the page, then the bubbles, then
    // the sheet and the alert, each over a dimmed window.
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
            result.node = deepest(*panel, p_, result.chain, result.list, anyView);
            result.blocked = !result.node;
            return result;
        }
        for (auto b = bubbles.rbegin(); b != bubbles.rend(); ++b) {
            if (!(*b)->frame.contains(p_)) continue;
            result.inPopover = true;
            result.node = deepest(**b, p_, result.chain, result.list, anyView);
            return result;
        }
        if (!bubbles.empty()) {
            result.outsidePopovers = true;
            return result;
        }
    }
    result.node = deepest(layered ? top.children.front() : top, p_, result.chain, result.list, anyView);
    return result;
}

}  // namespace kelvory::ui
