/*
 * Turns a view tree into pixels with cairo: the tree is laid out, then a Painter walks the placed
 * nodes, drawing each node's own part before its children. The public functions differ in where
 * the pixels go: a caller's surface, a bitmap, PNG bytes or a PNG file. Coordinates are in points
 * with y down; the context is scaled once, and moved below the title bar before the tree is
 * painted. Painting within a clip first empties the clipped pixels, so a part can be drawn again
 * over an earlier picture. Failures come back as text in std::expected, with cairo's own status
 * read after the drawing is done.
 */
#include "platform/ui/Renderer.hpp"
#include "platform/ui/SurfaceRendering.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/ui/Layout.hpp"
#include "platform/ui/PangoText.hpp"
#include "platform/ui/SymbolArt.hpp"

namespace kelvory::ui {
namespace {

// cairo objects are reference counted: this gives up the one reference the pointer holds, and
// cairo frees the surface when no other holder, such as a context drawing on it, is left.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
// Destroying a context also drops the reference it holds on its target surface, so a context and
// its surface may go in either order.
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// Multiplies rather than replaces, so a colour that is already translucent stays in proportion:
// 0.5 dimmed by 0.45 becomes 0.225.
RGBA withAlpha(RGBA c, double a) {
    c.a *= a;
    return c;
}

void source(cairo_t* cr, RGBA c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Adds a closed subpath to whatever path is current, without clearing it, so callers can join a
// rectangle or an arrow to it before filling. The new subpath keeps the first arc from being tied
// by a line to an earlier point. The corners run clockwise on screen, the same way as
// cairo_rectangle, which matters when both are filled together.
void roundedRect(cairo_t* cr, Rect r, double radius) {
    double k = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - k, r.minY() + k, k, -M_PI / 2, 0);
    cairo_arc(cr, r.maxX() - k, r.maxY() - k, k, 0, M_PI / 2);
    cairo_arc(cr, r.minX() + k, r.maxY() - k, k, M_PI / 2, M_PI);
    cairo_arc(cr, r.minX() + k, r.minY() + k, k, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
}

// Replaces the context's current path: the old one is dropped first, so leftovers from earlier
// drawing can't be filled along with this shape.
void appendPath(cairo_t* cr, const Path& path) {
    cairo_new_path(cr);
    for (const auto& e : path.elements()) {
        switch (e.op) {
        case Path::Op::move: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
        case Path::Op::line: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
        case Path::Op::curve:
            cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
            break;
        case Path::Op::close: cairo_close_path(cr); break;
        }
    }
}

// Fills the current path with the system's colour gradient: a little lighter at the top, the
// colour at the bottom.
void fillWithGradient(cairo_t* cr, RGBA c, double top, double bottom) {
    // The gradient runs between two heights only, so its colour is the same across any horizontal
    // line. Beyond `top` and `bottom` cairo's default for gradients carries on with the end
    // colours.
    cairo_pattern_t* g = cairo_pattern_create_linear(0, top, 0, bottom);
    // Moves each channel 22% of the way to white: 0.5 becomes 0.61 and 1 stays 1, so the result
    // can't leave the range. Alpha is left as it is at both ends.
    auto lighter = [](double x) { return x + (1 - x) * 0.22; };
    cairo_pattern_add_color_stop_rgba(g, 0, lighter(c.r), lighter(c.g), lighter(c.b), c.a);
    cairo_pattern_add_color_stop_rgba(g, 1, c.r, c.g, c.b, c.a);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    // The context took its own reference when the pattern became the source, so this releases only
    // the one made here.
    cairo_pattern_destroy(g);
}

// Reading position within PNG bytes that belong to the caller. The bytes must stay alive and
// unchanged until cairo has finished decoding.
struct ReadState {
    const std::vector<std::uint8_t>* bytes;
    std::size_t offset = 0;
};

// cairo's read callback must deliver exactly `length` bytes or fail; there is no way to report a
// short read. A truncated PNG therefore ends as a read error on the surface instead of reading
// past the end of the vector.
cairo_status_t readBytes(void* closure, unsigned char* data, unsigned int length) {
    auto* state = static_cast<ReadState*>(closure);
    if (state->offset + length > state->bytes->size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, state->bytes->data() + state->offset, length);
    state->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

using SharedSurface = std::shared_ptr<cairo_surface_t>;

// Pictures a canvas draws, decoded once: a canvas paints again on every pass, with the same few
// images each time. Bytes that don't decode are remembered as such too.
class DecodedImages {
public:
    // One table for the whole process, created on first use; C++ makes that creation thread-safe,
    // and the mutex guards the uses after it.
    static DecodedImages& shared() {
        static DecodedImages images;
        return images;
    }

    // The picture's pixels, or null.
    SharedSurface of(const std::vector<std::uint8_t>& png) {
        // The key comes from the bytes themselves, not from where they are stored, so equal
        // pictures held in different vectors share one entry. Different pictures can hash alike,
        // which is why the bytes are compared again below.
        const std::size_t key =
            std::hash<std::string_view>{}({reinterpret_cast<const char*>(png.data()), png.size()});
        // Held through the decoding as well: two threads asking for the same new picture decode it
        // once, and the second finds the entry.
        std::lock_guard lock(mutex_);
        auto [first, last] = entries_.equal_range(key);
        for (auto it = first; it != last; ++it)
            if (it->second.png == png) return it->second.surface;
        // A handful of images at a time in practice: the bound only keeps a churning one in check.
        if (entries_.size() >= mostImages) entries_.clear();
        // A null result goes into the table like any other, so broken bytes cost one attempt and
        // not one per paint.
        SharedSurface surface = decode(png);
        entries_.emplace(key, Entry{png, surface});
        // The caller shares ownership, so its pixels stay valid even if another call empties the
        // table while it is still drawing.
        return surface;
    }

private:
    // Reaching the bound drops every entry, not the oldest: with 64 stored, the next new picture
    // starts an empty table, and the others are decoded again when they are next drawn.
    static constexpr std::size_t mostImages = 64;
    struct Entry {
        // A copy of the encoded bytes, kept to tell apart pictures whose hashes collide.
        std::vector<std::uint8_t> png;
        SharedSurface surface;
    };

    // Decodes the whole picture during the call, so the reading state can live on the stack. Gives
    // null for empty bytes, for a decoding error and for a picture without any area, which spares
    // drawImage a division by zero.
    static SharedSurface decode(const std::vector<std::uint8_t>& png) {
        if (png.empty()) return nullptr;
        ReadState state{&png};
        // On failure cairo returns a surface in an error state, not a null pointer. That is why
        // the status is asked for next, and why the deleter is right in both cases.
        SharedSurface surface(cairo_image_surface_create_from_png_stream(readBytes, &state), cairo_surface_destroy);
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(surface.get()) <= 0 ||
            cairo_image_surface_get_height(surface.get()) <= 0)
            return nullptr;
        return surface;
    }

    std::mutex mutex_;
    std::unordered_multimap<std::size_t, Entry> entries_;
};

// What a canvas view's draw callback paints on. It borrows the context for the length of that
// callback: paintView has already moved the origin to the view's top-left corner and clipped to
// its bounds. Colours are resolved for the appearance at each call, so callbacks can pass ones
// that differ between light and dark.
class CairoCanvas final : public Canvas {
public:
    CairoCanvas(cairo_t* cr, Size size, Appearance appearance) : cr_(cr), size_(size), appearance_(appearance) {}
    Size size() const override { return size_; }
    Appearance appearance() const override { return appearance_; }
    void fill(const Path& path, const Color& color) override {
        appendPath(cr_, path);
        source(cr_, color.resolve(appearance_));
        cairo_fill(cr_);
    }
    // The gradient is fitted to the shape's own top and bottom, not the canvas, so a small shape
    // shows the full range from lighter to plain.
    void fillGradient(const Path& path, const Color& color) override {
        appendPath(cr_, path);
        double x0, y0, x1, y1;
        cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
        fillWithGradient(cr_, color.resolve(appearance_), y0, y1);
    }
    // Dashes are three points drawn and two left out. They are switched off again afterwards
    // because the dash pattern is part of the context and would carry over into later strokes.
    void stroke(const Path& path, const Color& color, double lineWidth, bool dashed) override {
        appendPath(cr_, path);
        source(cr_, color.resolve(appearance_));
        cairo_set_line_width(cr_, lineWidth);
        if (dashed) {
            double dash[] = {3, 2};
            cairo_set_dash(cr_, dash, 2, 0);
        }
        cairo_stroke(cr_);
        cairo_set_dash(cr_, nullptr, 0, 0);
    }
    // `at` is the top-left corner of the text, not its baseline. The infinite width means that the
    // text isn't wrapped, here and in measureText, so the two agree on its size.
    void drawText(const std::string& text, Point at, const Font& font, const Color& color) override {
        pango::draw(cr_, text, font, at, INFINITY, color.resolve(appearance_));
    }
    Size measureText(const std::string& text, const Font& font) const override {
        return pango::measure(cr_, text, font, INFINITY);
    }
    // One colour serves as both mark and container; with knocking out turned on, the mark is left
    // open instead of being painted in the same colour and lost.
    void drawSymbol(const std::string& name, Rect in, const Color& color) override {
        RGBA c = color.resolve(appearance_);
        symbols::draw(cr_, name, in, {c, c, true});
    }
    // Fits the picture into the rectangle with its proportions kept, and centres it. A 200 × 100
    // picture in a 50 × 50 rectangle gets the scale 0.25, so it is drawn 50 × 25 with 12.5 points
    // free above and below.
    void drawImage(const std::vector<std::uint8_t>& png, Rect in, const std::optional<Color>& tint) override {
        const SharedSurface image = DecodedImages::shared().of(png);
        // Written as a negated comparison so that a NaN size is turned away too. A picture that
        // didn't decode draws nothing.
        if (!image || !(in.width > 0 && in.height > 0)) return;
        const double width = cairo_image_surface_get_width(image.get());
        const double height = cairo_image_surface_get_height(image.get());
        const double scale = std::min(in.width / width, in.height / height);
        cairo_save(cr_);
        // The offset uses the scaled size and comes before the scaling, so it is in the canvas's
        // points and not in picture pixels.
        cairo_translate(cr_, in.midX() - width * scale / 2, in.midY() - height * scale / 2);
        cairo_scale(cr_, scale, scale);
        // With a tint the picture is only a stencil: its alpha decides where the colour lands, and
        // its own colours are ignored.
        if (tint) {
            source(cr_, tint->resolve(appearance_));
            cairo_mask_surface(cr_, image.get(), 0, 0);
        } else {
            cairo_set_source_surface(cr_, image.get(), 0, 0);
            cairo_paint(cr_);
        }
        cairo_restore(cr_);
    }
    void cutSymbol(const std::string& name, Rect in) override {
        // Drawn as usual into a layer of its own, which then erases what lies under it. The layer
        // is as large as the clip: bounded to the symbol's reach, not the whole target.
        cairo_save(cr_);
        // Leaves room of half the longer side all round: a 16 × 16 symbol gets a layer of 32 × 32.
        const double reach = std::max(in.width, in.height) / 2;
        cairo_rectangle(cr_, in.x - reach, in.y - reach, in.width + 2 * reach, in.height + 2 * reach);
        cairo_clip(cr_);
        cairo_push_group(cr_);
        // Black stands for no visible colour here. The erasing step looks at the layer's alpha
        // alone, so both colours must be fully opaque to cut all the way through.
        symbols::draw(cr_, name, in, {{0, 0, 0, 1}, {0, 0, 0, 1}, true});
        cairo_pop_group_to_source(cr_);
        // Destination-out keeps what is below in proportion to how transparent the layer is: fully
        // covered pixels are erased, half covered ones at the symbol's edge keep half.
        cairo_set_operator(cr_, CAIRO_OPERATOR_DEST_OUT);
        cairo_paint(cr_);
        // Puts back the clip and the operator; otherwise later drawing would go on erasing within
        // this small square.
        cairo_restore(cr_);
    }
    // Saves the context around the stroke because cap, join and miter limit outlast the call.
    // Unlike stroke, it sets them itself and doesn't depend on what was drawn before.
    void strokeRoundJoined(const Path& path, const Color& color, double lineWidth) override {
        cairo_save(cr_);
        appendPath(cr_, path);
        source(cr_, color.resolve(appearance_));
        cairo_set_line_width(cr_, lineWidth);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        cairo_set_miter_limit(cr_, 10);
        cairo_stroke(cr_);
        cairo_restore(cr_);
    }
    // Until the matching endGroup, drawing goes to a separate transparent layer. Pushing also
    // saves the context's state, so calls must be paired and nested, and a clip or translation set
    // inside the group ends with it.
    void beginGroup() override { cairo_push_group(cr_); }
    void endGroup() override {
        cairo_pop_group_to_source(cr_);
        cairo_paint(cr_);
    }
    // Narrows the clip already in force and can't widen it; the way back is a save before and a
    // restore after.
    void clip(const Path& path) override {
        appendPath(cr_, path);
        cairo_clip(cr_);
    }
    void save() override { cairo_save(cr_); }
    void restore() override { cairo_restore(cr_); }
    void translate(double dx, double dy) override { cairo_translate(cr_, dx, dy); }
    void clip(Rect r) override {
        cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
        cairo_clip(cr_);
    }

private:
    cairo_t* cr_;
    Size size_;
    Appearance appearance_;
};

// Draws a placed tree.
class Painter {
public:
    // With `shown` (content points), only the pieces that reach into those rectangles draw: the
    // rest lies outside the clip, and skipping it saves setting its text.
    Painter(cairo_t* cr, Appearance appearance, const std::vector<Rect>* shown = nullptr)
        : cr_(cr), ap_(appearance), dark_(appearance == Appearance::dark), shown_(shown) {}

    // Resolves a colour for the appearance being painted; views keep colours that may differ
    // between light and dark.
    RGBA rgb(const Color& c) const { return c.resolve(ap_); }

    // The environment's foreground wins over `fallback`, and a disabled control gets 45% of the
    // resulting alpha. Text and symbols drawn with this colour are already dimmed and need no
    // further alpha.
    RGBA textColor(const Environment& e, const Color& fallback = Color::primary()) const {
        RGBA c = rgb(e.foreground.value_or(fallback));
        return e.disabled ? withAlpha(c, 0.45) : c;
    }
    // A view's own tint replaces the accent colour. No dimming happens here: callers apply the
    // alpha of a disabled control themselves.
    RGBA accent(const View* v) const { return rgb(v && v->tint ? *v->tint : Color::accent()); }

    // Paints a node, then its children over it, in this order: open a layer if the view is faded,
    // draw the node's own part, clip if it scrolls, paint the children, draw the scroll knob, and
    // blend the layer in. The saves, clips and layers opened on the way are closed in reverse
    // order, which cairo requires.
    void paint(const LayoutNode& n) {
        // Nodes for a row's label or subtitle may point at a view as well. Only the node that
        // stands for the view itself applies the opacity, so one view isn't faded more than once.
        bool faded = n.view && n.part == LayoutPart::view && n.view->opacityValue < 1;
        if (faded) {
            // The layer is as large as the clip: bounded to where the node can paint, not the
            // whole window, where it can be told.
            cairo_save(cr_);
            // Without a rectangle the layer takes the clip in force, which is larger but still
            // right.
            if (auto reach = fadedNodeReach(n)) {
                cairo_rectangle(cr_, reach->x, reach->y, reach->width, reach->height);
                cairo_clip(cr_);
            }
            cairo_push_group(cr_);
        }
        // Covers this node's own drawing and its scroll knob. The children are visited in any case
        // and tested one by one, since a child may reach into the shown rectangles when its parent
        // doesn't.
        const bool drawn = reachesShown(n);
        if (drawn) switch (n.part) {
        case LayoutPart::view:
            if (n.view) paintView(n);
            break;
        case LayoutPart::formBackground: fillRect(n.frame, rgb(Color::named(Color::Name::windowBackground))); break;
        case LayoutPart::sidebarBackground: {
            fillRect(n.frame, dark_ ? RGBA{0.17, 0.17, 0.18, 1} : RGBA{0.89, 0.89, 0.9, 1});
            // The dividing line is the last point inside the sidebar's frame, so it covers nothing
            // of the neighbouring pane.
            fillRect({n.frame.maxX() - 1, n.frame.y, 1, n.frame.height}, dark_ ? RGBA{0, 0, 0, 0.6} : RGBA{0, 0, 0, 0.1});
            break;
        }
        case LayoutPart::sectionBox:
            roundedRect(cr_, n.frame, form::boxRadius);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.05} : RGBA{1, 1, 1, 0.75});
            // Keeps the path so the outline follows exactly the same shape. The outline is centred
            // on the edge: half a point falls outside the frame, within the margin that
            // reachesShown allows for.
            cairo_fill_preserve(cr_);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.08} : RGBA{0, 0, 0, 0.07});
            cairo_set_line_width(cr_, 1);
            cairo_stroke(cr_);
            break;
        case LayoutPart::sectionHeader:
            pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, textColor(n.environment));
            break;
        case LayoutPart::sectionFooter:
            pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, textColor(n.environment, Color::secondary()));
            break;
        case LayoutPart::row: break;
        case LayoutPart::rowLabel:
            if (n.view && n.view->kind == ViewKind::labeledContent && !n.view->symbol.empty()) {
                // The label's icon sits before its title, as a Label draws it.
                const double icon = std::ceil(n.font.pointSize() * 1.35);
                // Measured at the width left beside the icon, so that a title wrapping onto
                // several lines has its icon centred on all of them. The lower bound keeps the
                // wrapping width positive in a very narrow row.
                const Size t = pango::measure(cr_, n.text, n.font, std::max(1.0, n.frame.width - icon - 6));
                symbol(n.view->symbol, {n.frame.x, n.frame.y + t.height / 2 - icon / 2, icon, icon}, *n.view, n.environment);
                pango::draw(cr_, n.text, n.font, {n.frame.x + icon + 6, n.frame.y}, n.frame.width - icon - 6, textColor(n.environment));
            } else {
                pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, textColor(n.environment));
            }
            break;
        case LayoutPart::rowSubtitle: {
            // Changes a copy, as the node is only read while painting. A subtitle colour set on
            // the view comes first; a missing or primary foreground becomes secondary; another
            // colour from the environment is kept.
            Environment e = n.environment;
            if (n.view && n.view->subtitleColor) e.foreground = *n.view->subtitleColor;
            else if (!e.foreground || *e.foreground == Color::primary()) e.foreground = Color::secondary();
            pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, textColor(e));
            break;
        }
        // The one-point line is centred on the frame's top edge, half a point to each side; the
        // frame's height isn't used.
        case LayoutPart::separator: fillRect({n.frame.x, n.frame.y - 0.5, n.frame.width, 1}, rgb(Color::named(Color::Name::separator))); break;
        case LayoutPart::listSelection: {
            roundedRect(cr_, n.frame, 5);
            source(cr_, rgb(Color::accent()));
            cairo_fill(cr_);
            break;
        }
        case LayoutPart::listHeader:
            pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, rgb(Color::secondary()));
            break;
        // For a popover the node's frame is the bubble, and its content rectangle is the thing the
        // bubble points at.
        case LayoutPart::popover: paintPopover(n.frame, n.content); break;
        case LayoutPart::alertDimming: fillRect(n.frame, {0, 0, 0, dark_ ? 0.35 : 0.18}); break;
        case LayoutPart::alertPanel: {
            // The shadow is the panel's own shape three points lower. The panel, painted second
            // and opaque, hides all of it but a strip along the bottom.
            cairo_save(cr_);
            roundedRect(cr_, {n.frame.x, n.frame.y + 3, n.frame.width, n.frame.height}, 12);
            source(cr_, {0, 0, 0, 0.18});
            cairo_fill(cr_);
            roundedRect(cr_, n.frame, 12);
            source(cr_, dark_ ? RGBA{0.2, 0.2, 0.21, 1} : RGBA{0.95, 0.95, 0.95, 1});
            cairo_fill_preserve(cr_);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.12} : RGBA{0, 0, 0, 0.12});
            cairo_set_line_width(cr_, 1);
            cairo_stroke(cr_);
            cairo_restore(cr_);
            appIcon({n.frame.midX() - 20, n.frame.y + 20, 40, 40}, "Kelvory", "com.pomerind.kelvory");
            break;
        }
        case LayoutPart::sheetPanel: {
            // Hangs from the window's top edge: a shadow below, square corners at the top.
            cairo_save(cr_);
            roundedRect(cr_, {n.frame.x, n.frame.y + 4, n.frame.width, n.frame.height}, 10);
            source(cr_, {0, 0, 0, 0.2});
            cairo_fill(cr_);
            roundedRect(cr_, n.frame, 10);
            // Covers the rounded upper corners. Both shapes run the same way round, so cairo's
            // default winding rule fills them as one area; a sheet lower than 10 points only gets
            // a rectangle of its own height.
            cairo_rectangle(cr_, n.frame.x, n.frame.y, n.frame.width, std::min(10.0, n.frame.height));
            source(cr_, dark_ ? RGBA{0.2, 0.2, 0.21, 1} : RGBA{0.95, 0.95, 0.95, 1});
            cairo_fill(cr_);
            cairo_restore(cr_);
            break;
        }
        case LayoutPart::alertTitle:
        case LayoutPart::alertMessage:
            pango::draw(cr_, n.text, n.font, {n.frame.x, n.frame.y}, n.frame.width, textColor(n.environment), pango::Align::center);
            break;
        }
        // A scroll view always clips its children to its content rectangle. A form does so only
        // once it is scrolled, since until then its children haven't moved.
        const bool scrolls = n.part == LayoutPart::view && n.view &&
                             (n.view->kind == ViewKind::scrollView || (n.view->kind == ViewKind::form && n.scrollOffset > 0));
        if (scrolls) {
            cairo_save(cr_);
            cairo_rectangle(cr_, n.content.x, n.content.y, n.content.width, n.content.height);
            cairo_clip(cr_);
        }
        // Children are painted in order, so a later one covers an earlier one where they overlap.
        for (const auto& c : n.children) paint(c);
        if (scrolls) {
            cairo_restore(cr_);
            // Drawn after the clip is lifted and after the children, so the knob lies over the
            // content.
            if (drawn && n.view->showsIndicators && n.view->kind == ViewKind::scrollView) scrollIndicator(n);
        }
        if (faded) {
            // The node and its children are blended in as one picture. Fading each piece by itself
            // would let overlapping pieces show through one another: two at 0.5 would cover 75%
            // where they meet.
            cairo_pop_group_to_source(cr_);
            cairo_paint_with_alpha(cr_, n.view->opacityValue);
            cairo_restore(cr_);
        }
    }

private:
    // Where a node and everything under it paints, as reachesShown counts it; none when a scroll
    // inside moves what it holds.
    static std::optional<Rect> fadedNodeReach(const LayoutNode& n) {
        // The missing value passes up through every enclosing call, so one scroll view deep inside
        // is enough to give up the bound for the whole faded node.
        if (n.view && (n.view->kind == ViewKind::scrollView || n.scrollOffset != 0)) return std::nullopt;
        Rect reach = n.frame;
        if (n.part == LayoutPart::popover) reach = reach.united(n.content);
        // The margin is for what goes beyond a frame, such as outlines, shadows and the focus
        // ring, which ends 3.5 points outside its control. Drawing that goes further than the
        // margin is cut off by the faded layer's clip.
        reach = reach.outset(paintReach);
        for (const auto& child : n.children) {
            auto inner = fadedNodeReach(child);
            if (!inner) return std::nullopt;
            reach = reach.united(*inner);
        }
        return reach;
    }

    // Without a list everything is drawn; with an empty list nothing is. The reach is reckoned as
    // in fadedNodeReach, so a change to one belongs in the other as well.
    bool reachesShown(const LayoutNode& n) const {
        if (!shown_) return true;
        Rect reach = n.frame;
        if (n.part == LayoutPart::popover) reach = reach.united(n.content);  // the arrow points at it
        reach = reach.outset(paintReach);
        return std::ranges::any_of(*shown_, [&](const Rect& r) { return r.intersects(reach); });
    }

    // An overlay scroller's knob along the edge, only when the content is longer than the view.
    void scrollIndicator(const LayoutNode& n) {
        if (n.children.empty()) return;
        // The first child is taken as the whole scrolled content. Its frame has already been moved
        // by the scrolling, so the distance between the two origins is how far the view has
        // scrolled.
        const Rect view = n.content, content = n.children.front().frame;
        const bool horizontal = n.view->scrollAxis == Axis::horizontal;
        const double shown = horizontal ? view.width : view.height;
        const double length = horizontal ? content.width : content.height;
        // Half a point of leeway keeps rounding in the layout from showing a knob for content that
        // fits. Views shorter than 12 points don't get one.
        if (length <= shown + 0.5 || shown < 12) return;
        // The knob takes the same share of the track as the view does of the content. For a view
        // of 200 and content of 800 the track is 196 and the knob 49; scrolled by 300 of the
        // possible 600, the knob has gone half of its 147 and starts at 2 + 73.5 = 75.5.
        const double track = shown - 4;
        const double knob = std::max(track * shown / length, 12.0);
        const double at = 2 + (track - knob) * (horizontal ? view.x - content.x : view.y - content.y) / (length - shown);
        // Five points thick and two points away from the view's edge.
        Rect r = horizontal ? Rect{view.x + at, view.maxY() - 7, knob, 5} : Rect{view.maxX() - 7, view.y + at, 5, knob};
        roundedRect(cr_, r, 2.5);
        source(cr_, dark_ ? RGBA{1, 1, 1, 0.35} : RGBA{0, 0, 0, 0.35});
        cairo_fill(cr_);
    }

    // A bubble with its arrow pointing at the middle of the bounds it belongs to.
    void paintPopover(Rect r, Rect anchor) {
        // A bubble below its anchor has the arrow on its top edge pointing up; otherwise the arrow
        // hangs from the bottom edge and points down.
        const bool below = r.y >= anchor.maxY();
        const double a = popover::arrow;
        // Follows the middle of the anchor but stops before the rounded corners, so the arrow's
        // foot always rests on the straight part of the edge.
        const double tipX = std::clamp(anchor.midX(), r.x + popover::radius + a, r.maxX() - popover::radius - a);
        const double edge = below ? r.y : r.maxY();
        const double tipY = below ? edge - a : edge + a;
        cairo_save(cr_);
        for (int layer = 0; layer < 2; ++layer) {
            // First a soft shadow one point down, then the bubble.
            const double dy = layer == 0 ? 1.5 : 0;
            cairo_new_path(cr_);
            roundedRect(cr_, {r.x, r.y + dy, r.width, r.height}, popover::radius);
            cairo_move_to(cr_, tipX - a, edge + dy);
            cairo_line_to(cr_, tipX, tipY + dy);
            cairo_line_to(cr_, tipX + a, edge + dy);
            cairo_close_path(cr_);
            // Bubble and arrow are two subpaths of one fill that meet along the edge. Filling them
            // together keeps the translucent shadow from doubling where they touch.
            cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
            if (layer == 0) {
                source(cr_, {0, 0, 0, 0.2});
                cairo_fill(cr_);
            } else {
                source(cr_, dark_ ? RGBA{0.2, 0.2, 0.21, 1} : RGBA{0.97, 0.97, 0.97, 1});
                cairo_fill(cr_);
            }
        }
        cairo_restore(cr_);
    }

    void fillRect(Rect r, RGBA c) {
        cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
        source(cr_, c);
        cairo_fill(cr_);
    }

    // The body of a button, stepper or menu. A prominent one is a flat area of `tint`; the others
    // ignore `tint`, which is why callers may pass an empty colour. Those are translucent white
    // with a faint outline in dark mode, and white over a thin shadow half a point lower in light
    // mode.
    void bezel(Rect r, double radius, bool prominent, RGBA tint) {
        if (prominent) {
            roundedRect(cr_, r, radius);
            source(cr_, tint);
            cairo_fill(cr_);
            return;
        }
        if (!dark_) {
            roundedRect(cr_, {r.x, r.y + 0.5, r.width, r.height}, radius);
            source(cr_, {0, 0, 0, 0.12});
            cairo_fill(cr_);
        }
        roundedRect(cr_, r.inset(0, 0.25), radius);
        source(cr_, dark_ ? RGBA{1, 1, 1, 0.17} : RGBA{1, 1, 1, 1});
        cairo_fill_preserve(cr_);
        source(cr_, dark_ ? RGBA{1, 1, 1, 0.06} : RGBA{0, 0, 0, 0.1});
        cairo_set_line_width(cr_, 0.5);
        cairo_stroke(cr_);
    }

    // Centres by the unwrapped size and doesn't clip: a text larger than the rectangle sticks out
    // equally on both sides.
    void centeredText(const std::string& text, const Font& font, Rect r, RGBA color) {
        Size s = pango::measure(cr_, text, font, INFINITY);
        pango::draw(cr_, text, font, {r.midX() - s.width / 2, r.midY() - s.height / 2}, INFINITY, color);
    }

    // With `both`, an upward and a downward chevron lie on either side of the centre, as on a
    // pop-up button; otherwise a single one points down. The coordinates give the middle of the
    // drawing.
    void chevrons(double cx, double cy, RGBA c, bool both) {
        source(cr_, c);
        cairo_set_line_width(cr_, 1.4);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
        if (both) {
            cairo_move_to(cr_, cx - 3, cy - 1.5);
            cairo_line_to(cr_, cx, cy - 4.5);
            cairo_line_to(cr_, cx + 3, cy - 1.5);
            cairo_move_to(cr_, cx - 3, cy + 1.5);
            cairo_line_to(cr_, cx, cy + 4.5);
            cairo_line_to(cr_, cx + 3, cy + 1.5);
        } else {
            cairo_move_to(cr_, cx - 3.5, cy - 1.5);
            cairo_line_to(cr_, cx, cy + 2);
            cairo_line_to(cr_, cx + 3.5, cy - 1.5);
        }
        cairo_stroke(cr_);
    }

    // A symbol keeps the size of its font; a larger frame centres it rather than scaling it.
    static Rect glyphRect(Rect r, const Environment& e) {
        // The size follows the font, 1.25 times and rounded up, unless the rectangle is smaller:
        // 13 points give 17, and a 12 × 40 rectangle cuts that to 12.
        double s = std::min({r.width, r.height, std::ceil(e.font.pointSize() * 1.25)});
        return {r.midX() - s / 2, r.midY() - s / 2, s, s};
    }

    // Picks the colours for a symbol. Normally one text colour does for all and the mark is
    // knocked out of its container. Palette and multicolor have separate colours for the two, so
    // the mark is painted instead.
    void symbol(const std::string& name, Rect r, const View& v, const Environment& e) {
        RGBA fg = textColor(e);
        symbols::SymbolColors colors{fg, fg, true};
        if (v.symbolRendering == SymbolRendering::palette && !v.paletteColors.empty()) {
            colors.mark = rgb(v.paletteColors[0]);
            // A palette of one colour is used for mark and container alike; colours after the
            // second are ignored.
            colors.container = v.paletteColors.size() > 1 ? rgb(v.paletteColors[1]) : colors.mark;
            colors.knockOut = false;
        } else if (v.symbolRendering == SymbolRendering::multicolor) {
            colors.knockOut = false;
            colors.mark = {1, 1, 1, 1};
            // The triangle gets a dark mark, as white would hardly show on yellow. Other symbols
            // keep the text colour as container with a white mark.
            if (name.starts_with("exclamationmark.triangle")) {
                colors.container = rgb(Color::yellow());
                colors.mark = {0.1, 0.1, 0.1, 0.9};
            }
        }
        symbols::draw(cr_, name, r, colors);
    }

    void appIcon(Rect r, const std::string& name, const std::string& bundle) {
        // Mixes the string byte by byte in unsigned arithmetic, where overflow wraps by
        // definition. The cast keeps bytes above 127 from being sign-extended, which would make
        // the colour depend on whether the platform's char is signed.
        unsigned h = 2166136261u;
        for (char c : bundle) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        double hue = (h % 360) / 360.0;
        // A cosine wave between 0.10 and 0.80, read a third of a turn apart for red, green and
        // blue. The top of the gradient adds 0.1, which still stays below 1.
        auto channel = [&](double offset) { return 0.45 + 0.35 * std::cos(2 * M_PI * (hue + offset)); };
        roundedRect(cr_, r, r.width * 0.22);
        cairo_pattern_t* g = cairo_pattern_create_linear(0, r.y, 0, r.maxY());
        cairo_pattern_add_color_stop_rgb(g, 0, channel(0) + 0.1, channel(1.0 / 3) + 0.1, channel(2.0 / 3) + 0.1);
        cairo_pattern_add_color_stop_rgb(g, 1, channel(0), channel(1.0 / 3), channel(2.0 / 3));
        cairo_set_source(cr_, g);
        cairo_fill(cr_);
        cairo_pattern_destroy(g);
        std::string letter = name.empty() ? "?" : name.substr(0, 1);
        centeredText(letter, Font::system(r.height * 0.55, FontWeight::semibold), r, {1, 1, 1, 1});
    }

    void paintBackground(const LayoutNode& n) {
        const View& v = *n.view;
        if (!v.background && !v.border) return;
        // A radius of half the height or more means a capsule: 999 on a frame 22 points high
        // becomes 11. The border below uses the same value so that it follows the background.
        double radius = v.backgroundRadius >= n.frame.height / 2 ? n.frame.height / 2 : v.backgroundRadius;
        if (v.background) {
            roundedRect(cr_, n.frame, radius);
            RGBA c = rgb(*v.background);
            if (v.backgroundGradient) {
                fillWithGradient(cr_, c, n.frame.y, n.frame.maxY());
            } else {
                source(cr_, c);
                cairo_fill(cr_);
            }
        }
        if (v.border) {
            // Inset by half the line's width, so the half-point border lies wholly within the
            // frame and doesn't widen the view.
            roundedRect(cr_, n.frame.inset(0.25, 0.25), radius);
            source(cr_, rgb(*v.border));
            cairo_set_line_width(cr_, 0.5);
            cairo_stroke(cr_);
        }
    }

    // Draws a view's own look and then its focus ring; paint has checked that the view isn't null,
    // and draws the children afterwards. Disabled text is dimmed through textColor, while tinted
    // parts take `alpha`.
    void paintView(const LayoutNode& n) {
        const View& v = *n.view;
        const Environment& e = n.environment;
        // Controls are drawn in the content rectangle, and in the whole frame when that has no
        // size. The background always fills the frame, so it also covers the space around the
        // content.
        Rect r = n.content.width > 0 || n.content.height > 0 ? n.content : n.frame;
        paintBackground(n);
        // Controls take their font from the control size, not from the environment's font, which
        // is used for plain text, labels and symbols.
        Font cf = e.controlSize == ControlSize::small ? Font::system(11)
                  : e.controlSize == ControlSize::mini ? Font::system(9)
                                                       : Font::body();
        double alpha = e.disabled ? 0.45 : 1;
        switch (v.kind) {
        case ViewKind::text:
            pango::draw(cr_, v.title, e.font, {r.x, r.y}, r.width, textColor(e), pango::Align::leading,
                        {e.lineLimit, e.truncation});
            break;
        case ViewKind::label: {
            double icon = std::ceil(e.font.pointSize() * 1.35);
            symbol(v.symbol, {r.x, r.midY() - icon / 2, icon, icon}, v, e);
            // Only the height is needed, to centre the title on the same line as the icon, even
            // when it wraps.
            Size t = pango::measure(cr_, v.title, e.font, std::max(1.0, r.width - icon - 6));
            pango::draw(cr_, v.title, e.font, {r.x + icon + 6, r.midY() - t.height / 2}, r.width - icon - 6, textColor(e));
            break;
        }
        case ViewKind::image:
            // For an app icon the view's `symbol` holds the string that decides the colour, and
            // `title` the name whose first letter is shown.
            if (v.imageSource == ImageSource::appIcon) appIcon(r, v.title, v.symbol);
            else symbol(v.symbol, glyphRect(r, e), v, e);
            break;
        case ViewKind::toggle: paintToggle(v, e, r, cf, alpha); break;
        case ViewKind::picker: paintPicker(v, e, r, cf, alpha); break;
        case ViewKind::slider: paintSlider(v, e, r, alpha); break;
        case ViewKind::stepper: {
            // The control keeps to the right edge at a fixed 15 × 22, and the label is drawn from
            // the left, so a wide frame opens a gap between them.
            Rect box{r.maxX() - 15, r.midY() - 11, 15, 22};
            if (!e.labelsHidden && !v.title.empty()) labelLeft(v.title, e, r);
            bezel(box, 5, false, {});
            RGBA c = textColor(e);
            source(cr_, c);
            cairo_set_line_width(cr_, 1.2);
            cairo_move_to(cr_, box.midX() - 3, box.midY() - 3);
            cairo_line_to(cr_, box.midX(), box.midY() - 6);
            cairo_line_to(cr_, box.midX() + 3, box.midY() - 3);
            cairo_move_to(cr_, box.midX() - 3, box.midY() + 3);
            cairo_line_to(cr_, box.midX(), box.midY() + 6);
            cairo_line_to(cr_, box.midX() + 3, box.midY() + 3);
            cairo_stroke(cr_);
            break;
        }
        case ViewKind::button: paintButton(v, e, r, cf); break;
        case ViewKind::menu: {
            bezel(r, 5, false, {});
            pango::draw(cr_, v.title, cf, {r.x + 9, r.midY() - pango::measure(cr_, v.title, cf, INFINITY).height / 2}, INFINITY, textColor(e));
            chevrons(r.maxX() - 11, r.midY(), textColor(e), false);
            break;
        }
        case ViewKind::textField:
        case ViewKind::timePicker: {
            Rect box = r;
            // Only text fields draw their title here; for a time picker the box takes the full
            // width. The label takes its own width and a gap of 8.
            if (!e.labelsHidden && !v.title.empty() && v.kind == ViewKind::textField) {
                double lw = labelLeft(v.title, e, r) + 8;
                box = {r.x + lw, r.y, std::max(0.0, r.width - lw), r.height};
            }
            // The box is 22 points high whatever the frame's height, centred in it. focusRing
            // repeats these numbers and has to change with them.
            box = {box.x, box.midY() - 11, box.width, 22};
            roundedRect(cr_, box, v.isSearchField ? 11 : 4);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.06} : RGBA{1, 1, 1, 1});
            cairo_fill_preserve(cr_);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.15} : RGBA{0, 0, 0, 0.18});
            cairo_set_line_width(cr_, 1);
            cairo_stroke(cr_);
            if (v.isSearchField) {
                searchMarks(v, box);
                // The glass and the clear button were placed in the full box; the text gets what
                // search::textBox leaves, which depends on whether there is text and so a clear
                // button.
                box = search::textBox(box, !v.text.empty());
            }
            bool empty = v.text.empty();
            const std::string& shown = empty ? v.placeholder : v.text;
            RGBA c = empty ? rgb(Color::tertiary()) : textColor(e);
            Size t = pango::measure(cr_, shown, cf, INFINITY);
            cairo_save(cr_);
            // Long text isn't wrapped, so it is cut two points inside the box before it can run
            // over the outline.
            cairo_rectangle(cr_, box.x + 2, box.y, box.width - 4, box.height);
            cairo_clip(cr_);
            pango::draw(cr_, shown, cf, {box.x + 6, box.midY() - t.height / 2}, INFINITY, c);
            // Painted after the text and inside the same clip, so a selection reaching past the
            // visible end is cut with it. The selection colour is translucent and leaves the text
            // readable.
            if (v.editingRange) editingMarks(v, box, cf);
            cairo_restore(cr_);
            break;
        }
        case ViewKind::progress: {
            Rect bar = r;
            if (!v.title.empty() && !e.labelsHidden) {
                Size t = pango::measure(cr_, v.title, e.font, r.width);
                pango::draw(cr_, v.title, e.font, {r.x, r.y}, r.width, textColor(e));
                // The bar gets what remains below the title and a gap of 4.
                bar = {r.x, r.y + t.height + 4, r.width, r.height - t.height - 4};
            }
            // Unknown progress is shown by the spinner even where the style asks for a bar, as
            // there is no share to fill.
            if (v.progressStyle == ProgressStyle::circular || v.indeterminate) {
                double s = std::min({bar.width, bar.height, 20.0});
                double cx = bar.x + s / 2, cy = bar.midY();
                cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
                cairo_set_line_width(cr_, std::max(1.5, s / 10));
                // Eight spokes, 45° apart, from 22% to 45% of the size away from the centre. Their
                // alpha climbs from 0.25 to 0.88, which gives the picture its turning look though
                // it is drawn the same each time.
                for (int k = 0; k < 8; ++k) {
                    double a = k * M_PI / 4;
                    source(cr_, withAlpha(textColor(e), 0.25 + 0.09 * k));
                    cairo_move_to(cr_, cx + std::cos(a) * s * 0.22, cy + std::sin(a) * s * 0.22);
                    cairo_line_to(cr_, cx + std::cos(a) * s * 0.45, cy + std::sin(a) * s * 0.45);
                    cairo_stroke(cr_);
                }
            } else {
                Rect track{bar.x, bar.midY() - 3, bar.width, 6};
                roundedRect(cr_, track, 3);
                source(cr_, dark_ ? RGBA{1, 1, 1, 0.12} : RGBA{0, 0, 0, 0.08});
                cairo_fill(cr_);
                // NaN and infinity count as no progress; clamping alone would let NaN through.
                double f = std::isfinite(v.value) ? std::clamp(v.value, 0.0, 1.0) : 0;
                if (f > 0) {
                    // Never narrower than the bar is high, so both ends stay round: 2% of a
                    // 100-point track is drawn 6 points wide and not 2. Zero draws no fill at all.
                    roundedRect(cr_, {track.x, track.y, std::max(6.0, track.width * f), 6}, 3);
                    source(cr_, withAlpha(accent(&v), alpha));
                    cairo_fill(cr_);
                }
            }
            break;
        }
        case ViewKind::divider:
            // The longer side decides the direction; the line is one point thick and centred
            // across the shorter side.
            if (r.width >= r.height) fillRect({r.x, r.midY() - 0.5, r.width, 1}, rgb(Color::named(Color::Name::separator)));
            else fillRect({r.midX() - 0.5, r.y, 1, r.height}, rgb(Color::named(Color::Name::separator)));
            break;
        case ViewKind::canvas:
            if (v.draw) {
                // Gives the callback a clipped canvas whose origin is the view's corner. Its own
                // saves and groups must be closed when it returns, since the restore below undoes
                // the most recent save, whichever that is.
                cairo_save(cr_);
                cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
                cairo_clip(cr_);
                cairo_translate(cr_, r.x, r.y);
                CairoCanvas canvas(cr_, r.size(), ap_);
                v.draw(canvas);
                cairo_restore(cr_);
            }
            break;
        case ViewKind::labeledContent:
            if (!e.labelsHidden && !v.title.empty()) labelLeft(v.title, e, r);
            break;
        case ViewKind::form:
        case ViewKind::list:
        case ViewKind::splitView:
            // Children draw; clip what falls outside the view.
            break;
        default:
            break;
        }
        // Drawn after the control so that the ring lies on top of it.
        if (v.hasKeyboardFocus) focusRing(v, r);
    }

    // The keyboard focus ring: the accent colour around the control.
    void focusRing(const View& v, Rect r) {
        // Text fields and time pickers get a ring around the 22-point box they draw; other views
        // get it around their whole rectangle.
        Rect ring = v.kind == ViewKind::textField || v.kind == ViewKind::timePicker ? Rect{r.x, r.midY() - 11, r.width, 22} : r;
        // Runs two points outside the box with its corner radius enlarged by the same two: 4
        // becomes 6 and 11 becomes 13. The three-point line thus covers from 0.5 to 3.5 points
        // outside.
        roundedRect(cr_, {ring.x - 2, ring.y - 2, ring.width + 4, ring.height + 4}, v.isSearchField ? 13 : 6);
        source(cr_, withAlpha(rgb(Color::accent()), 0.5));
        cairo_set_line_width(cr_, 3);
        cairo_stroke(cr_);
    }

    // A search field's magnifying glass on the left and, once it holds text, its clear button.
    void searchMarks(const View& v, Rect box) {
        const RGBA grey = rgb(Color::secondary());
        cairo_save(cr_);
        cairo_set_line_width(cr_, 1.4);
        cairo_arc(cr_, box.x + 11.5, box.midY() - 1, 4, 0, 2 * M_PI);
        source(cr_, grey);
        cairo_stroke(cr_);
        cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
        // The handle begins on the lens's lower right: a radius of 4 at 45° is about 2.8 to the
        // right and down from the centre at 11.5, which gives roughly 14.4.
        cairo_move_to(cr_, box.x + 14.4, box.midY() + 1.9);
        cairo_line_to(cr_, box.x + 17, box.midY() + 4.5);
        cairo_stroke(cr_);
        if (!v.text.empty()) {
            // The place comes from a shared layout function; the disc and the cross are drawn
            // around its middle, with the cross in the colour that contrasts with the disc.
            const Rect clear = search::clearButton(box);
            cairo_arc(cr_, clear.midX(), clear.midY(), 6.5, 0, 2 * M_PI);
            source(cr_, withAlpha(grey, 0.7));
            cairo_fill(cr_);
            cairo_set_line_width(cr_, 1.3);
            cairo_move_to(cr_, clear.midX() - 2.5, clear.midY() - 2.5);
            cairo_line_to(cr_, clear.midX() + 2.5, clear.midY() + 2.5);
            cairo_move_to(cr_, clear.midX() + 2.5, clear.midY() - 2.5);
            cairo_line_to(cr_, clear.midX() - 2.5, clear.midY() + 2.5);
            source(cr_, dark_ ? RGBA{0, 0, 0, 1} : RGBA{1, 1, 1, 1});
            cairo_stroke(cr_);
        }
        cairo_restore(cr_);
    }

    // A focused field's selection, or its insertion point when nothing is selected.
    void editingMarks(const View& v, Rect box, const Font& font) {
        // The range counts bytes of the text and may be older than it, so the end is cut to the
        // text's length first and the start to that end: 3 to 9 in a text of 5 bytes becomes 3 to
        // 5. The caller has checked that there is a range.
        const std::size_t end = std::min(v.editingRange->second, v.text.size());
        const std::size_t start = std::min(v.editingRange->first, end);
        // Positions come from measuring the text before each end. The 6 is the same inset at which
        // paintView draws the text; if only one of them changes, the marks slip away from the
        // letters.
        const double x0 = box.x + 6 + pango::measure(cr_, v.text.substr(0, start), font, INFINITY).width;
        const double x1 = box.x + 6 + pango::measure(cr_, v.text.substr(0, end), font, INFINITY).width;
        if (end > start) {
            fillRect({x0, box.y + 3, x1 - x0, box.height - 6}, withAlpha(rgb(Color::accent()), 0.3));
            return;
        }
        // The insertion point is one point wide and takes the text colour of a fresh environment,
        // so a colour set on the field doesn't alter it.
        fillRect({x0, box.y + 4, 1, box.height - 8}, textColor(Environment{}));
    }

    // A control's own label drawn on its left (outside forms); returns its width.
    double labelLeft(const std::string& title, const Environment& e, Rect r) {
        Size t = pango::measure(cr_, title, e.font, INFINITY);
        pango::draw(cr_, title, e.font, {r.x, r.midY() - t.height / 2}, INFINITY, textColor(e));
        return t.width;
    }

    // Checkbox, disclosure and button styles each draw and return; whatever is left is drawn as a
    // switch with its label on the left and its track at the right edge.
    void paintToggle(const View& v, const Environment& e, Rect r, const Font& cf, double alpha) {
        RGBA on = withAlpha(accent(&v), alpha);
        if (v.toggleStyle == ToggleStyle::checkbox) {
            Rect box{r.x, r.midY() - 7, 14, 14};
            roundedRect(cr_, box, 3.5);
            if (v.isOn) {
                source(cr_, on);
                cairo_fill(cr_);
                // The mark is three points inside the 14-point box, so it is 8 × 8. Its alpha
                // carries the dimming because it doesn't go through textColor.
                symbols::draw(cr_, "checkmark", box.inset(3, 3), {{1, 1, 1, alpha}, {1, 1, 1, alpha}, false});
            } else {
                source(cr_, dark_ ? RGBA{1, 1, 1, 0.1} : RGBA{1, 1, 1, 1});
                cairo_fill_preserve(cr_);
                source(cr_, dark_ ? RGBA{1, 1, 1, 0.25} : RGBA{0, 0, 0, 0.25});
                cairo_set_line_width(cr_, 0.8);
                cairo_stroke(cr_);
            }
            if (!e.labelsHidden && !v.title.empty()) {
                Size t = pango::measure(cr_, v.title, cf, INFINITY);
                pango::draw(cr_, v.title, cf, {box.maxX() + 6, r.midY() - t.height / 2}, INFINITY, textColor(e));
            }
            return;
        }
        if (v.toggleStyle == ToggleStyle::disclosure) {
            // A chevron pointing at the label while collapsed, down while expanded.
            const double cx = r.x + 6.5, cy = r.midY();
            cairo_save(cr_);
            cairo_set_line_width(cr_, 1.6);
            cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
            if (v.isOn) {
                cairo_move_to(cr_, cx - 3.5, cy - 1.75);
                cairo_line_to(cr_, cx, cy + 1.75);
                cairo_line_to(cr_, cx + 3.5, cy - 1.75);
            } else {
                cairo_move_to(cr_, cx - 1.75, cy - 3.5);
                cairo_line_to(cr_, cx + 1.75, cy);
                cairo_line_to(cr_, cx - 1.75, cy + 3.5);
            }
            source(cr_, withAlpha(rgb(Color::secondary()), alpha));
            cairo_stroke(cr_);
            cairo_restore(cr_);
            if (!e.labelsHidden && !v.title.empty()) {
                Size t = pango::measure(cr_, v.title, e.font, INFINITY);
                pango::draw(cr_, v.title, e.font, {r.x + 19, r.midY() - t.height / 2}, INFINITY, textColor(e));
            }
            return;
        }
        if (v.toggleStyle == ToggleStyle::button) {
            // Being on is shown by the prominent bezel filled with the tint, with white text on
            // it; when off it looks like an ordinary button.
            bezel(r, 5, v.isOn, on);
            centeredText(v.title, cf, r, v.isOn ? RGBA{1, 1, 1, alpha} : textColor(e));
            return;
        }
        Size s = e.controlSize == ControlSize::small ? Size{26, 15} : e.controlSize == ControlSize::mini ? Size{22, 13} : Size{32, 18};
        if (!e.labelsHidden && !v.title.empty()) labelLeft(v.title, e, r);
        Rect track{r.maxX() - s.width, r.midY() - s.height / 2, s.width, s.height};
        roundedRect(cr_, track, s.height / 2);
        // The outline below is transparent while on, so only the pale track of a switch that is
        // off gets an edge.
        source(cr_, v.isOn ? on : (dark_ ? RGBA{1, 1, 1, 0.16 * alpha} : RGBA{0, 0, 0, 0.09 * alpha}));
        cairo_fill_preserve(cr_);
        source(cr_, {0, 0, 0, v.isOn ? 0.0 : 0.06});
        cairo_set_line_width(cr_, 0.5);
        cairo_stroke(cr_);
        // The knob leaves one point free all round. In the normal 32 × 18 track it is 16 across
        // and starts 1 point from the left when off and 15 when on.
        double d = s.height - 2;
        double kx = v.isOn ? track.maxX() - 1 - d : track.x + 1;
        // A shadow half a point lower than the knob, which is then painted over it.
        cairo_arc(cr_, kx + d / 2, track.midY() + 0.5, d / 2, 0, 2 * M_PI);
        source(cr_, {0, 0, 0, 0.15});
        cairo_fill(cr_);
        cairo_arc(cr_, kx + d / 2, track.midY(), d / 2, 0, 2 * M_PI);
        source(cr_, dark_ && !v.isOn ? RGBA{0.8, 0.8, 0.8, alpha} : RGBA{1, 1, 1, 1});
        cairo_fill(cr_);
    }

    // The selected option is the one whose tag equals the view's `text`. Each style draws from
    // that comparison, and an optional label on the left takes its width and 8 points from the box
    // first.
    void paintPicker(const View& v, const Environment& e, Rect r, const Font& cf, double alpha) {
        Rect box = r;
        if (!e.labelsHidden && !v.title.empty()) {
            double lw = labelLeft(v.title, e, r) + 8;
            box = {r.x + lw, r.y, std::max(0.0, r.width - lw), r.height};
        }
        RGBA fg = textColor(e);
        switch (v.pickerStyle) {
        case PickerStyle::menu: {
            Rect b{box.x, box.midY() - 11, box.width, 22};
            bezel(b, 5, false, {});
            // Falls back to the tag itself when no option has it, so the field isn't left blank.
            // Should several options share the tag, the last one's title is shown.
            std::string shown = v.text;
            for (const auto& o : v.options)
                if (o.tag == v.text) shown = o.title;
            Size t = pango::measure(cr_, shown, cf, INFINITY);
            cairo_save(cr_);
            // The last 22 points stay free for the arrow's square; a long title is cut there and
            // not drawn beneath it.
            cairo_rectangle(cr_, b.x, b.y, b.width - 22, b.height);
            cairo_clip(cr_);
            pango::draw(cr_, shown, cf, {b.x + 9, b.midY() - t.height / 2}, INFINITY, fg);
            cairo_restore(cr_);
            Rect arrow{b.maxX() - 19, b.y + 3, 16, 16};
            roundedRect(cr_, arrow, 4);
            source(cr_, withAlpha(accent(&v), alpha));
            cairo_fill(cr_);
            chevrons(arrow.midX(), arrow.midY(), {1, 1, 1, 1}, true);
            break;
        }
        case PickerStyle::segmented: {
            Rect b{box.x, box.midY() - 11, box.width, 22};
            roundedRect(cr_, b, 6);
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.1} : RGBA{0, 0, 0, 0.06});
            cairo_fill(cr_);
            double total = 0;
            std::vector<double> widths;
            for (const auto& o : v.options) {
                // Each segment asks for its title's width and 11 points on either side. The widths
                // are then stretched or shrunk together to fill the box: 40 and 60 in a box of 200
                // become 80 and 120.
                widths.push_back(pango::measure(cr_, o.title, cf, INFINITY).width + 22);
                total += widths.back();
            }
            // With no options there is nothing to divide by, and the loop below doesn't run.
            double scale = total > 0 ? b.width / total : 1;
            double x = b.x;
            for (std::size_t i = 0; i < v.options.size(); ++i) {
                Rect seg{x, b.y, widths[i] * scale, b.height};
                bool selected = v.options[i].tag == v.text;
                if (selected) {
                    roundedRect(cr_, seg.inset(1.5, 1.5), 5);
                    source(cr_, dark_ ? RGBA{1, 1, 1, 0.3 * alpha} : RGBA{1, 1, 1, alpha});
                    cairo_fill_preserve(cr_);
                    source(cr_, {0, 0, 0, 0.08});
                    cairo_set_line_width(cr_, 0.5);
                    cairo_stroke(cr_);
                } else if (i > 0 && v.options[i - 1].tag != v.text) {
                    fillRect({x, b.y + 5, 1, b.height - 10}, rgb(Color::named(Color::Name::separator)));
                }
                centeredText(v.options[i].title, cf, seg, fg);
                x += seg.width;
            }
            break;
        }
        case PickerStyle::radio:
        case PickerStyle::inlineList: {
            // Options are stacked from the top of the box in rows of 20 points, with the 14-point
            // circle two points below each row's start. These steps have to match where the layout
            // and clicks expect the rows.
            double y = box.y;
            for (const auto& o : v.options) {
                Rect dot{box.x, y + 2, 14, 14};
                bool selected = o.tag == v.text;
                cairo_arc(cr_, dot.midX(), dot.midY(), 7, 0, 2 * M_PI);
                if (selected) {
                    source(cr_, withAlpha(accent(&v), alpha));
                    cairo_fill(cr_);
                    cairo_arc(cr_, dot.midX(), dot.midY(), 2.8, 0, 2 * M_PI);
                    source(cr_, {1, 1, 1, 1});
                    cairo_fill(cr_);
                } else {
                    source(cr_, dark_ ? RGBA{1, 1, 1, 0.1} : RGBA{1, 1, 1, 1});
                    cairo_fill_preserve(cr_);
                    source(cr_, dark_ ? RGBA{1, 1, 1, 0.25} : RGBA{0, 0, 0, 0.25});
                    cairo_set_line_width(cr_, 0.8);
                    cairo_stroke(cr_);
                }
                Size t = pango::measure(cr_, o.title, cf, INFINITY);
                pango::draw(cr_, o.title, cf, {dot.maxX() + 6, dot.midY() - t.height / 2}, INFINITY, fg);
                y += 20;
            }
            break;
        }
        }
    }

    // The label, the minimum's text and the maximum's text each take their width from the box in
    // turn, and the track gets the rest. Their order matters because each step works on the box
    // that the one before has left.
    void paintSlider(const View& v, const Environment& e, Rect r, double alpha) {
        Rect box = r;
        if (!e.labelsHidden && !v.title.empty()) {
            double lw = labelLeft(v.title, e, r) + 8;
            box = {r.x + lw, r.y, std::max(0.0, r.width - lw), r.height};
        }
        Font small = Font::system(11);
        RGBA secondary = textColor(e, Color::secondary());
        if (!v.minimumValueLabel.empty()) {
            Size t = pango::measure(cr_, v.minimumValueLabel, small, INFINITY);
            pango::draw(cr_, v.minimumValueLabel, small, {box.x, box.midY() - t.height / 2}, INFINITY, secondary);
            box = {box.x + t.width + 6, box.y, std::max(0.0, box.width - t.width - 6), box.height};
        }
        if (!v.maximumValueLabel.empty()) {
            Size t = pango::measure(cr_, v.maximumValueLabel, small, INFINITY);
            pango::draw(cr_, v.maximumValueLabel, small, {box.maxX() - t.width, box.midY() - t.height / 2}, INFINITY, secondary);
            box.width = std::max(0.0, box.width - t.width - 6);
        }
        double knob = 18;
        // Half a knob is left free at each end, so the knob stays inside the box at both the
        // lowest and the highest value.
        Rect track{box.x + knob / 2, box.midY() - 2, std::max(0.0, box.width - knob), 4};
        roundedRect(cr_, track, 2);
        source(cr_, dark_ ? RGBA{1, 1, 1, 0.15} : RGBA{0, 0, 0, 0.1});
        cairo_fill(cr_);
        double span = v.upper - v.lower;
        // The value's place between the limits: 2.5 between 0 and 10 is 0.25, so on a 100-point
        // track the knob's centre is 25 points in. Values outside the limits stop at the ends, and
        // limits without a span between them put the knob at the start.
        double f = span > 0 ? std::clamp((v.value - v.lower) / span, 0.0, 1.0) : 0;
        // A NaN passes through the clamp unchanged and would spoil every coordinate after it.
        if (!std::isfinite(f)) f = 0;
        double kx = track.x + track.width * f;
        roundedRect(cr_, {track.x, track.y, kx - track.x, 4}, 2);
        source(cr_, withAlpha(accent(&v), alpha));
        cairo_fill(cr_);
        // Ticks are drawn for up to 20 steps, that is up to 21 marks; a finer slider gets none, as
        // they would run together. The limit also keeps the loop short when the step is tiny.
        if (v.step > 0 && span > 0 && span / v.step <= 20) {
            // The small addition keeps the tick at the upper limit when repeated adding ends a
            // hair above it.
            for (double t = v.lower; t <= v.upper + 1e-9; t += v.step) {
                double x = track.x + track.width * (t - v.lower) / span;
                fillRect({x - 0.5, track.maxY() + 4, 1, 4}, secondary);
            }
        }
        cairo_arc(cr_, kx, box.midY() + 0.5, knob / 2, 0, 2 * M_PI);
        source(cr_, {0, 0, 0, 0.2});
        cairo_fill(cr_);
        cairo_arc(cr_, kx, box.midY(), knob / 2 - 0.5, 0, 2 * M_PI);
        source(cr_, dark_ ? RGBA{0.85, 0.85, 0.85, 1} : RGBA{1, 1, 1, 1});
        cairo_fill(cr_);
    }

    // Plain, borderless and link buttons draw only their text or symbol and return early; the
    // other styles get a bezel first. A button counts as symbol-only when it has a symbol and no
    // title.
    void paintButton(const View& v, const Environment& e, Rect r, const Font& cf) {
        bool symbolOnly = v.title.empty() && !v.symbol.empty();
        RGBA tint = accent(&v);
        RGBA fg = v.buttonRole == ButtonRole::destructive ? rgb(Color::red()) : textColor(e);
        // Starts again from the full colour, so the 35% replaces the dimming that textColor has
        // already applied and doesn't add to it.
        if (e.disabled) fg = withAlpha(v.buttonRole == ButtonRole::destructive ? rgb(Color::red()) : rgb(Color::primary()), 0.35);
        switch (v.buttonStyle) {
        case ButtonStyle::plain:
        case ButtonStyle::borderless:
        case ButtonStyle::link: {
            RGBA c = v.buttonStyle == ButtonStyle::plain ? fg : withAlpha(tint, e.disabled ? 0.4 : 1);
            // A foreground set on the button itself wins over both the tint and the red of a
            // destructive role.
            if (v.foreground) c = textColor(e);
            if (v.isPressed) c = withAlpha(c, c.a * 0.55);  // a borderless button dims while held
            if (symbolOnly) {
                symbol(v.symbol, glyphRect(r, e), v, [&] {
                    // symbol() takes its colour from the environment, so the button's default
                    // colour is handed over in a copy, and only where no foreground is set.
                    Environment se = e;
                    if (!se.foreground) se.foreground = v.buttonStyle == ButtonStyle::plain ? Color::primary() : Color::accent();
                    return se;
                }());
            } else {
                Size t = pango::measure(cr_, v.title, cf, INFINITY);
                pango::draw(cr_, v.title, cf, {r.x, r.midY() - t.height / 2}, INFINITY, c);
            }
            return;
        }
        default: break;
        }
        bool prominent = v.buttonStyle == ButtonStyle::borderedProminent;
        Rect b{r.x, r.midY() - std::min(r.height, 22.0) / 2, r.width, std::min(r.height, 24.0)};
        // Only a prominent button shows its destructive role in the bezel; on an ordinary one the
        // tint isn't used, and red appears in the title.
        bezel(b, 5, prominent, withAlpha(v.buttonRole == ButtonRole::destructive && prominent ? rgb(Color::red()) : tint, e.disabled ? 0.45 : 1));
        if (v.isPressed) {
            // Held down: the bezel darkens until the mouse goes up or leaves it.
            roundedRect(cr_, b, 5);
            // A translucent layer over the finished bezel, black in light mode and white in dark
            // mode, so it works on any tint. It comes before the title, which keeps its full
            // colour.
            source(cr_, dark_ ? RGBA{1, 1, 1, 0.18} : RGBA{0, 0, 0, 0.16});
            cairo_fill(cr_);
        }
        // Prominent buttons have white titles whatever the role or the foreground, as they stand
        // on a filled colour.
        if (prominent) fg = {1, 1, 1, e.disabled ? 0.6 : 1};
        if (symbolOnly) {
            double s = std::ceil(e.font.pointSize() * 1.1);
            Environment se = e;
            symbol(v.symbol, {b.midX() - s / 2, b.midY() - s / 2, s, s}, v, se);
        } else {
            centeredText(v.title, cf, b, fg);
        }
    }

    // Borrowed, like the list of shown rectangles: both must outlive the painter, which frees
    // neither.
    cairo_t* cr_;
    Appearance ap_;
    bool dark_;
    const std::vector<Rect>* shown_;
};

// Draws in window coordinates from the very top, so it has to run before the origin is moved below
// the title bar. The darker line is the bar's own last point, not an addition to its height.
void paintTitleBar(cairo_t* cr, const RenderOptions& o) {
    bool dark = o.appearance == Appearance::dark;
    cairo_rectangle(cr, 0, 0, o.size.width, titleBarHeight);
    source(cr, dark ? RGBA{0.22, 0.22, 0.23, 1} : RGBA{0.91, 0.91, 0.91, 1});
    cairo_fill(cr);
    cairo_rectangle(cr, 0, titleBarHeight - 1, o.size.width, 1);
    source(cr, dark ? RGBA{0, 0, 0, 0.6} : RGBA{0, 0, 0, 0.12});
    cairo_fill(cr);
    RGBA disabled = dark ? RGBA{1, 1, 1, 0.2} : RGBA{0, 0, 0, 0.15};
    RGBA lights[3] = {o.closable ? RGBA{1, 0.37, 0.34, 1} : disabled, o.miniaturizable ? RGBA{1, 0.74, 0.18, 1} : disabled,
                      o.zoomable ? RGBA{0.16, 0.78, 0.25, 1} : disabled};
    // The three round buttons have their centres at 14, 34 and 54 points from the left. One that
    // isn't available is grey and keeps its place.
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, 14 + i * 20, titleBarHeight / 2, 6, 0, 2 * M_PI);
        source(cr, lights[i]);
        cairo_fill(cr);
    }
    if (o.windowTitle && !o.windowTitle->empty()) {
        Font f = Font::body().weighted(FontWeight::semibold);
        Size t = pango::measure(cr, *o.windowTitle, f, INFINITY);
        // Centred on the whole window's width, without regard to the buttons, and not shortened
        // when it is too long.
        pango::draw(cr, *o.windowTitle, f, {(o.size.width - t.width) / 2, (titleBarHeight - t.height) / 2}, INFINITY,
                    dark ? RGBA{1, 1, 1, 0.85} : RGBA{0, 0, 0, 0.85});
    }
}

std::string statusText(cairo_status_t s) { return cairo_status_to_string(s); }

// The window's pixels, transparent: (size + title bar) × scale.
std::expected<SurfacePtr, std::string> windowSurface(const RenderOptions& o) {
    auto size = windowPixelSize(o);
    if (!size) return std::unexpected(size.error());
    // cairo hands out new image surfaces fully transparent, so nothing has to be cleared before
    // the first painting. When the memory can't be had, the surface is in an error state, which
    // the next line turns into text.
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size->first, size->second));
    if (auto s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) return std::unexpected(statusText(s));
    return surface;
}

// The window background, and the title bar of a titled window.
void paintWindowFrame(cairo_t* cr, const RenderOptions& o) {
    // A titled window gets its background even when it isn't marked opaque; an untitled one that
    // isn't opaque stays transparent. cairo_paint fills the current clip, so painting a part
    // leaves the rest alone.
    if (o.opaque || o.windowTitle) {
        source(cr, Color::named(Color::Name::windowBackground).resolve(o.appearance));
        cairo_paint(cr);
    }
    if (o.windowTitle) paintTitleBar(cr, o);
}

// Paints the window (frame, title bar, placed tree) onto a transparent target; with `clip`
// (points, y down, in the whole window) only within those rectangles.
std::expected<void, std::string> paintPlaced(cairo_surface_t* target, const LayoutNode& layout, const RenderOptions& o,
                                             const std::vector<Rect>* clip) {
    double top = o.windowTitle ? titleBarHeight : 0;
    ContextPtr cr(cairo_create(target));
    // From here on all coordinates are points; only the rounding to whole pixels below works with
    // the scale directly.
    cairo_scale(cr.get(), o.scale, o.scale);
    std::vector<Rect> shown;
    if (clip) {
        // Whole pixels: a part drawn again blends nothing of what it replaces.
        for (const Rect& r : *clip) {
            // Each edge is moved outwards to a pixel border. At scale 2, x = 10.3 with a width of
            // 5 covers pixels 20.6 to 30.6, which becomes 20 to 31, or 10 to 15.5 in points.
            const double x0 = std::floor(r.x * o.scale) / o.scale, y0 = std::floor(r.y * o.scale) / o.scale;
            const double x1 = std::ceil((r.x + r.width) * o.scale) / o.scale;
            const double y1 = std::ceil((r.y + r.height) * o.scale) / o.scale;
            cairo_rectangle(cr.get(), x0, y0, x1 - x0, y1 - y0);
            // The clip counts from the window's top, but nodes are placed from below the title
            // bar, so the painter's copy is shifted up by the bar's height.
            shown.push_back({x0, y0 - top, x1 - x0, y1 - y0});
        }
        // The rectangles collected so far become one clip that covers them together. From an empty
        // list no path arises, and cairo then clips everything away.
        cairo_clip(cr.get());
        cairo_save(cr.get());
        // Old pixels go first: shadows, rounded edges and translucent colours would otherwise be
        // blended onto their earlier selves and grow darker with each painting.
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr.get());
        // Brings back the normal operator. The clip was set before the save, so it stays in force
        // for the rest of the function.
        cairo_restore(cr.get());
    }
    paintWindowFrame(cr.get(), o);

    cairo_save(cr.get());
    // Puts the tree's origin below the title bar. The clip after it keeps content that overflows
    // the window from being painted over the bar.
    cairo_translate(cr.get(), 0, top);
    cairo_rectangle(cr.get(), 0, 0, o.size.width, o.size.height);
    cairo_clip(cr.get());
    Painter(cr.get(), o.appearance, clip ? &shown : nullptr).paint(layout);
    cairo_restore(cr.get());
    // cairo may hold back drawing; flushing makes the pixels complete before anyone reads the
    // surface's memory.
    cairo_surface_flush(target);
    // A cairo context keeps its first error and ignores drawing after it, so a single check at the
    // end covers all the calls above.
    if (auto s = cairo_status(cr.get()); s != CAIRO_STATUS_SUCCESS) return std::unexpected(statusText(s));
    return {};
}

// Places the tree for the window's content size and paints it. The layout is made anew at each
// call; a caller that already has one can use renderPlaced.
std::expected<void, std::string> paintWindow(cairo_surface_t* target, const View& root, const RenderOptions& o,
                                             std::optional<Rect> clip) {
    // The layout measures with the same Pango code that the painter draws with, so the text fits
    // the frames it was given.
    auto metrics = makePangoTextMetrics();
    const LayoutNode layout = layoutTree(root, o.size, *metrics);
    if (!clip) return paintPlaced(target, layout, o, nullptr);
    const std::vector<Rect> clips{*clip};
    return paintPlaced(target, layout, o, &clips);
}

// Owns a surface of the right size from the start, so it needs neither the fit check nor the
// clearing that renderInto does for a caller's surface.
std::expected<SurfacePtr, std::string> renderSurface(const View& root, const RenderOptions& o) {
    auto made = windowSurface(o);
    if (!made) return std::unexpected(made.error());
    SurfacePtr surface = std::move(*made);
    if (auto painted = paintWindow(surface.get(), root, o, std::nullopt); !painted) return std::unexpected(painted.error());
    return surface;
}

// Counterpart of readBytes for writing: cairo calls it repeatedly with pieces of the file, and
// they are joined in order.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// Copies the pixels out, so the bitmap outlives the surface. Drawing must have been flushed
// beforehand, as the memory is read directly.
Bitmap bitmapOf(cairo_surface_t* s) {
    Bitmap b;
    b.width = cairo_image_surface_get_width(s);
    b.height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    b.pixels.resize(static_cast<std::size_t>(b.width) * b.height);
    // Copied row by row because cairo may pad its rows: the stride gives the distance between them
    // in the surface, while the bitmap's rows follow one another without a gap.
    for (int y = 0; y < b.height; ++y)
        std::memcpy(&b.pixels[static_cast<std::size_t>(y) * b.width], data + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(b.width) * 4);
    return b;
}

}  // namespace

// The pixel size of the whole window. Without a title, 300 × 200 points at scale 2 are 600 × 400
// pixels; with one, the bar's height is added before scaling. Fractions are rounded up, so the
// last partly covered pixel has its place.
std::expected<std::pair<int, int>, std::string> windowPixelSize(const RenderOptions& o) {
    // The first test is negated so that NaN is refused with zero and negative sizes. The upper
    // limit is for the content alone, before the title bar is added, and keeps the conversion to
    // int below in range.
    if (!(o.size.width > 0 && o.size.height > 0 && o.scale > 0) || o.size.width * o.scale > 16384 ||
        o.size.height * o.scale > 16384) {
        return std::unexpected("Can't draw a window of that size");
    }
    double top = o.windowTitle ? titleBarHeight : 0;
    return std::pair{static_cast<int>(std::ceil(o.size.width * o.scale)),
                     static_cast<int>(std::ceil((o.size.height + top) * o.scale))};
}

namespace {

// A caller's surface must have exactly the window's pixel size and the ARGB32 format, since
// nothing is scaled or converted to suit it. A null target is refused before cairo is asked about
// its properties.
std::expected<void, std::string> checkFits(cairo_surface_t* target, const RenderOptions& options) {
    auto size = windowPixelSize(options);
    if (!size) return std::unexpected(size.error());
    if (!target || cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 ||
        cairo_image_surface_get_width(target) != size->first || cairo_image_surface_get_height(target) != size->second)
        return std::unexpected("The surface doesn't fit the window");
    return {};
}

// Transparent pixels, as a new surface has.
void clearAll(cairo_surface_t* target) {
    ContextPtr clear(cairo_create(target));
    // Painting a transparent colour with the normal operator would change nothing; the clear
    // operator sets the pixels to zero.
    cairo_set_operator(clear.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(clear.get());
}

}  // namespace

// With a clip, pixels outside it keep what an earlier call drew, and paintPlaced empties those
// inside. Without one the whole surface is cleared, so the result doesn't depend on its earlier
// content.
std::expected<void, std::string> renderInto(cairo_surface_t* target, const View& root, const RenderOptions& options,
                                            std::optional<Rect> clip) {
    if (auto fits = checkFits(target, options); !fits) return fits;
    if (!clip) clearAll(target);
    return paintWindow(target, root, options, clip);
}

// Same as renderInto for a tree that is already placed, so it can be painted repeatedly without a
// new layout. The layout should have been made for the same content size as in `options`.
std::expected<void, std::string> renderPlaced(cairo_surface_t* target, const LayoutNode& layout,
                                              const RenderOptions& options, const std::vector<Rect>* clip) {
    if (auto fits = checkFits(target, options); !fits) return fits;
    if (!clip) clearAll(target);
    return paintPlaced(target, layout, options, clip);
}

std::expected<std::vector<std::uint8_t>, std::string> encodedPNG(cairo_surface_t* surface) {
    std::vector<std::uint8_t> png;
    if (auto s = cairo_surface_write_to_png_stream(surface, appendBytes, &png); s != CAIRO_STATUS_SUCCESS)
        return std::unexpected(statusText(s));
    return png;
}

// The surface lives only within this call; the bitmap takes a copy of its pixels.
std::expected<Bitmap, std::string> renderBitmap(const View& root, const RenderOptions& options) {
    auto surface = renderSurface(root, options);
    if (!surface) return std::unexpected(surface.error());
    return bitmapOf(surface->get());
}

std::expected<std::vector<std::uint8_t>, std::string> renderPNG(const View& root, const RenderOptions& options) {
    auto surface = renderSurface(root, options);
    if (!surface) return std::unexpected(surface.error());
    return encodedPNG(surface->get());
}

// Renders before opening the file, so a failed rendering leaves an existing file as it was.
// Opening then cuts it to nothing, and a failure in writing can leave it incomplete.
std::expected<void, std::string> writePNG(const View& root, const RenderOptions& options, const std::string& path) {
    auto png = renderPNG(root, options);
    if (!png) return std::unexpected(png.error());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    // Closed by hand before the check, because buffered bytes may reach the disk only now; a full
    // disk would otherwise go unnoticed. Failing to open the file sets the same error state.
    out.close();
    if (!out) return std::unexpected("Couldn't write " + path);
    return {};
}

// Gives pixels in one format, ARGB32, whatever the picture's own. Broken or truncated bytes, and
// empty ones, come back as cairo's error text.
std::expected<Bitmap, std::string> decodePNG(const std::vector<std::uint8_t>& png) {
    ReadState state{&png};
    SurfacePtr surface(cairo_image_surface_create_from_png_stream(readBytes, &state));
    if (auto s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) return std::unexpected(statusText(s));
    cairo_surface_t* s = surface.get();
    if (cairo_image_surface_get_format(s) != CAIRO_FORMAT_ARGB32) {
        // Opaque images come back as RGB24; copy onto ARGB so callers see one format.
        SurfacePtr argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(s),
                                                   cairo_image_surface_get_height(s)));
        ContextPtr cr(cairo_create(argb.get()));
        cairo_set_source_surface(cr.get(), s, 0, 0);
        cairo_paint(cr.get());
        cairo_surface_flush(argb.get());
        // The copy is made while the temporary surface is still alive; both surfaces are freed on
        // return.
        return bitmapOf(argb.get());
    }
    return bitmapOf(s);
}

// Draws a window around a finished picture instead of a view tree and returns it as a PNG.
// `pictureFrame` is in points, counted from below the title bar, and the picture is cut where it
// leaves the window's content.
std::expected<std::vector<std::uint8_t>, std::string> renderWindowPicture(const RenderOptions& options,
                                                                          const std::vector<std::uint8_t>& picture,
                                                                          Rect pictureFrame) {
    auto made = windowSurface(options);
    if (!made) return std::unexpected(made.error());
    SurfacePtr surface = std::move(*made);
    ContextPtr cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), options.scale, options.scale);
    // Only a titled window gets a frame and background here; an untitled one stays transparent
    // around the picture, even when marked opaque.
    if (options.windowTitle) paintWindowFrame(cr.get(), options);

    // No bytes means no picture, which is accepted: the result is the bare window. Bytes that
    // don't decode are an error.
    if (!picture.empty()) {
        ReadState state{&picture};
        SurfacePtr image(cairo_image_surface_create_from_png_stream(readBytes, &state));
        if (auto s = cairo_surface_status(image.get()); s != CAIRO_STATUS_SUCCESS) return std::unexpected(statusText(s));
        const int width = cairo_image_surface_get_width(image.get());
        const int height = cairo_image_surface_get_height(image.get());
        // Checked before the scaling below divides by the picture's width and height.
        if (width <= 0 || height <= 0 || !(pictureFrame.width > 0 && pictureFrame.height > 0))
            return std::unexpected("Can't draw a picture of that size");
        cairo_save(cr.get());
        // The order counts: below the title bar first, then the clip in window points, then the
        // move to the picture's place, and the scaling last, so that it affects only the picture.
        cairo_translate(cr.get(), 0, options.windowTitle ? titleBarHeight : 0);
        cairo_rectangle(cr.get(), 0, 0, options.size.width, options.size.height);
        cairo_clip(cr.get());
        cairo_translate(cr.get(), pictureFrame.x, pictureFrame.y);
        // Stretches the picture to the frame, each direction by itself: 100 × 50 pixels in a frame
        // of 200 × 200 are scaled by 2 across and by 4 down.
        cairo_scale(cr.get(), pictureFrame.width / width, pictureFrame.height / height);
        cairo_set_source_surface(cr.get(), image.get(), 0, 0);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
    }
    cairo_surface_flush(surface.get());
    // Checked before encoding, so an error in drawing is reported and not saved as an unfinished
    // picture.
    if (auto s = cairo_status(cr.get()); s != CAIRO_STATUS_SUCCESS) return std::unexpected(statusText(s));
    return encodedPNG(surface.get());
}

}  // namespace kelvory::ui
