/*
 * Turns a view tree and a window size into a tree of rectangles. Sizes go up and rectangles go
 * down: measure answers how large a view is for an offered width, its container decides on a
 * rectangle, and place records it and does the same for the children. Both passes derive the
 * environment through inherit, so a view is measured and placed with the same font and control
 * size. Nodes keep plain pointers into the view tree, which has to outlive them unchanged.
 * layoutTree places the page first, because popovers are anchored to frames found in it, then
 * stacks bubbles, sheet and alert above it.
 */
#include "platform/ui/Layout.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory::ui {
namespace {

// Used where a stack's spacing is negative, and as the gap between a control and the label on its
// left. controlBox in HitTest.cpp adds the same 8 to the label's width, so the two have to change
// together.
constexpr double defaultHSpacing = 8;
constexpr double defaultVSpacing = 6;

// What a view names replaces the parent's value, but disabled and labelsHidden only add up: a
// child can't switch back on what a container switched off. Applying it twice for the same view
// gives the same result, which placeRow and bareControl rely on when they pass an inherited
// environment on to measure.
Environment inherit(const Environment& parent, const View& v) {
    Environment e = parent;
    if (v.font) e.font = *v.font;
    if (v.foreground) e.foreground = v.foreground;
    if (v.controlSize) e.controlSize = *v.controlSize;
    e.disabled = e.disabled || v.isDisabled;
    e.labelsHidden = e.labelsHidden || v.labelHidden;
    // A limit of zero or less means the view names none, so the parent's limit stays in force.
    if (v.lineLimitValue > 0) e.lineLimit = v.lineLimitValue;
    if (v.truncation) e.truncation = *v.truncation;
    return e;
}

// Children with transparent groups opened up and empty ones dropped.
void flattenInto(const std::vector<View>& children, std::vector<const View*>& out) {
    for (const auto& c : children) {
        // A group with padding, a border, a background, a size or a combined accessibility element
        // needs a rectangle of its own, so it stays in the list and is laid out like a vertical
        // stack.
        bool plain = !c.accessibilityCombined && !c.background && !c.border && c.paddingInsets == EdgeInsets{} &&
                     !c.frameSpec.width && !c.frameSpec.height && !c.frameSpec.minWidth && !c.frameSpec.maxWidth &&
                     !c.frameSpec.minHeight && !c.frameSpec.maxHeight;
        if (c.kind == ViewKind::group && plain) {
            flattenInto(c.children, out);
        } else {
            out.push_back(&c);
        }
    }
}

// The views in order, as pointers into `children`, so that vector must not change while they are
// in use. For a, group(b, group()), c the result is a, b, c, and the outer stack's spacing then
// applies between a and b as well.
std::vector<const View*> flat(const std::vector<View>& children) {
    std::vector<const View*> out;
    flattenInto(children, out);
    return out;
}

double controlHeight(const Environment& e) {
    switch (e.controlSize) {
    case ControlSize::mini: return 15;
    case ControlSize::small: return 18;
    case ControlSize::regular: return 22;
    case ControlSize::large: return 28;
    }
    return 22;
}

// Regular and large controls share the last size.
Size switchSize(const Environment& e) {
    switch (e.controlSize) {
    case ControlSize::mini: return {22, 13};
    case ControlSize::small: return {26, 15};
    default: return {32, 18};
    }
}

// Tells placeRow which views split a form row into a label on the left and the control on the
// right. A view of another kind, or a progress view without a title, takes the row whole.
bool isLabelledControl(const View& v) {
    switch (v.kind) {
    case ViewKind::toggle:
    case ViewKind::slider:
    case ViewKind::stepper:
    case ViewKind::textField:
    case ViewKind::timePicker:
    case ViewKind::labeledContent:
        return true;
    case ViewKind::picker:
        return true;
    case ViewKind::progress:
        return !v.title.empty();
    default:
        return false;
    }
}

// Measures and places views. The methods are const and keep no results, so a view may be measured
// many times in one layout; a change to a measuring case usually needs the same change in the
// matching placing case, or content no longer fits the rectangle it asked for.
class Layouter {
public:
    explicit Layouter(const TextMetrics& metrics) : m_(metrics) {}

    // Whether a view takes the full width it is offered instead of its own. A fixed width rules
    // that out before anything else, then an infinite maximum width grants it, and only then does
    // the kind decide.
    bool flexW(const View& v) const {
        if (v.frameSpec.width) return false;
        if (v.frameSpec.maxWidth && std::isinf(*v.frameSpec.maxWidth)) return true;
        switch (v.kind) {
        case ViewKind::spacer:
        case ViewKind::slider:
        case ViewKind::textField:
        case ViewKind::form:
        case ViewKind::list:
        case ViewKind::splitView:
        case ViewKind::divider:
            return true;
        case ViewKind::progress:
            return v.progressStyle == ProgressStyle::linear;
        case ViewKind::canvas:
            return true;
        case ViewKind::scrollView:
            // Along its axis it takes what it is offered; across it, what the content needs.
            return v.scrollAxis == Axis::horizontal || (!v.children.empty() && flexW(v.children.front()));
        case ViewKind::hstack:
        case ViewKind::vstack:
        case ViewKind::zstack:
        case ViewKind::group:
        case ViewKind::section:
            if (v.fixedSize) return false;
            // A spacer widens an hstack only; in a vstack it stretches downward, so a vstack of a
            // text and a spacer keeps the text's width. One flexible child is enough to make the
            // stack flexible.
            for (const View* c : flat(v.children))
                if (c->kind != ViewKind::spacer || v.kind == ViewKind::hstack)
                    if (flexW(*c)) return true;
            return false;
        default:
            return false;
        }
    }

    // The counterpart of flexW for height. A spacer is left out here, so a stack whose only
    // stretch is a spacer keeps its measured height inside another stack; placeVStack tests for
    // spacers itself beside this call.
    bool flexH(const View& v) const {
        if (v.frameSpec.height) return false;
        if (v.frameSpec.maxHeight && std::isinf(*v.frameSpec.maxHeight)) return true;
        switch (v.kind) {
        case ViewKind::form:
        case ViewKind::list:
        case ViewKind::splitView:
            return true;
        case ViewKind::canvas:
            return false;
        case ViewKind::scrollView:
            return v.scrollAxis == Axis::vertical;
        case ViewKind::vstack:
        case ViewKind::zstack:
        case ViewKind::hstack:
            for (const View* c : flat(v.children))
                if (c->kind != ViewKind::spacer && flexH(*c)) return true;
            return false;
        default:
            return false;
        }
    }

    // The size a view takes when offered `width` points (infinity: its ideal width).
    Size measure(const View& v, const Environment& parent, double width) const {
        // Padding lies outside the frame's width and height: it is taken off the offer first and
        // added back at the end. With a fixed width of 100 and 10 points of padding on either side
        // the view measures 120.
        Environment e = inherit(parent, v);
        const EdgeInsets& p = v.paddingInsets;
        double avail = width - p.leading - p.trailing;
        const FrameSpec& f = v.frameSpec;
        // A fixed width replaces the offer, even a smaller one, so text inside wraps at the width
        // the view will really have.
        if (f.width) avail = *f.width;
        if (f.maxWidth && !std::isinf(*f.maxWidth)) avail = std::min(avail, *f.maxWidth);
        // An offer smaller than the padding would turn negative here.
        avail = std::max(0.0, avail);
        Size s = intrinsic(v, e, avail);
        if (f.width) {
            s.width = *f.width;
        } else {
            // Only a finite offer can be filled. Under an infinite one the view answers with its
            // ideal width, so the result stays usable in sums.
            if (f.maxWidth && std::isinf(*f.maxWidth) && std::isfinite(avail)) s.width = std::max(s.width, avail);
            // The minimum comes before the maximum, so the maximum wins when they conflict: 200 at
            // least and 150 at most gives 150. Heights below follow the same order.
            if (f.minWidth) s.width = std::max(s.width, *f.minWidth);
            if (f.maxWidth) s.width = std::min(s.width, *f.maxWidth);
        }
        if (f.height) {
            s.height = *f.height;
        } else {
            if (f.minHeight) s.height = std::max(s.height, *f.minHeight);
            // An infinite maximum height adds nothing to the measured size; flexH reports it, and
            // the container then hands out the room.
            if (f.maxHeight && !std::isinf(*f.maxHeight)) s.height = std::min(s.height, *f.maxHeight);
        }
        return {s.width + p.leading + p.trailing, s.height + p.top + p.bottom};
    }

    // The caller has already settled the size, so the frame is taken as given, padding included.
    // `parent` is the container's environment, not the view's own, since it is inherited here.
    // Children are appended in drawing order, and deepest in HitTest.cpp walks them backwards to
    // find the topmost first.
    LayoutNode place(const View& v, const Environment& parent, Rect r) const {
        Environment e = inherit(parent, v);
        LayoutNode node;
        node.view = &v;
        node.frame = r;
        node.environment = e;
        const EdgeInsets& p = v.paddingInsets;
        Rect inner{r.x + p.leading, r.y + p.top, std::max(0.0, r.width - p.leading - p.trailing),
                   std::max(0.0, r.height - p.top - p.bottom)};
        // A frame wider than the content aligns the content inside it.
        switch (v.kind) {
        case ViewKind::hstack: placeHStack(v, e, inner, node); break;
        case ViewKind::vstack:
        case ViewKind::section:
        // Outside forms and lists a section is laid out as a plain vertical stack; placeForm and
        // placeList are what give its title a node.
        case ViewKind::group: placeVStack(v, e, inner, node); break;
        case ViewKind::zstack:
            for (const View* c : flat(v.children)) {
                Size s = measure(*c, e, inner.width);
                // A flexible layer fills the stack, and any other keeps its measured size, cut to
                // the stack's. Layers don't affect one another, and a later one lies over an
                // earlier one.
                double w = flexW(*c) ? inner.width : std::min(s.width, inner.width);
                double h = flexH(*c) ? inner.height : std::min(s.height, inner.height);
                // Layers sit where the stack's alignment puts them: centred unless it says otherwise.
                double x = v.hAlignment == HAlignment::leading    ? inner.x
                           : v.hAlignment == HAlignment::trailing ? inner.maxX() - w
                                                                  : inner.midX() - w / 2;
                double y = v.vAlignment == VAlignment::top      ? inner.y
                           : v.vAlignment == VAlignment::bottom ? inner.maxY() - h
                                                                : inner.midY() - h / 2;
                node.children.push_back(place(*c, e, {x, y, w, h}));
            }
            break;
        case ViewKind::form: {
            // A form scrolls like the scroll view it sits in on a Mac: from its top, as far as its content goes.
            double offset = 0;
            // A trial run into a scratch node finds the content's length, because the offset has
            // to be clamped before the real rows are placed. With 900 points of content in 700 the
            // range is 200, so a request for 300, or for infinity, scrolls by 200. A NaN fails
            // both tests and leaves the form at its top.
            if (v.scrolledFromAnchor > 0 || std::isinf(v.scrolledFromAnchor)) {
                LayoutNode scratch;
                double length = placeForm(v, e, {inner.x, 0, inner.width, 0}, scratch);
                node.scrollRange = std::max(0.0, length - inner.height);
                offset = std::clamp(v.scrolledFromAnchor, 0.0, node.scrollRange);
            }
            node.scrollOffset = offset;
            double length = placeForm(v, e, inner, node, offset);
            // Set again for the case without scrolling, where the trial run was skipped. The
            // length doesn't depend on the offset, so both runs agree.
            node.scrollRange = std::max(0.0, length - inner.height);
            break;
        }
        case ViewKind::list: placeList(v, e, inner, node); break;
        case ViewKind::splitView: placeSplit(v, e, inner, node); break;
        case ViewKind::scrollView: placeScroll(v, e, inner, node); break;
        case ViewKind::labeledContent: {
            // Outside a form: label, then the content.
            Size label = m_.measure(v.title, e.font);
            if (!v.children.empty()) {
                // The label gets no node of its own here; the content just starts after the room
                // it needs, or at the left edge when labels are hidden.
                double x = inner.x + (e.labelsHidden ? 0 : label.width + defaultHSpacing);
                Size s = measure(v.children.front(), e, inner.maxX() - x);
                node.children.push_back(place(v.children.front(), e, {x, inner.midY() - s.height / 2, std::min(s.width, inner.maxX() - x), s.height}));
            }
            break;
        }
        default:
            break;
        }
        // The area inside the padding. controlBox and scrollerStrip in HitTest.cpp work from it
        // and fall back to the frame when it has neither width nor height.
        node.content = inner;
        return node;
    }

    // Below the bounds it points at, or above them where there is no room below; kept inside the
    // window sideways.
    LayoutNode placePopover(const Popover& p, Rect anchor, Rect window) const {
        // A popover starts from a default environment, so the font or the disabled state around
        // its holder doesn't reach its content. Sheets and alerts do the same.
        Environment e;
        Size s = measure(p.content, e, INFINITY);
        s = {std::min(s.width, window.width - 2 * popover::margin), s.height};
        // std::clamp needs a lower bound that isn't above the upper one; the inner max guarantees
        // it, even if rounding pushes the right-hand bound slightly left.
        double x = std::clamp(anchor.midX() - s.width / 2, window.x + popover::margin,
                              std::max(window.x + popover::margin, window.maxX() - popover::margin - s.width));
        double y = anchor.maxY() + popover::arrow;
        // The bubble moves above only if it overflows below and fits above. When it fits in
        // neither place it stays below and runs past the window's bottom.
        if (y + s.height > window.maxY() && anchor.y - popover::arrow - s.height >= window.y)
            y = anchor.y - popover::arrow - s.height;
        LayoutNode bubble;
        bubble.part = LayoutPart::popover;
        bubble.frame = {x, y, s.width, s.height};
        // For a bubble, content holds the bounds it points at rather than an inner area, so a
        // reader of this field has to look at the part first.
        bubble.content = anchor;
        bubble.children.push_back(place(p.content, e, bubble.frame));
        return bubble;
    }

    // Centred under the window's top edge, as tall as its content up to the window's bottom
    // margin; the window behind it dimmed.
    LayoutNode placeSheet(const Sheet& sh, Rect window) const {
        LayoutNode dim;
        // Sheets use the same dimming part as alerts. hitTest in HitTest.cpp looks for this part
        // and takes its first child as the panel, so a click beside either one is blocked in the
        // same way.
        dim.part = LayoutPart::alertDimming;
        dim.frame = window;
        Environment e;
        const double width = std::max(0.0, std::min(sheet::width, window.width - 2 * sheet::margin));
        const double inner = std::max(0.0, width - 2 * sheet::padding);
        const Size s = measure(sh.content, e, inner);
        // Content taller than the room gets the smaller height when it is placed; a form there
        // then scrolls the rest.
        const double height = std::min(s.height + 2 * sheet::padding, std::max(0.0, window.height - sheet::margin));
        LayoutNode panel;
        panel.part = LayoutPart::sheetPanel;
        panel.frame = {window.midX() - width / 2, window.y, width, height};
        panel.children.push_back(place(sh.content, e, {panel.frame.x + sheet::padding, panel.frame.y + sheet::padding, inner,
                                                       std::max(0.0, height - 2 * sheet::padding)}));
        dim.children.push_back(std::move(panel));
        return dim;
    }

    // The panel's height is added up before anything is placed, because centring needs it. The
    // walk of y further down has to spend exactly the same amounts.
    LayoutNode placeAlert(const Alert& a, Rect window) const {
        LayoutNode dim;
        dim.part = LayoutPart::alertDimming;
        dim.frame = window;
        const double width = 260, pad = 20, innerW = width - 2 * pad;
        Font titleFont = Font::body().bold(), messageFont = Font::system(11);
        Size t = m_.measure(a.title, titleFont, innerW);
        Size msg = a.message.empty() ? Size{} : m_.measure(a.message, messageFont, innerW);
        Environment e;
        // From the top: padding, 40 and 10 points above the title, the title, the message with a
        // gap of 6 if there is one, and 16 before the fields and buttons.
        double height = pad + 40 + 10 + t.height + (a.message.empty() ? 0 : 6 + msg.height) + 16;
        // The gap of 8 after the last field or button gives way to the bottom padding. With a
        // title 16 high, no message, no fields and two buttons: 102 down to the first button, then
        // 64 + 20 - 8, makes 178.
        height += a.fields.size() * (22 + 8) + a.buttons.size() * (24 + 8) + pad - 8;
        // Centred, but at least 10 points below the window's top edge, so an alert too tall for
        // the window loses its bottom rather than its title.
        Rect panel{window.midX() - width / 2, std::max(window.y + 10, window.midY() - height / 2), width, height};
        LayoutNode box;
        box.part = LayoutPart::alertPanel;
        box.frame = panel;
        double y = panel.y + pad + 40 + 10;
        // The title and message nodes have no view, so hit testing passes over them and a click on
        // them counts as blocked.
        LayoutNode title{LayoutPart::alertTitle, nullptr, {panel.x + pad, y, innerW, t.height}, e, a.title, titleFont, {}};
        box.children.push_back(title);
        y += t.height;
        if (!a.message.empty()) {
            y += 6;
            box.children.push_back({LayoutPart::alertMessage, nullptr, {panel.x + pad, y, innerW, msg.height}, e, a.message, messageFont, {}});
            y += msg.height;
        }
        y += 16;
        for (const auto& f : a.fields) {
            // Fields and buttons are placed as ordinary views and can therefore be hit. Their
            // heights are fixed, not measured; 22 and 24 plus the gap of 8 are what the panel's
            // height counted.
            box.children.push_back(place(f, e, {panel.x + pad, y, innerW, 22}));
            y += 30;
        }
        for (const auto& b : a.buttons) {
            box.children.push_back(place(b, e, {panel.x + pad, y, innerW, 24}));
            y += 32;
        }
        dim.children.push_back(std::move(box));
        return dim;
    }

private:
    // The size without padding and frame limits, which measure adds around it. `e` is already the
    // view's own environment. `avail` may be infinite, so a view that fills its offer needs a
    // finite fallback, such as the canvas's 100.
    Size intrinsic(const View& v, const Environment& e, double avail) const {
        double fs = e.font.pointSize();
        switch (v.kind) {
        case ViewKind::text: {
            Size wrapped = m_.measure(v.title, e.font, avail);
            if (e.lineLimit <= 0) return wrapped;
            // Cut to its lines: no wider than offered, no taller than its lines.
            const double line = m_.measure("X", e.font).height;
            return {std::min(wrapped.width, std::isfinite(avail) ? avail : wrapped.width),
                    std::min(wrapped.height, line * e.lineLimit)};
        }
        case ViewKind::label: {
            // The icon grows with the font: at 13 points it is 18 wide, from 17.55 rounded up. The
            // text is offered at least 1 point, so an offer narrower than the icon doesn't become
            // a zero or negative wrapping width.
            double icon = std::ceil(fs * 1.35);
            Size t = m_.measure(v.title, e.font, std::max(1.0, avail - icon - 6));
            return {icon + 6 + t.width, std::max(t.height, icon)};
        }
        case ViewKind::image:
            if (v.imageSource == ImageSource::appIcon) return {16, 16};
            return {std::ceil(fs * 1.25), std::ceil(fs * 1.25)};
        case ViewKind::toggle: {
            Size bare = bareControl(v, e, avail);
            if (e.labelsHidden || v.toggleStyle == ToggleStyle::checkbox || v.toggleStyle == ToggleStyle::disclosure) return bare;
            Size t = m_.measure(v.title, e.font);
            return {t.width + defaultHSpacing + bare.width, std::max(t.height, bare.height)};
        }
        case ViewKind::picker:
        case ViewKind::stepper:
        case ViewKind::textField:
        case ViewKind::timePicker:
        case ViewKind::slider: {
            // The title sits on the left, on one line and in the view's own font. controlBox in
            // HitTest.cpp takes the same width plus 8 off again to find the control, for all of
            // these kinds but the stepper and the time picker.
            Size bare = bareControl(v, e, avail);
            if (e.labelsHidden || v.title.empty()) return bare;
            Size t = m_.measure(v.title, e.font);
            return {t.width + defaultHSpacing + bare.width, std::max(t.height, bare.height)};
        }
        case ViewKind::button:
        case ViewKind::menu: return bareControl(v, e, avail);
        case ViewKind::progress: {
            Size bare = bareControl(v, e, avail);
            if (v.title.empty()) return bare;
            Size t = m_.measure(v.title, e.font);
            // The title stands above the bar, so the heights add up and the wider of the two sets
            // the width.
            return {std::max(t.width, bare.width), t.height + 4 + bare.height};
        }
        case ViewKind::spacer: return {v.minLength, v.minLength};
        case ViewKind::divider: return {1, 1};
        case ViewKind::canvas: return {std::isfinite(avail) ? avail : 100, 60};
        case ViewKind::labeledContent: {
            Size label = m_.measure(v.title, e.font);
            // The content is offered what the label and the gap leave, which may be negative;
            // measure raises that to zero.
            Size c = v.children.empty() ? Size{} : measure(v.children.front(), e, avail - label.width - defaultHSpacing);
            return {label.width + defaultHSpacing + c.width, std::max(label.height, c.height)};
        }
        case ViewKind::hstack: return measureHStack(v, e, avail);
        case ViewKind::vstack:
        case ViewKind::section:
        case ViewKind::group: {
            double spacing = v.spacing >= 0 ? v.spacing : defaultVSpacing;
            double w = 0, h = 0;
            auto kids = flat(v.children);
            // Every child is offered the full width, and there is one gap fewer than children:
            // heights of 16, 22 and 16 with spacing 6 give 66.
            for (std::size_t i = 0; i < kids.size(); ++i) {
                Size s = measure(*kids[i], e, avail);
                // A divider stretches to the stack's width when it is placed, so its measured
                // width says nothing about how wide the stack has to be.
                if (kids[i]->kind == ViewKind::divider) s.width = 0;
                w = std::max(w, s.width);
                h += s.height + (i ? spacing : 0);
            }
            if (flexW(v) && std::isfinite(avail)) w = std::max(w, avail);
            return {w, h};
        }
        case ViewKind::zstack: {
            Size out;
            for (const View* c : flat(v.children)) {
                Size s = measure(*c, e, avail);
                out = {std::max(out.width, s.width), std::max(out.height, s.height)};
            }
            return out;
        }
        case ViewKind::form: {
            LayoutNode scratch;
            // The real placing code runs into a node that is thrown away, so measured and placed
            // heights can't drift apart. The zero height does no harm, since placeForm uses it
            // just for the backdrop. The list below works the same way.
            double h = placeForm(v, e, {0, 0, std::isfinite(avail) ? avail : 500, 0}, scratch);
            return {std::isfinite(avail) ? avail : 500, h};
        }
        case ViewKind::list: {
            LayoutNode scratch;
            double h = placeList(v, e, {0, 0, std::isfinite(avail) ? avail : 200, 0}, scratch);
            return {std::isfinite(avail) ? avail : 200, h};
        }
        case ViewKind::splitView: return {std::isfinite(avail) ? avail : 700, 448};
        case ViewKind::scrollView: {
            if (v.children.empty()) return {};
            // A vertical scroll view reports its content's whole height; the difference from the
            // height it is later given becomes its scroll range.
            if (v.scrollAxis == Axis::vertical) return measure(v.children.front(), e, avail);
            // Along a horizontal axis the content gets its ideal width, while the view itself
            // claims no more than the offer.
            Size content = measure(v.children.front(), e, INFINITY);
            return {std::isfinite(avail) ? avail : content.width, content.height};
        }
        }
        return {};
    }

public:
    // A control without its label.
    Size bareControl(const View& v, const Environment& e, double avail) const {
        // Expects the view's own environment, already inherited. intrinsic adds the label to this
        // size, whereas placeRow uses it directly because a form row draws the label itself.
        double ch = controlHeight(e);
        Font cf = controlFont(e);
        switch (v.kind) {
        case ViewKind::toggle:
            // A checkbox's title belongs to the control, so intrinsic returns this size as it is.
            // A title of 50 by 16 gives 14 + 6 + 50 = 70 by 16; without one the box alone is left.
            if (v.toggleStyle == ToggleStyle::checkbox) {
                Size t = e.labelsHidden ? Size{} : m_.measure(v.title, cf);
                return {14 + (t.width > 0 ? 6 + t.width : 0), std::max(14.0, t.height)};
            }
            if (v.toggleStyle == ToggleStyle::disclosure) {
                // The triangle, then its label in the surrounding text's font.
                Size t = e.labelsHidden ? Size{} : m_.measure(v.title, e.font);
                return {13 + (t.width > 0 ? 6 + t.width : 0), std::max(16.0, t.height)};
            }
            if (v.toggleStyle == ToggleStyle::button) return {m_.measure(v.title, cf).width + 22, ch};
            return switchSize(e);
        case ViewKind::picker:
            switch (v.pickerStyle) {
            case PickerStyle::segmented: {
                double w = 0;
                // Titles of 30 and 50 give segments of 52 and 72, 124 in all. optionAt and
                // optionFrames in HitTest.cpp repeat the 22 points per segment and scale the sum
                // to the final box, so clicks land on the right segment only while the sums match.
                for (const auto& o : v.options) w += m_.measure(o.title, cf).width + 22;
                return {std::max(w, 40.0), ch};
            }
            case PickerStyle::radio:
            case PickerStyle::inlineList: {
                double w = 0;
                for (const auto& o : v.options) w = std::max(w, m_.measure(o.title, cf).width + 22);
                // Rows are 20 apart, and the last goes without the 2 points below it: three
                // options take 58. This 20 has to equal radioRowHeight in HitTest.hpp. An empty
                // picker still gets one row's height.
                return {w, std::max(1.0, double(v.options.size())) * 20 - 2};
            }
            case PickerStyle::menu: {
                double w = 0;
                // The widest option sets the width, so the control doesn't change size with the
                // selection. Without options the view's text is measured instead.
                for (const auto& o : v.options) w = std::max(w, m_.measure(o.title, cf).width);
                if (v.options.empty()) w = m_.measure(v.text, cf).width;
                return {w + 38, ch};
            }
            }
            return {100, ch};
        case ViewKind::slider: {
            double w = 180;
            // The end labels widen the control by their text and 6 points each, in the same size
            // 11 font; sliderTrack in HitTest.cpp takes these amounts off again to find the track.
            if (!v.minimumValueLabel.empty()) w += m_.measure(v.minimumValueLabel, Font::system(11)).width + 6;
            if (!v.maximumValueLabel.empty()) w += m_.measure(v.maximumValueLabel, Font::system(11)).width + 6;
            // It shrinks with the offer, though not below 80, and doesn't grow past its ideal
            // width here: without end labels an offer of 50 gives 80, and one of 300 gives 180.
            // Containers that share out spare room make it longer.
            return {std::isfinite(avail) ? std::min(w, std::max(avail, 80.0)) : w, ch};
        }
        case ViewKind::stepper: return {15, ch};
        // An offer of 120 gives 120, one of 500 gives 200 and one of 30 gives 60.
        case ViewKind::textField: return {std::isfinite(avail) ? std::min(200.0, std::max(avail, 60.0)) : 200, ch};
        // A fixed sample text keeps the width the same whichever time is shown.
        case ViewKind::timePicker: return {m_.measure("00:00", cf).width + 30, ch};
        case ViewKind::button: {
            bool bare = v.buttonStyle == ButtonStyle::plain || v.buttonStyle == ButtonStyle::borderless ||
                        v.buttonStyle == ButtonStyle::link;
            if (v.title.empty() && !v.symbol.empty()) {
                // A button with only a symbol is sized by the surrounding text's font, not by the
                // control font used for titles.
                double s = std::ceil(e.font.pointSize() * 1.25);
                return bare ? Size{s, s} : Size{s + 16, ch};
            }
            Size t = m_.measure(v.title, cf);
            double icon = v.symbol.empty() ? 0 : std::ceil(cf.pointSize() * 1.2) + 4;
            if (bare) return {t.width + icon, std::max(t.height, 16.0)};
            double pad = e.controlSize == ControlSize::regular || e.controlSize == ControlSize::large ? 24 : 16;
            return {t.width + icon + pad, ch};
        }
        case ViewKind::menu: return {m_.measure(v.title, cf).width + 34, ch};
        case ViewKind::progress:
            if (v.progressStyle == ProgressStyle::circular) return e.controlSize == ControlSize::regular ? Size{20, 20} : Size{16, 16};
            return {std::isfinite(avail) ? avail : 160, 6};
        case ViewKind::labeledContent:
            return v.children.empty() ? Size{} : measure(v.children.front(), e, avail);
        default:
            // measure leads back to intrinsic, which calls this method only for kinds that have a
            // case above. A new kind sent here from intrinsic needs its own case, or the two would
            // call each other without end.
            return measure(v, e, avail);
        }
    }

private:
    // Widths of an HStack's children for `width` points.
    std::vector<double> hWidths(const View& v, const Environment& e, const std::vector<const View*>& kids,
                                double width, bool distribute) const {
        // Widths start out ideal and are adjusted once at most: texts shrink if the row is too
        // wide, or flexible children share the spare room if `distribute` is set. An infinite
        // width leaves the ideal ones untouched.
        double spacing = v.spacing >= 0 ? v.spacing : defaultHSpacing;
        std::vector<double> w(kids.size());
        double total = kids.empty() ? 0 : spacing * double(kids.size() - 1);
        double textTotal = 0;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            w[i] = measure(*kids[i], e, kids[i]->kind == ViewKind::spacer ? 0 : INFINITY).width;
            // The cap of 160 keeps a wide flexible child from forcing the texts beside it to wrap:
            // a slider with an ideal width of 180 counts as 160 and grows again if room is left.
            if (flexW(*kids[i]) && kids[i]->kind != ViewKind::spacer && kids[i]->kind != ViewKind::divider) {
                // A flexible control asks for its ideal width and shares what is left.
                w[i] = std::min(w[i], 160.0);
            }
            if (kids[i]->kind == ViewKind::divider) w[i] = 1;
            total += w[i];
            if (wraps(*kids[i])) textTotal += w[i];
        }
        if (!std::isfinite(width)) return w;
        if (total > width && textTotal > 0) {
            // Too wide: texts wrap, each giving up width in proportion to its own.
            double excess = total - width;
            // Texts of 100 and 300 with a gap of 8 need 408. In 308 the excess is 100, so they
            // give up 25 and 75 and end at 75 and 225. The floor of 20 can leave the row too wide,
            // as does a row without anything that wraps; the children then run past its end.
            for (std::size_t i = 0; i < kids.size(); ++i)
                if (wraps(*kids[i])) w[i] = std::max(20.0, w[i] - excess * w[i] / textTotal);
        } else if (distribute && total < width) {
            std::size_t flexible = 0;
            for (const View* k : kids)
                if (flexW(*k)) ++flexible;
            if (flexible) {
                // Spare room is split evenly, whatever the children's own widths: 100 points among
                // two flexible children adds 50 to each.
                double extra = (width - total) / double(flexible);
                for (std::size_t i = 0; i < kids.size(); ++i)
                    if (flexW(*kids[i])) w[i] += extra;
            }
        }
        return w;
    }

    // Whose width may be cut when a row is too wide. A vstack is included since its texts can
    // wrap, but a nested hstack keeps its width.
    static bool wraps(const View& v) {
        return v.kind == ViewKind::text || v.kind == ViewKind::label || v.kind == ViewKind::vstack;
    }

    Size measureHStack(const View& v, const Environment& e, double avail) const {
        auto kids = flat(v.children);
        double spacing = v.spacing >= 0 ? v.spacing : defaultHSpacing;
        // Spare room isn't handed out while measuring; a flexible stack claims the whole offer
        // further down instead.
        auto w = hWidths(v, e, kids, avail, false);
        double total = kids.empty() ? 0 : spacing * double(kids.size() - 1), h = 0;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            total += w[i];
            // Heights are measured at the settled widths, because a text that had to give up width
            // wraps and grows taller. Spacers stretch sideways and add no height.
            if (kids[i]->kind != ViewKind::spacer) h = std::max(h, measure(*kids[i], e, w[i]).height);
        }
        if (flexW(v) && std::isfinite(avail)) total = std::max(total, avail);
        // The stack reports no more than it was offered, even if its children need more.
        if (std::isfinite(avail)) total = std::min(total, std::max(avail, 0.0));
        return {total, h};
    }

    void placeHStack(const View& v, const Environment& e, Rect r, LayoutNode& node) const {
        auto kids = flat(v.children);
        double spacing = v.spacing >= 0 ? v.spacing : defaultHSpacing;
        auto w = hWidths(v, e, kids, r.width, true);
        double x = r.x;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            const View& c = *kids[i];
            // Flexible children and dividers take the row's full height; others are measured at
            // their final width and cut to the row.
            double h = flexH(c) || c.kind == ViewKind::divider ? r.height : std::min(r.height, measure(c, e, w[i]).height);
            double y = v.vAlignment == VAlignment::top      ? r.y
                       : v.vAlignment == VAlignment::bottom ? r.maxY() - h
                                                            : r.y + (r.height - h) / 2;
            // A spacer gets no node but still moves x along, so there is nothing to draw or hit in
            // the gap it makes.
            if (c.kind != ViewKind::spacer) node.children.push_back(place(c, e, {x, y, w[i], h}));
            x += w[i] + spacing;
        }
    }

    void placeVStack(const View& v, const Environment& e, Rect r, LayoutNode& node) const {
        auto kids = flat(v.children);
        double spacing = v.spacing >= 0 ? v.spacing : defaultVSpacing;
        // First the heights that are fixed, then the rest for those that stretch. In 300 points
        // with spacing 6, a text of 16, a spacer without minimum and a button of 22 use 50, and
        // the spacer receives the other 250.
        std::vector<double> h(kids.size());
        double fixed = kids.empty() ? 0 : spacing * double(kids.size() - 1);
        std::size_t flexible = 0;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            if (kids[i]->kind == ViewKind::spacer || flexH(*kids[i])) {
                ++flexible;
                // A flexible child starts from nothing, not from its measured height, so a long
                // list takes what is left instead of pushing its neighbours out. With no room left
                // it stays at zero height.
                h[i] = kids[i]->kind == ViewKind::spacer ? kids[i]->minLength : 0;
            } else {
                h[i] = measure(*kids[i], e, r.width).height;
            }
            fixed += h[i];
        }
        // Nothing shrinks when the fixed heights alone are too much; the children then run past
        // the bottom.
        if (flexible && r.height > fixed) {
            double extra = (r.height - fixed) / double(flexible);
            for (std::size_t i = 0; i < kids.size(); ++i)
                if (kids[i]->kind == ViewKind::spacer || flexH(*kids[i])) h[i] += extra;
        }
        double y = r.y;
        for (std::size_t i = 0; i < kids.size(); ++i) {
            const View& c = *kids[i];
            // Width is settled apart from height: each child is offered the full width on its own.
            double w = flexW(c) ? r.width : std::min(r.width, measure(c, e, r.width).width);
            double x = v.hAlignment == HAlignment::leading    ? r.x
                       : v.hAlignment == HAlignment::trailing ? r.maxX() - w
                                                              : r.x + (r.width - w) / 2;
            if (c.kind != ViewKind::spacer) node.children.push_back(place(c, e, {x, y, w, h[i]}));
            y += h[i] + spacing;
        }
    }

    // Places one form row at `y`; returns its height.
    double placeRow(const View& row, const Environment& parent, double x, double y, double width, LayoutNode& box) const {
        // Coordinates are absolute, and the row's node goes into `box`. `parent` is the section's
        // environment, so calls that place or measure the row itself pass `parent`, while those
        // for its content pass `e`.
        Environment e = inherit(parent, row);
        double innerW = width - 2 * form::rowPaddingX;
        LayoutNode rowNode;
        rowNode.part = LayoutPart::row;
        rowNode.view = &row;
        rowNode.environment = e;
        bool labelled = isLabelledControl(row) && !e.labelsHidden && !row.title.empty();
        if (!labelled) {
            Size s = measure(row, parent, innerW);
            double w = flexW(row) ? innerW : std::min(s.width, innerW);
            double h = std::max(s.height, 22.0);
            rowNode.frame = {x, y, width, h + 2 * form::rowPaddingY};
            // A row's view gets at least 22 points of height and is centred in it: one that is 16
            // high starts 3 points lower.
            rowNode.children.push_back(place(row, parent, {x + form::rowPaddingX, y + form::rowPaddingY + (h - s.height) / 2, w, s.height}));
            box.children.push_back(std::move(rowNode));
            return h + 2 * form::rowPaddingY;
        }
        // Flexible controls take a share of the row; the rest keep their own width.
        const View& control = row.kind == ViewKind::labeledContent && !row.children.empty() ? row.children.front() : row;
        Size cs;
        bool flexible = flexW(control);
        if (flexible) {
            // 45 percent of the row within limits: 180 of 400 points, but 120 of 200 and 280 of
            // 800.
            double w = std::clamp(innerW * 0.45, 120.0, 280.0);
            cs = {w, (row.kind == ViewKind::labeledContent ? measure(control, e, w) : bareControl(row, e, w)).height};
        } else {
            cs = row.kind == ViewKind::labeledContent ? measure(control, e, innerW * 0.6) : bareControl(row, e, innerW * 0.6);
            // A control that isn't flexible gets 60 percent of the row at most, which leaves the
            // label room to wrap.
            cs.width = std::min(cs.width, innerW * 0.6);
        }
        double labelW = std::max(40.0, innerW - cs.width - form::labelControlGap);
        Font titleFont = e.font;
        Font subtitleFont = row.subtitleFont.value_or(Font::system(11));
        Size t = m_.measure(row.title, titleFont, labelW);
        Size sub = row.subtitle.empty() ? Size{} : m_.measure(row.subtitle, subtitleFont, labelW);
        double labelH = t.height + (row.subtitle.empty() ? 0 : 2 + sub.height);
        // The taller of the label block and the control sets the row's height, with 22 as the
        // least. Both are then centred in it.
        double h = std::max({labelH, cs.height, 22.0});
        double rowH = h + 2 * form::rowPaddingY;
        rowNode.frame = {x, y, width, rowH};
        double ly = y + form::rowPaddingY + (h - labelH) / 2;
        // This node points at the same view as the control's node. The part tells them apart: find
        // and isViewNode accept only LayoutPart::view, so the label is never taken for the
        // control.
        rowNode.children.push_back({LayoutPart::rowLabel, &row, {x + form::rowPaddingX, ly, labelW, t.height}, e, row.title, titleFont, {}});
        if (!row.subtitle.empty()) {
            rowNode.children.push_back({LayoutPart::rowSubtitle, &row, {x + form::rowPaddingX, ly + t.height + 2, labelW, sub.height}, e, row.subtitle, subtitleFont, {}});
        }
        Rect controlRect{x + width - form::rowPaddingX - cs.width, y + form::rowPaddingY + (h - cs.height) / 2, cs.width, cs.height};
        if (row.kind == ViewKind::labeledContent) {
            rowNode.children.push_back(place(control, e, controlRect));
        } else {
            // The control without its label: the row drew the label.
            LayoutNode c = place(row, parent, controlRect);
            // Set on the finished node, because place works out the environment itself. controlBox
            // in HitTest.cpp reads it and so doesn't take the label's width off a second time.
            c.environment.labelsHidden = true;
            rowNode.children.push_back(std::move(c));
        }
        box.children.push_back(std::move(rowNode));
        return rowH;
    }

public:
    // Places a form's sections from r's top; returns the height used.
    double placeForm(const View& v, const Environment& e, Rect r, LayoutNode& node, double offset = 0) const {
        // The backdrop goes in first so that it lies under everything else. It stays at r while
        // the rows move with the offset.
        LayoutNode backdrop;
        backdrop.part = LayoutPart::formBackground;
        backdrop.view = &v;
        backdrop.frame = r;
        node.children.push_back(backdrop);
        double x = r.x + form::outerMargin;
        double width = std::max(0.0, r.width - 2 * form::outerMargin);
        double y = r.y + form::outerMargin - offset;
        auto items = flat(v.children);
        // Rows placed straight in a form share one implicit section.
        std::vector<std::vector<const View*>> sections;
        // Runs parallel to `sections`; a null owner marks an implicit section, which has no header
        // or footer.
        std::vector<const View*> owners;
        for (const View* item : items) {
            if (item->kind == ViewKind::section) {
                sections.push_back(flat(item->children));
                owners.push_back(item);
            } else {
                // Loose rows in succession share a section, and a real section between them ends
                // it: a, b, section, c gives three sections, with a and b together in the first.
                if (owners.empty() || owners.back() != nullptr) {
                    sections.emplace_back();
                    owners.push_back(nullptr);
                }
                sections.back().push_back(item);
            }
        }
        for (std::size_t s = 0; s < sections.size(); ++s) {
            const View* owner = owners[s];
            Environment se = owner ? inherit(e, *owner) : e;
            if (owner && !owner->title.empty()) {
                Font hf = Font::body().weighted(FontWeight::semibold);
                Size hs = m_.measure(owner->title, hf, width);
                node.children.push_back({LayoutPart::sectionHeader, owner, {x + 2, y, width - 4, hs.height}, se, owner->title, hf, {}});
                y += hs.height + 7;
                // A caption under the header, in the footer's small secondary type.
                if (!owner->subtitle.empty()) {
                    Font cf = Font::system(11);
                    Size cs = m_.measure(owner->subtitle, cf, width - 4);
                    // Takes back 5 of the 7 points left after the header, so the caption sits 2
                    // below it.
                    y -= 5;
                    node.children.push_back({LayoutPart::sectionFooter, owner, {x + 2, y, width - 4, cs.height}, se, owner->subtitle, cf, {}});
                    y += cs.height + 7;
                }
            }
            LayoutNode box;
            box.part = LayoutPart::sectionBox;
            box.view = owner;
            box.environment = se;
            // The box's height is known only after its rows are placed, so its top is kept and its
            // frame filled in afterwards. A section without rows still gets a box, with zero
            // height.
            double top = y;
            const auto& rows = sections[s];
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (i > 0) {
                    // The line lies on the top edge of the next row and takes no height of its
                    // own, so it doesn't count in the form's length.
                    box.children.push_back({LayoutPart::separator, owner, {x + form::rowPaddingX, y, width - 2 * form::rowPaddingX, 1}, se, {}, {}, {}});
                }
                y += placeRow(*rows[i], se, x, y, width, box);
            }
            box.frame = {x, top, width, y - top};
            node.children.push_back(std::move(box));
            if (owner && !owner->footer.empty()) {
                Font ff = Font::system(11);
                Size fs = m_.measure(owner->footer, ff, width - 4);
                y += 6;
                node.children.push_back({LayoutPart::sectionFooter, owner, {x + 2, y, width - 4, fs.height}, se, owner->footer, ff, {}});
                y += fs.height;
            }
            if (owner) {
                // Footer views in the footer's small type unless they name their own.
                Environment fe = se;
                // Passed as the parent environment, so a footer view's own font still replaces it.
                // These views go into the form's node, outside the section's box.
                fe.font = Font::system(11);
                for (const View& footer : owner->footerViews) {
                    Size fs = measure(footer, fe, width - 4);
                    y += 6;
                    node.children.push_back(place(footer, fe, {x + 2, y, std::min(fs.width, width - 4), fs.height}));
                    y += fs.height;
                }
            }
            if (s + 1 < sections.size()) y += form::sectionSpacing;
        }
        // Adding the offset back gives the full length however far the form is scrolled; the
        // scroll range is computed from it.
        return y + form::outerMargin + offset - r.y;
    }

    double placeList(const View& v, const Environment& e, Rect r, LayoutNode& node) const {
        // A list takes the sidebar look from its own style or from placeSplit, which marks the
        // environment of the first pane.
        bool sidebar = v.listStyle == ListStyle::sidebar || e.inSidebar;
        if (sidebar) {
            LayoutNode bg;
            bg.part = LayoutPart::sidebarBackground;
            bg.view = &v;
            bg.frame = r;
            node.children.push_back(bg);
        }
        double y = r.y + (sidebar ? 10 : 4);
        double inset = sidebar ? 10 : 4;
        // A std::function, because the lambda calls itself for nested sections. All calls advance
        // the same y, so nested rows continue below one another without indentation.
        std::function<void(const std::vector<View>&)> rowsOf = [&](const std::vector<View>& rows) {
            for (const View* row : flat(rows)) {
                if (row->kind == ViewKind::section) {
                    y += 8;
                    if (!row->title.empty()) {
                        Font hf = Font::system(11, FontWeight::bold);
                        Size hs = m_.measure(row->title, hf);
                        node.children.push_back({LayoutPart::listHeader, row, {r.x + inset + 8, y, r.width - 2 * inset, hs.height}, e, row->title, hf, {}});
                        y += hs.height + 4;
                    }
                    rowsOf(row->children);
                    continue;
                }
                double contentW = r.width - 2 * inset - 16;
                Size s = measure(*row, e, contentW);
                // rowBand in HitTest.cpp rebuilds this band from the row's frame with the same
                // numbers: a row 16 high gets 28, centred on it. If only one changes, clicks no
                // longer match the drawn selection.
                double h = std::max(s.height, 20.0) + 8;
                // The list's text holds the tag of the selected row. Untagged rows are ruled out
                // first, or they would all match a list whose text is empty.
                bool selected = v.onSelect && !row->tag.empty() && row->tag == v.text;
                Environment re = e;
                if (selected) {
                    // Added before the row so that it lies beneath it.
                    node.children.push_back({LayoutPart::listSelection, row, {r.x + inset, y, r.width - 2 * inset, h}, e, {}, {}, {}});
                    // Handed down as the parent's colour, so a row that names its own keeps it.
                    if (sidebar) re.foreground = Color::white();
                }
                double w = flexW(*row) ? contentW : std::min(s.width, contentW);
                node.children.push_back(place(*row, re, {r.x + inset + 8, y + (h - s.height) / 2, w, s.height}));
                y += h + (sidebar ? 1 : 0);
            }
        };
        rowsOf(v.children);
        return y - r.y + 4;
    }

    // The content at its own length along the axis, moved so the scrolled part shows through r.
    void placeScroll(const View& v, const Environment& e, Rect r, LayoutNode& node) const {
        if (v.children.empty()) return;
        const View& content = v.children.front();
        const bool horizontal = v.scrollAxis == Axis::horizontal;
        Size s = measure(content, e, horizontal ? INFINITY : r.width);
        // At least as long as the visible part, so short content fills the view and the range
        // below can't be negative.
        const double length = std::max(horizontal ? s.width : s.height, horizontal ? r.width : r.height);
        const double range = length - (horizontal ? r.width : r.height);
        // A NaN would pass through std::clamp and spread into the content's frames.
        const double asked = std::isnan(v.scrolledFromAnchor) ? 0 : v.scrolledFromAnchor;
        const double fromAnchor = std::clamp(asked, 0.0, range);
        // With the anchor at the end the distance counts from there: for a length of 900 in a view
        // of 300, 50 from the end gives an offset of 550. A distance of 0 thus stays at the end as
        // the content grows.
        const double offset = v.scrollAnchor == ScrollAnchor::start ? fromAnchor : range - fromAnchor;
        node.scrollOffset = offset;
        node.scrollRange = range;
        if (horizontal) {
            node.children.push_back(place(content, e, {r.x - offset, r.y, length, r.height}));
            // Has to follow place, since it corrects frames that are already final.
            pinToLeadingEdge(node.children.back(), r.x);
        } else {
            node.children.push_back(place(content, e, {r.x, r.y - offset, r.width, length}));
        }
    }

    // Pinned views scrolled partly out past the visible leading edge start at that edge instead.
    static void pinToLeadingEdge(LayoutNode& n, double visibleMinX) {
        if (n.view && n.view->pinnedMinimumWidth >= 0) {
            // The right edge stays where it is while the left one moves in, until the minimum
            // width is reached. At x -60, 200 wide with a minimum of 80 and the edge at 0, the
            // view becomes 140 wide at 0; at x -150 it moves by 120 only and slides out, 80 wide
            // at -30. A negative minimum means the view isn't pinned.
            const double delta = std::min(visibleMinX - n.frame.x, n.frame.width - n.view->pinnedMinimumWidth);
            if (delta > 0) {
                n.frame.x += delta;
                n.frame.width -= delta;
                n.content.x += delta;
                n.content.width = std::max(n.content.width - delta, 0.0);
            }
            return;
        }
        for (auto& child : n.children) pinToLeadingEdge(child, visibleMinX);
    }

    void placeSplit(const View& v, const Environment& e, Rect r, LayoutNode& node) const {
        // The split view's value is the sidebar's width, with 210 if it isn't positive. The cap at
        // the full width keeps the second pane from getting a negative one.
        double sidebarW = std::min(v.value > 0 ? v.value : 210, r.width);
        if (v.children.size() >= 1) {
            Environment se = e;
            // Reaches every view in the first pane through inherit, so a list there looks like a
            // sidebar whatever its own style.
            se.inSidebar = true;
            LayoutNode bg;
            bg.part = LayoutPart::sidebarBackground;
            bg.view = &v;
            bg.frame = {r.x, r.y, sidebarW, r.height};
            node.children.push_back(bg);
            node.children.push_back(place(v.children[0], se, {r.x, r.y, sidebarW, r.height}));
        }
        if (v.children.size() >= 2) {
            node.children.push_back(place(v.children[1], e, {r.x + sidebarW, r.y, r.width - sidebarW, r.height}));
        }
    }

private:
    // Held by reference, so the metrics must outlive the Layouter.
    const TextMetrics& m_;
};

// Keeps each popover with the view that holds it, since its bubble is anchored to that view's
// frame. A view comes before its children, and this order becomes the bubbles' stacking order.
void collectPopovers(const View& v, std::vector<std::pair<const View*, const Popover*>>& out) {
    for (const auto& p : v.popovers) out.emplace_back(&v, &p);
    for (const auto& c : v.children) collectPopovers(c, out);
}

void collect(const LayoutNode& n, LayoutPart part, std::vector<const LayoutNode*>& out) {
    if (n.part == part) out.push_back(&n);
    for (const auto& c : n.children) collect(c, part, out);
}

}  // namespace

namespace {

// The first of a view's presentations of one kind (its alerts, sheets or popovers), depth first.
template <class Presented>
const Presented* firstPresented(const View& v, std::vector<Presented> View::*presented) {
    // A view's own presentations come before those of its children, and the pointer returned leads
    // into the view tree.
    if (!(v.*presented).empty()) return &(v.*presented).front();
    for (const auto& c : v.children)
        if (const Presented* found = firstPresented(c, presented)) return found;
    return nullptr;
}

}  // namespace

// layoutTree shows just this one alert, and likewise one sheet, even if several views hold some;
// popovers are all shown.
const Alert* firstAlert(const View& v) { return firstPresented(v, &View::alerts); }
const Sheet* firstSheet(const View& v) { return firstPresented(v, &View::sheets); }
const Popover* firstPopover(const View& v) { return firstPresented(v, &View::popovers); }

// bareControl measures titles with this font, and optionAt and optionFrames in HitTest.cpp ask for
// it too, which keeps segment widths the same in both places.
Font controlFont(const Environment& e) {
    switch (e.controlSize) {
    case ControlSize::mini: return Font::system(9);
    case ControlSize::small: return Font::system(11);
    case ControlSize::regular: return Font::body();
    case ControlSize::large: return Font::body();
    }
    return Font::body();
}

const LayoutNode* LayoutNode::find(const View* target) const {
    // The part has to be checked as well: a form row and its label carry the same view pointer and
    // come earlier in the walk, so a popover would otherwise be anchored to the whole row.
    if (part == LayoutPart::view && view == target) return this;
    for (const auto& c : children)
        if (const LayoutNode* n = c.find(target)) return n;
    return nullptr;
}

// Includes this node itself and lists parents before children. The pointers lead into this tree
// and last as long as it is neither changed nor destroyed.
std::vector<const LayoutNode*> LayoutNode::all(LayoutPart p) const {
    std::vector<const LayoutNode*> out;
    collect(*this, p, out);
    return out;
}

LayoutNode layoutTree(const View& root, Size size, const TextMetrics& metrics) {
    Layouter layouter(metrics);
    Environment environment;
    Rect window{0, 0, size.width, size.height};
    LayoutNode node = layouter.place(root, environment, window);
    std::vector<std::pair<const View*, const Popover*>> popovers;
    collectPopovers(root, popovers);
    const Alert* alert = firstAlert(root);
    const Sheet* sheet = firstSheet(root);
    // Without anything presented the root view's own node is the result. Otherwise the top is a
    // node without a view, and hitTest in HitTest.cpp tells the two apart by that.
    if (popovers.empty() && !alert && !sheet) return node;
    LayoutNode top;
    top.frame = window;
    // Bubbles wait in a list of their own because the page must be the first child, and the page
    // can't be moved there while its nodes are still searched for anchors.
    std::vector<LayoutNode> bubbles;
    for (const auto& [holder, popover] : popovers) {
        // A view that isn't placed (cut off) has its popover under the window's top edge.
        const LayoutNode* anchor = node.find(holder);
        bubbles.push_back(layouter.placePopover(*popover, anchor ? anchor->frame : Rect{window.midX(), window.y, 0, 0}, window));
    }
    // The order is the stacking order: page, bubbles, sheet, alert. hitTest relies on the page
    // being first and lets the last dimmed layer win, so an alert covers an open sheet.
    top.children.push_back(std::move(node));
    for (auto& bubble : bubbles) top.children.push_back(std::move(bubble));
    if (sheet) top.children.push_back(layouter.placeSheet(*sheet, window));
    if (alert) top.children.push_back(layouter.placeAlert(*alert, window));
    return top;
}

}  // namespace kelvory::ui
