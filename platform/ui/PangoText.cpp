#include "platform/ui/PangoText.hpp"

#include <pango/pangocairo.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/ui/TextMetrics.hpp"

namespace kelvory::ui::pango {
namespace {

// DejaVu runs wider than the Mac's system font; a slightly smaller size keeps the
// proportions of a Mac window.
constexpr double sizeFactor = 0.92;

PangoWeight weightOf(FontWeight w) {
    switch (w) {
    case FontWeight::ultraLight: return PANGO_WEIGHT_ULTRALIGHT;
    case FontWeight::thin: return PANGO_WEIGHT_THIN;
    case FontWeight::light: return PANGO_WEIGHT_LIGHT;
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    case FontWeight::heavy: return PANGO_WEIGHT_HEAVY;
    case FontWeight::black: return PANGO_WEIGHT_ULTRAHEAVY;
    }
    return PANGO_WEIGHT_NORMAL;
}

struct LayoutDeleter {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

LayoutPtr makeLayout(cairo_t* cr, const std::string& text, const Font& font, double maxWidth) {
    LayoutPtr layout(pango_cairo_create_layout(cr));
    // Unhinted metrics: text measured on the scratch surface sets the same at any scale.
    PangoContext* context = pango_layout_get_context(layout.get());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
    pango_layout_context_changed(layout.get());
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, font.monospaced ? "DejaVu Sans Mono,Monospace" : "DejaVu Sans,Sans");
    pango_font_description_set_weight(d, weightOf(font.resolvedWeight()));
    pango_font_description_set_absolute_size(d, font.pointSize() * sizeFactor * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), d);
    pango_font_description_free(d);
    if (font.monospacedDigits && !font.monospaced) {
        // DejaVu's digits are already of equal width; ask for tabular figures anyway.
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum=1"));
        pango_layout_set_attributes(layout.get(), attrs);
        pango_attr_list_unref(attrs);
    }
    if (std::isfinite(maxWidth) && maxWidth > 0) {
        pango_layout_set_width(layout.get(), static_cast<int>(maxWidth * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    return layout;
}

// One scratch surface to measure on, per thread.
cairo_t* scratch() {
    thread_local struct Scratch {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(surface);
        ~Scratch() {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    } s;
    return s.cr;
}

// Measures are kept: a page built again measures the same texts in the same fonts, and setting
// a text is what laying a page out costs.
class PangoTextMetrics final : public TextMetrics {
public:
    Size measure(const std::string& text, const Font& font, double maxWidth) const override {
        // NaN orders with nothing: such a measure isn't kept.
        if (std::isnan(maxWidth) || (font.size && std::isnan(*font.size))) return pango::measure(scratch(), text, font, maxWidth);
        Key key{text, font.style, font.size, font.weight, font.monospaced, font.monospacedDigits, maxWidth};
        if (auto found = measured_.find(key); found != measured_.end()) return found->second;
        if (measured_.size() >= mostKept) measured_.clear();
        const Size size = pango::measure(scratch(), text, font, maxWidth);
        measured_.emplace(std::move(key), size);
        return size;
    }

private:
    static constexpr std::size_t mostKept = 4096;
    using Key = std::tuple<std::string, TextStyle, std::optional<double>, std::optional<FontWeight>, bool, bool, double>;
    mutable std::map<Key, Size> measured_;
};

}  // namespace

Size measure(cairo_t* cr, const std::string& text, const Font& font, double maxWidth) {
    if (text.empty()) return {0, std::ceil(font.pointSize() * 1.2)};
    LayoutPtr layout = makeLayout(cr, text, font, maxWidth);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return {std::ceil(logical.width / double(PANGO_SCALE)), std::ceil(logical.height / double(PANGO_SCALE))};
}

void draw(cairo_t* cr, const std::string& text, const Font& font, Point at, double width, RGBA color, Align align, Cut cut) {
    if (text.empty()) return;
    // A hair of slack so text measured on one line is not wrapped again when drawn.
    LayoutPtr layout = makeLayout(cr, text, font, std::isfinite(width) ? width + 1 : width);
    if (cut.lines > 0 && std::isfinite(width)) {
        pango_layout_set_height(layout.get(), -cut.lines);
        pango_layout_set_ellipsize(layout.get(), cut.mode == TruncationMode::head     ? PANGO_ELLIPSIZE_START
                                                 : cut.mode == TruncationMode::middle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                      : PANGO_ELLIPSIZE_END);
    }
    if (std::isfinite(width) && align != Align::leading) {
        pango_layout_set_alignment(layout.get(), align == Align::center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_RIGHT);
    }
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_move_to(cr, at.x, at.y);
    pango_cairo_show_layout(cr, layout.get());
    cairo_new_path(cr);  // the move_to above must not join the next shape
}

}  // namespace kelvory::ui::pango

namespace kelvory::ui {

std::unique_ptr<TextMetrics> makePangoTextMetrics() { return std::make_unique<pango::PangoTextMetrics>(); }

}  // namespace kelvory::ui
