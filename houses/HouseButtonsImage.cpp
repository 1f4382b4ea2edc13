/*
 * Draws the row of house glyphs and the dashed divider marker as template images, and turns such
 * an image into a PNG for the status bar. make and marker only pair a size with a drawing closure,
 * which copies its inputs and paints into whatever graphics context is current when it runs.
 * statusItemImage provides that context over a bitmap of its own. glyphIndex undoes the spacing
 * used by make, so the two must agree on glyphPitch.
 */
#include "houses/HouseButtonsImage.hpp"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Renderer.hpp"
#include "platform/ui/SymbolArt.hpp"

namespace kelvory::HouseButtonsImage {

std::shared_ptr<ui::DrawingImage> make(const std::vector<std::string>& symbols, int openCount) {
    // An empty list still gets the width of one glyph, so the image is never zero wide, though
    // nothing is drawn in it.
    const double count = static_cast<double>(std::max<std::size_t>(symbols.size(), 1));
    // The space between glyphs is 26 - 21 = 5 points, one fewer than there are glyphs: three
    // symbols give 21 * 3 + 5 * 2 = 73 points.
    const ui::Size size{glyphWidth * count + (glyphPitch - glyphWidth) * (count - 1), glyphHeight};
    auto image = ui::DrawingImage::withSize(size, false, [symbols, openCount](ui::Rect) {
        for (std::size_t i = 0; i < symbols.size(); ++i)
            drawGlyph(symbols[i], static_cast<int>(i) < openCount,
                      ui::Rect{glyphPitch * static_cast<double>(i), 0, glyphWidth, glyphHeight});
        return true;
    });
    image->setTemplate(true);
    return image;
}

void drawGlyph(const std::string& symbol, bool open, ui::Rect cell) {
    auto* context = ui::GraphicsContext::current();
    if (!context) return;
    cairo_t* cr = context->cairo();
    // The inset of 1 point leaves room for the outer half of the 1.3 point stroke, 0.65, so a
    // glyph isn't clipped at the image's edge.
    const ui::Rect box{cell.x + 1, cell.y + 1, cell.width - 2, cell.height - 2};
    cairo_save(cr);
    // A tag whose point faces left.
    cairo_new_path(cr);
    cairo_move_to(cr, box.maxX(), box.y);
    cairo_line_to(cr, box.x + 5, box.y);
    cairo_line_to(cr, box.x, box.y + box.height / 2);
    cairo_line_to(cr, box.x + 5, box.y + box.height);
    cairo_line_to(cr, box.maxX(), box.y + box.height);
    cairo_close_path(cr);
    cairo_set_line_width(cr, 1.3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    // Filling has to preserve the path, because a plain fill would clear it and leave nothing to
    // stroke. Both states get the stroke, so open and closed tags have the same outer size.
    if (!open) cairo_fill_preserve(cr);
    cairo_stroke(cr);

    if (ui::symbols::isKnown(symbol)) {
        // In a 21 by 16 cell the box is 19 by 14. The symbol gets a 9 point square past the 5
        // point tip, with 2.5 points free on each side: 5 + 2.5 + 9 + 2.5 = 19.
        const double side = 14 - 2 * 2.5;
        const ui::Rect symbolBox{box.x + 5 + 2.5, box.y + 2.5, side, side};
        // The symbol at point size 8, shrunk to fit but never enlarged.
        constexpr double natural = 8;
        const double scale = std::min({1.0, symbolBox.height / natural, symbolBox.width / natural});
        const double drawn = natural * scale;
        const double x = symbolBox.x + (symbolBox.width - drawn) / 2;
        const double y = symbolBox.y + (symbolBox.height - drawn) / 2;
        // Symbols draw with y running down.
        cairo_push_group(cr);
        // Moving the origin to the square's top edge and then negating y keeps the symbol upright
        // in this y-up context.
        cairo_translate(cr, x, y + drawn);
        cairo_scale(cr, 1, -1);
        ui::symbols::SymbolColors colors;
        colors.mark = {0, 0, 0, 1};
        colors.container = {0, 0, 0, 1};
        ui::symbols::draw(cr, symbol, ui::Rect{0, 0, drawn, drawn}, colors);
        // Popping the group also restores the state saved by the push, which ends the shift and
        // flip. The finished symbol becomes the source, so the operator below acts on it as a
        // whole.
        cairo_pop_group_to_source(cr);
        // On a closed house the symbol is cut out of the filled tag.
        cairo_set_operator(cr, open ? CAIRO_OPERATOR_OVER : CAIRO_OPERATOR_DEST_OUT);
        cairo_paint(cr);
    }
    // This also resets the operator; otherwise the next glyph in the row would be drawn with the
    // cut-out one.
    cairo_restore(cr);
}

// The space right of a glyph counts as part of that glyph, and offsets beyond either end go to the
// nearest one. With three houses, x = 24 gives 0, x = 30 gives 1 and x = 100 gives slot 3, held to
// 2.
std::optional<int> glyphIndex(int houseCount, double x) {
    if (houseCount < 1) return std::nullopt;
    const double slot = std::floor(x / glyphPitch);
    if (!(slot >= 1)) return 0;  // NaN too
    // The limit is applied before the cast, since converting a double too large for int is
    // undefined.
    return static_cast<int>(std::min(slot, static_cast<double>(houseCount - 1)));
}

// Dashes are 3 points tall and start every 5, with a point kept free at both ends. A height of 18
// gives 1, 6 and 11, as 16 + 3 would pass 17; a height below 5 gives none.
std::vector<double> markerDashes(double height) {
    std::vector<double> bottoms;
    for (double y = 1; y + 3 <= height - 1; y += 5) bottoms.push_back(y);
    return bottoms;
}

std::shared_ptr<ui::DrawingImage> marker(double width, double height) {
    auto image = ui::DrawingImage::withSize({width, height}, false, [width, height](ui::Rect) {
        auto* context = ui::GraphicsContext::current();
        if (!context) return true;
        cairo_t* cr = context->cairo();
        constexpr double dashWidth = 1.5, dashHeight = 3, radius = 0.75;
        cairo_save(cr);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        for (double y : markerDashes(height)) {
            const double x = width / 2 - dashWidth / 2;
            // Without a new subpath, the arc would first draw a line from the previous dash to
            // this one.
            cairo_new_sub_path(cr);
            cairo_arc(cr, x + dashWidth - radius, y + radius, radius, -M_PI / 2, 0);
            cairo_arc(cr, x + dashWidth - radius, y + dashHeight - radius, radius, 0, M_PI / 2);
            cairo_arc(cr, x + radius, y + dashHeight - radius, radius, M_PI / 2, M_PI);
            cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
        cairo_restore(cr);
        return true;
    });
    image->setTemplate(true);
    return image;
}

std::string markerToolTip(const std::string& houseName) {
    return "End of " + houseName + " (Kelvory is arranging houses)";
}

std::optional<StatusItemImage> statusItemImage(const ui::DrawingImage& image) {
    constexpr double scale = 2;
    const int width = static_cast<int>(std::ceil(image.size().width * scale));
    const int height = static_cast<int>(std::ceil(image.size().height * scale));
    // The limit is in pixels, so at scale 2 an image may be at most 2048 points on a side.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return std::nullopt;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cairo(cairo_create(surface.get()), cairo_destroy);
    // Points with the origin at the bottom left, as images draw.
    cairo_scale(cairo.get(), scale, scale);
    cairo_translate(cairo.get(), 0, image.size().height);
    cairo_scale(cairo.get(), 1, -1);
    ui::GraphicsContext context(cairo.get());
    {
        ui::GraphicsContext::Scope scope(&context);
        if (!image.drawIn(ui::Rect{0, 0, image.size().width, image.size().height})) return std::nullopt;
    }
    cairo.reset();
    auto png = ui::encodedPNG(surface.get());
    if (!png) return std::nullopt;
    return StatusItemImage{std::move(*png), image.size().width, image.isTemplate()};
}

}  // namespace kelvory::HouseButtonsImage
