/*
 * Converts a reported trackpad surface size to points and rejects failed or implausible answers.
 */
#include "tablet/app/TabletMultitouchLibrary.hpp"

namespace kelvory {

std::optional<Size2> TabletMultitouchLibrary::surfaceFromDimensions(std::int32_t status, std::int32_t width,
                                                                    std::int32_t height) {
    if (status != 0 || width <= 0 || height <= 0) return std::nullopt;
    // Millimetres, then inches, then 72 points an inch: 16000 is 160 mm, about 6.3 inches, so
    // about 453.5 points.
    auto points = [](std::int32_t hundredths) { return static_cast<double>(hundredths) / 100.0 / 25.4 * 72.0; };
    const Size2 size{points(width), points(height)};
    if (size.width < 100 || size.width > 1000 || size.height < 60 || size.height > 800) return std::nullopt;
    return size;
}

}  // namespace kelvory
