#include "platform/ui/RetainedDrawing.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "platform/ui/Layout.hpp"
#include "platform/ui/SurfaceRendering.hpp"
#include "platform/ui/TextMetrics.hpp"

namespace kelvory::ui {

namespace {

// More rectangles than this are painted as the one that holds them all.
constexpr std::size_t mostRects = 24;

using Placed = std::unordered_set<const View*>;

// Which of a view's closures are set: a control with an action can look unlike one without.
unsigned closures(const View& v) {
    const bool set[] = {bool(v.action),        bool(v.onToggle),      bool(v.onSelect),      bool(v.onValue),
                        bool(v.onEditingEnd),  bool(v.draw),          bool(v.onDragChanged), bool(v.onDragEnded),
                        bool(v.onKeyPress),    bool(v.onFocusChange), bool(v.onTapAction),   bool(v.onAppearAction),
                        bool(v.onDisappearAction)};
    unsigned bits = 0;
    for (bool b : set) bits = bits << 1 | (b ? 1u : 0u);
    return bits;
}

// Everything of a view but its closures and the views it holds.
auto ownLook(const View& v) {
    return std::tie(v.kind, v.title, v.subtitle, v.footer, v.symbol, v.identifier, v.tag, v.isOn, v.value, v.lower,
                    v.upper, v.step, v.indeterminate, v.text, v.placeholder, v.isSearchField, v.options,
                    v.minimumValueLabel, v.maximumValueLabel, v.pickerStyle, v.toggleStyle, v.buttonRole,
                    v.isDefaultAction, v.buttonStyle, v.controlSize, v.progressStyle, v.listStyle, v.imageSource,
                    v.symbolRendering, v.paletteColors, v.font, v.subtitleFont, v.subtitleColor, v.foreground,
                    v.background, v.backgroundRadius, v.backgroundGradient, v.border, v.tint, v.selectable,
                    v.isHeading, v.lineLimitValue, v.truncation, v.opacityValue, v.spacing, v.hAlignment,
                    v.vAlignment, v.paddingInsets, v.frameSpec, v.fixedSize, v.minLength, v.isDisabled, v.isPressed,
                    v.hasKeyboardFocus, v.editingRange, v.labelHidden, v.helpText, v.accessibilityLabelText,
                    v.accessibilityValueText, v.accessibilityCombined, v.accessibilityHiddenFlag,
                    v.minimumDragDistance, v.dragCoordinateSpace, v.coordinateSpaceName, v.isFocusable, v.focusState,
                    v.scrollAxis, v.scrollAnchor, v.scrolledFromAnchor, v.showsIndicators, v.pinnedMinimumWidth,
                    v.drawingKey);
}

// Whether canvases count as changed: a canvas draws what its closure draws, never the same as far
// as anyone can tell, unless it names what its drawing follows.
enum class Canvases { differ, drawnElsewhere };

bool ownAlike(const View& a, const View& b, Canvases canvases = Canvases::differ) {
    if (canvases == Canvases::differ && (a.draw || b.draw) && !(a.drawingKey && b.drawingKey)) return false;
    return closures(a) == closures(b) && ownLook(a) == ownLook(b) && a.children.size() == b.children.size() &&
           a.footerViews.size() == b.footerViews.size() && a.contextMenuItems.size() == b.contextMenuItems.size() &&
           a.alerts.size() == b.alerts.size() && a.popovers.size() == b.popovers.size() &&
           a.sheets.size() == b.sheets.size();
}

// Calls `each` with every pair of views the two (alike on their own) hold, in order; false as
// soon as a pair or an alert's own text differs or `each` says so.
template <class Each>
bool heldAlike(const View& a, const View& b, Each&& each) {
    auto all = [&](const std::vector<View>& x, const std::vector<View>& y) {
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!each(x[i], y[i])) return false;
        return true;
    };
    if (!all(a.children, b.children) || !all(a.footerViews, b.footerViews) ||
        !all(a.contextMenuItems, b.contextMenuItems))
        return false;
    for (std::size_t i = 0; i < a.alerts.size(); ++i) {
        const Alert &x = a.alerts[i], &y = b.alerts[i];
        if (x.style != y.style || x.title != y.title || x.message != y.message || bool(x.dismiss) != bool(y.dismiss) ||
            !all(x.fields, y.fields) || !all(x.buttons, y.buttons))
            return false;
    }
    for (std::size_t i = 0; i < a.popovers.size(); ++i)
        if (bool(a.popovers[i].dismiss) != bool(b.popovers[i].dismiss) || !each(a.popovers[i].content, b.popovers[i].content))
            return false;
    for (std::size_t i = 0; i < a.sheets.size(); ++i)
        if (bool(a.sheets[i].dismiss) != bool(b.sheets[i].dismiss) || !each(a.sheets[i].content, b.sheets[i].content))
            return false;
    return true;
}

bool deepAlike(const View& a, const View& b, Canvases canvases = Canvases::differ) {
    return ownAlike(a, b, canvases) &&
           heldAlike(a, b, [canvases](const View& x, const View& y) { return deepAlike(x, y, canvases); });
}

// A view drawn by a node, against the same node's view last time: alike on its own and in what
// it holds, except the views placed by nodes of their own, which are compared there (a canvas
// among the views it holds is drawn by its own node, or not at all).
bool alikeHere(const View& a, const View& b, const Placed& placedBefore, const Placed& placedNow) {
    if (!ownAlike(a, b)) return false;
    return heldAlike(a, b, [&](const View& x, const View& y) {
        const bool before = placedBefore.contains(&x), now = placedNow.contains(&y);
        if (before && now) return true;
        return before == now && deepAlike(x, y, Canvases::drawnElsewhere);
    });
}

// A closure stays set (a control looks the same) but lets go of what it captured: the kept
// tree is only compared with, never run.
void strip(View& v) {
    if (v.action) v.action = [] {};
    if (v.onToggle) v.onToggle = [](bool) {};
    if (v.onSelect) v.onSelect = [](const std::string&) {};
    if (v.onValue) v.onValue = [](double) {};
    if (v.onEditingEnd) v.onEditingEnd = [](double) {};
    if (v.draw) v.draw = [](Canvas&) {};
    if (v.onDragChanged) v.onDragChanged = [](Point) {};
    if (v.onDragEnded) v.onDragEnded = [](Point) {};
    if (v.onKeyPress) v.onKeyPress = [](const std::string&) { return false; };
    if (v.onFocusChange) v.onFocusChange = [](bool) {};
    if (v.onTapAction) v.onTapAction = [] {};
    if (v.onAppearAction) v.onAppearAction = [] {};
    if (v.onDisappearAction) v.onDisappearAction = [] {};
    for (auto* views : {&v.children, &v.footerViews, &v.contextMenuItems})
        for (View& child : *views) strip(child);
    for (Alert& alert : v.alerts) {
        if (alert.dismiss) alert.dismiss = [] {};
        for (View& field : alert.fields) strip(field);
        for (View& button : alert.buttons) strip(button);
    }
    for (Popover& popover : v.popovers) {
        if (popover.dismiss) popover.dismiss = [] {};
        strip(popover.content);
    }
    for (Sheet& sheet : v.sheets) {
        if (sheet.dismiss) sheet.dismiss = [] {};
        strip(sheet.content);
    }
}

void collectPlaced(const LayoutNode& node, Placed& placed) {
    if (node.view) placed.insert(node.view);
    for (const auto& child : node.children) collectPlaced(child, placed);
}

// Where a node paints: its frame and, when it has one, its content rectangle (a popover's: the
// bounds its arrow points at).
Rect extent(const LayoutNode& node) {
    const bool content = node.content.width > 0 || node.content.height > 0;
    return content ? node.frame.united(node.content) : node.frame;
}

// Where a node and everything under it paints.
Rect reach(const LayoutNode& node) {
    Rect r = extent(node);
    for (const auto& child : node.children) r = r.united(reach(child));
    return r;
}

// A scroll view that shows its knob, which follows where its content lies.
bool showsKnob(const LayoutNode& node) {
    return node.part == LayoutPart::view && node.view && node.view->kind == ViewKind::scrollView &&
           node.view->showsIndicators;
}

bool nodeAlike(const LayoutNode& a, const LayoutNode& b, const Placed& placedBefore, const Placed& placedNow) {
    if (a.frame != b.frame || a.content != b.content || a.text != b.text || !(a.font == b.font) ||
        !(a.environment == b.environment) || a.scrollOffset != b.scrollOffset || a.scrollRange != b.scrollRange)
        return false;
    if (!a.view) return true;
    if (a.part != LayoutPart::view) {
        // A decoration (a form row, its label) draws its own text and frame, and of its view only
        // the label's symbol and the second line's colour: the view's other changes are its own node's.
        const View &x = *a.view, &y = *b.view;
        return x.kind == y.kind && x.symbol == y.symbol && x.symbolRendering == y.symbolRendering &&
               x.paletteColors == y.paletteColors && x.subtitleColor == y.subtitleColor && x.tint == y.tint &&
               x.foreground == y.foreground;
    }
    return alikeHere(*a.view, *b.view, placedBefore, placedNow);
}

// The rectangles (content points) where the placed trees differ, node by node.
void differences(const LayoutNode& a, const LayoutNode& b, const Placed& placedBefore, const Placed& placedNow,
                 std::vector<Rect>& out) {
    if (a.part != b.part || a.children.size() != b.children.size() || bool(a.view) != bool(b.view)) {
        out.push_back(reach(a).united(reach(b)));
        return;
    }
    bool moved = !nodeAlike(a, b, placedBefore, placedNow);
    if (!moved && showsKnob(b))
        for (std::size_t i = 0; i < a.children.size() && !moved; ++i) moved = a.children[i].frame != b.children[i].frame;
    if (moved) {
        out.push_back(extent(a));
        out.push_back(extent(b));
    }
    for (std::size_t i = 0; i < a.children.size(); ++i)
        differences(a.children[i], b.children[i], placedBefore, placedNow, out);
}

}  // namespace

struct RetainedDrawing::Frame {
    View tree;  // hollowed once drawn: compared with, never run
    LayoutNode layout;
    RenderOptions options;
    Placed placed;
};

RetainedDrawing::RetainedDrawing() = default;
RetainedDrawing::~RetainedDrawing() = default;

void RetainedDrawing::forget() { last_.reset(); }

std::expected<std::vector<Rect>, std::string> RetainedDrawing::draw(
    cairo_surface_t* target, const View& root, const RenderOptions& options,
    const std::function<void(const std::vector<Rect>&)>& beforePainting) {
    const bool fresh = !last_ || !(last_->options == options);
    if (!fresh && deepAlike(last_->tree, root)) {
        ++stats_.unchanged;
        return std::vector<Rect>{};
    }
    auto next = std::make_unique<Frame>();
    next->tree = root;
    next->options = options;
    if (!metrics_) metrics_ = makePangoTextMetrics();
    next->layout = layoutTree(next->tree, options.size, *metrics_);
    ++stats_.layouts;
    collectPlaced(next->layout, next->placed);

    const double top = options.windowTitle ? titleBarHeight : 0;
    const Rect window{0, 0, options.size.width, options.size.height + top};
    std::vector<Rect> rects;
    if (fresh) {
        rects.push_back(window);
    } else {
        std::vector<Rect> changed;
        differences(last_->layout, next->layout, last_->placed, next->placed, changed);
        for (const Rect& r : changed) {
            Rect shown = Rect{r.x, r.y + top, r.width, r.height}.outset(paintReach);
            const double x0 = std::max(shown.x, 0.0), y0 = std::max(shown.y, top);
            const double x1 = std::min(shown.maxX(), window.maxX()), y1 = std::min(shown.maxY(), window.maxY());
            if (x1 > x0 && y1 > y0) rects.push_back({x0, y0, x1 - x0, y1 - y0});
        }
        if (rects.size() > mostRects) {
            Rect all = rects.front();
            for (const Rect& r : rects) all = all.united(r);
            rects = {all};
        }
    }
    if (!rects.empty()) {
        if (beforePainting) beforePainting(rects);
        auto painted = renderPlaced(target, next->layout, options, fresh ? nullptr : &rects);
        if (!painted) {
            last_.reset();
            return std::unexpected(painted.error());
        }
        ++stats_.paints;
    } else {
        ++stats_.unchanged;
    }
    strip(next->tree);
    last_ = std::move(next);
    return rects;
}

}  // namespace kelvory::ui
