#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tablet/pipeline/RawValue.hpp"

namespace kelvory {

enum class DrawStyle { glideToAim, pressToDraw };

constexpr std::string_view rawValue(DrawStyle style) {
    return style == DrawStyle::glideToAim ? "glideToAim" : "pressToDraw";
}
constexpr std::string_view label(DrawStyle style) {
    return style == DrawStyle::glideToAim ? "Glide to aim, touch to draw" : "Press to draw";
}
template <>
inline constexpr std::array allCases<DrawStyle>{DrawStyle::glideToAim, DrawStyle::pressToDraw};

// The raw readings of the pen contact in one frame, in the trackpad's own units; a value
// that is not a positive finite number was not reported.
struct ContactReading {
    double pressure = 0;
    double size = 0;
    double density = 0;

    constexpr bool operator==(const ContactReading&) const = default;
};

// Level 1 at `down`, level 0 at `lift`; `firm` is full strength.
struct ContactBand {
    double down = 0;
    double lift = 0;
    double firm = 0;

    constexpr bool operator==(const ContactBand&) const = default;

    bool isValid() const;
    // Unclamped: (value − lift) / (down − lift).
    constexpr double score(double value) const { return (value - lift) / (down - lift); }
    double firmness(double value) const;
    constexpr ContactBand lerp(const ContactBand& to, double t) const {
        return {down + (to.down - down) * t, lift + (to.lift - lift) * t, firm + (to.firm - firm) * t};
    }
};

struct ContactThresholds {
    ContactBand stillSize;
    ContactBand movingSize;
    std::optional<ContactBand> movingPressure;
    std::optional<double> stillDensityFloor;

    static const ContactThresholds standard;

    constexpr bool operator==(const ContactThresholds&) const = default;

    // The size band for a motion fraction (clamped to 0...1) between still and moving.
    ContactBand size(double motion) const;
    // Shifted by the touch-sensitivity setting; 0.5 changes nothing.
    ContactThresholds adjusted(double sensitivity) const;
    bool isValid() const;
};

inline constexpr ContactThresholds ContactThresholds::standard{
    ContactBand{0.44, 0.38, 0.75}, ContactBand{0.58, 0.47, 0.95}, ContactBand{12, 7, 45}, 0.84};

}  // namespace kelvory
