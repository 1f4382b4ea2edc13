/*
 * Turns a Color into the components to draw and into its text for the dump. Both paths branch on
 * the name: a custom colour uses its stored components, while other names go through a table,
 * which for drawing also depends on the appearance. Opacity comes last in both, on top of whatever
 * alpha the colour already has.
 */
#include "platform/ui/Color.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kelvory::ui {
namespace {

// Reads v as 0xRRGGBB: hex(0xFF9500) gives r 1, g 149/255 (about 0.584) and b 0. Bits above the
// low 24 are ignored; alpha comes only from `a`.
RGBA hex(unsigned v, double a = 1) {
    return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, a};
}

// Light and dark values of the system colours.
RGBA systemColor(Color::Name n, bool dark) {
    using N = Color::Name;
    switch (n) {
    case N::red: return hex(dark ? 0xFF453A : 0xFF3B30);
    case N::orange: return hex(dark ? 0xFF9F0A : 0xFF9500);
    case N::yellow: return hex(dark ? 0xFFD60A : 0xFFCC00);
    case N::green: return hex(dark ? 0x30D158 : 0x28CD41);
    case N::mint: return hex(dark ? 0x63E6E2 : 0x00C7BE);
    case N::teal: return hex(dark ? 0x40C8E0 : 0x30B0C7);
    case N::cyan: return hex(dark ? 0x64D2FF : 0x32ADE6);
    case N::blue: return hex(dark ? 0x0A84FF : 0x007AFF);
    case N::accent: return hex(dark ? 0x0A84FF : 0x007AFF);
    case N::indigo: return hex(dark ? 0x5E5CE6 : 0x5856D6);
    case N::purple: return hex(dark ? 0xBF5AF2 : 0xAF52DE);
    case N::pink: return hex(dark ? 0xFF375F : 0xFF2D55);
    case N::brown: return hex(dark ? 0xAC8E68 : 0xA2845E);
    case N::gray: return hex(dark ? 0x98989D : 0x8E8E93);
    case N::white: return {1, 1, 1, 1};
    case N::black: return {0, 0, 0, 1};
    case N::clear: return {0, 0, 0, 0};
    // These text colours carry their own alpha, which resolve() multiplies by the opacity:
    // secondary at opacity 0.5 in light ends at 0.25.
    case N::primary: return dark ? RGBA{1, 1, 1, 0.85} : RGBA{0, 0, 0, 0.85};
    case N::secondary: return dark ? RGBA{1, 1, 1, 0.55} : RGBA{0, 0, 0, 0.5};
    case N::tertiary: return dark ? RGBA{1, 1, 1, 0.25} : RGBA{0, 0, 0, 0.26};
    case N::windowBackground: return dark ? hex(0x1E1E1E) : hex(0xEDEDED);
    case N::controlBackground: return dark ? hex(0x2B2B2B) : hex(0xFFFFFF);
    case N::separator: return dark ? RGBA{1, 1, 1, 0.1} : RGBA{0, 0, 0, 0.1};
    case N::custom: break;
    }
    // The result for custom, whose components live in the Color and not in this table: opaque
    // black, from RGBA's defaults.
    return {};
}

const char* nameText(Color::Name n) {
    using N = Color::Name;
    switch (n) {
    case N::custom: return "custom";
    case N::primary: return "primary";
    case N::secondary: return "secondary";
    case N::tertiary: return "tertiary";
    case N::accent: return "accent";
    case N::red: return "red";
    case N::orange: return "orange";
    case N::yellow: return "yellow";
    case N::green: return "green";
    case N::mint: return "mint";
    case N::teal: return "teal";
    case N::cyan: return "cyan";
    case N::blue: return "blue";
    case N::indigo: return "indigo";
    case N::purple: return "purple";
    case N::pink: return "pink";
    case N::brown: return "brown";
    case N::gray: return "gray";
    case N::white: return "white";
    case N::black: return "black";
    case N::clear: return "clear";
    case N::windowBackground: return "windowBackground";
    case N::controlBackground: return "controlBackground";
    case N::separator: return "separator";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace

RGBA Color::resolve(Appearance appearance) const {
    RGBA c = name_ == Name::custom ? rgba_ : systemColor(name_, appearance == Appearance::dark);
    c.a *= opacity_;
    return c;
}

std::string Color::description() const {
    std::string text;
    if (name_ == Name::custom) {
        // The clamp keeps each channel to two hex digits even when a component lies outside 0...1;
        // 0.5 becomes 127.5, rounds to 128 and prints as 80.
        auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        text = fmt::format("#{:02X}{:02X}{:02X}", byte(rgba_.r), byte(rgba_.g), byte(rgba_.b));
        // The colour's own alpha is labelled, the opacity is a bare number: rgb(1, 0, 0,
        // 0.5).opacity(0.5) reads "#FF0000 alpha 0.5 0.5".
        if (rgba_.a != 1) text += fmt::format(" alpha {:g}", rgba_.a);
    } else {
        text = nameText(name_);
    }
    if (opacity_ != 1) text += fmt::format(" {:g}", opacity_);
    return text;
}

}  // namespace kelvory::ui
