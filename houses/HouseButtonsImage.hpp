#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/StatusMenuItem.hpp"
#include "platform/ui/DrawingImage.hpp"

namespace kelvory {

// The house buttons' picture: one tag-shaped glyph per house, House 1 leftmost, hollow while
// the house is open and filled (its symbol punched out) while it is closed.
namespace HouseButtonsImage {

inline constexpr double glyphWidth = 21;
inline constexpr double glyphHeight = 16;
inline constexpr double glyphPitch = 26;

// A template image, 21 points wide for one house and 26 more for each further one.
std::shared_ptr<ui::DrawingImage> make(const std::vector<std::string>& symbols, int openCount);
// Draws one glyph into the current graphics context (y up), filling `cell`.
void drawGlyph(const std::string& symbol, bool open, ui::Rect cell);
// Which glyph an x offset from the image's left edge falls on; none without houses.
std::optional<int> glyphIndex(int houseCount, double x);

// A divider's look while houses are arranged: rounded dashes up a thin template image.
std::shared_ptr<ui::DrawingImage> marker(double width = 5, double height = 18);
// The dashes' bottoms, from the image's bottom, for an image of that height.
std::vector<double> markerDashes(double height);
std::string markerToolTip(const std::string& houseName);

// The image as the status bar shows it: PNG drawn at twice its size, `width` points wide.
// None when it cannot be drawn.
std::optional<StatusItemImage> statusItemImage(const ui::DrawingImage& image);

}  // namespace HouseButtonsImage

}  // namespace kelvory
