#pragma once

// Private to platform/ui: text setting shared by the metrics and the renderer.

#include <cairo.h>

#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui::pango {

enum class Align { leading, center, trailing };

// Size of the text wrapped at maxWidth (infinity: no wrapping), whole points rounded up.
Size measure(cairo_t* cr, const std::string& text, const Font& font, double maxWidth);

// How a drawn text is cut: to at most `lines` lines (0: none), the ellipsis where `mode` says.
struct Cut {
    int lines = 0;
    TruncationMode mode = TruncationMode::tail;
};

// Draws the text with its top-left corner at `at`, wrapped at `width` (infinity: none).
void draw(cairo_t* cr, const std::string& text, const Font& font, Point at, double width, RGBA color,
          Align align = Align::leading, Cut cut = {});

}  // namespace kelvory::ui::pango
