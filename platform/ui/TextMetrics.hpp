#pragma once

#include <limits>
#include <memory>
#include <string>

#include "platform/ui/Font.hpp"
#include "platform/ui/Geometry.hpp"

namespace kelvory::ui {

// Sizes of set text, for the layout. The renderer's Pango implementation is the one the
// build uses; the layout takes the interface so its rules stay apart from the drawing.
class TextMetrics {
public:
    virtual ~TextMetrics() = default;
    // The size of `text` in `font`, wrapped at `maxWidth` points (infinity: one line per
    // paragraph). Widths and heights are whole points, rounded up.
    virtual Size measure(const std::string& text, const Font& font,
                         double maxWidth = std::numeric_limits<double>::infinity()) const = 0;
};

// Text set with Pango in the fonts fontconfig finds.
std::unique_ptr<TextMetrics> makePangoTextMetrics();

}  // namespace kelvory::ui
