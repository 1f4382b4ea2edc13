/*
 * Holds a colour as a name plus an opacity, with fixed components beside them for custom colours.
 * Pages build one through the factories and may fade it with opacity(); no appearance is needed
 * until resolve() turns it into the RGBA that gets drawn. The same Color therefore serves both
 * light and dark.
 */
#pragma once

#include <string>

namespace kelvory::ui {

enum class Appearance { light, dark };

// A colour with components in 0...1, as drawn.
struct RGBA {
    double r = 0;
    double g = 0;
    double b = 0;
    double a = 1;
    bool operator==(const RGBA&) const = default;
};

// A colour as pages name it: a system colour that follows the appearance, or a fixed one.
class Color {
public:
    enum class Name {
        // The one name whose components come from rgba_; the others ignore that field when
        // resolved.
        custom,
        primary, secondary, tertiary, accent,
        red, orange, yellow, green, mint, teal, cyan, blue, indigo, purple, pink, brown, gray,
        white, black, clear,
        windowBackground, controlBackground, separator,
    };

    // A default Color is primary at full opacity, not transparent.
    Color() = default;
    static Color rgb(double r, double g, double b, double a = 1) { return Color(Name::custom, {r, g, b, a}); }
    // Leaves rgba_ at its default, so two colours made from the same name compare equal.
    static Color named(Name n) { return Color(n, {}); }

    static Color primary() { return named(Name::primary); }
    static Color secondary() { return named(Name::secondary); }
    static Color tertiary() { return named(Name::tertiary); }
    static Color accent() { return named(Name::accent); }
    static Color red() { return named(Name::red); }
    static Color orange() { return named(Name::orange); }
    static Color yellow() { return named(Name::yellow); }
    static Color green() { return named(Name::green); }
    static Color mint() { return named(Name::mint); }
    static Color teal() { return named(Name::teal); }
    static Color cyan() { return named(Name::cyan); }
    static Color blue() { return named(Name::blue); }
    static Color indigo() { return named(Name::indigo); }
    static Color purple() { return named(Name::purple); }
    static Color pink() { return named(Name::pink); }
    static Color brown() { return named(Name::brown); }
    // AppKit's system gray.
    static Color gray() { return named(Name::gray); }
    static Color white() { return named(Name::white); }
    static Color black() { return named(Name::black); }
    static Color clear() { return named(Name::clear); }

    Name name() const { return name_; }
    double opacityValue() const { return opacity_; }
    // Multiplies into the opacity already there instead of replacing it: 0.5 applied twice leaves
    // 0.25. The original is unchanged, and the factor is not clamped.
    Color opacity(double o) const {
        Color c = *this;
        c.opacity_ *= o;
        return c;
    }

    // The drawn colour in an appearance, opacity applied.
    RGBA resolve(Appearance appearance) const;

    // "orange", "blue 0.14", "#336699" for the text dump.
    std::string description() const;

    // Compares how the colour is stored, not how it looks: accent and blue differ here although
    // they resolve to the same components.
    bool operator==(const Color&) const = default;

private:
    Color(Name n, RGBA c) : name_(n), rgba_(c) {}

    Name name_ = Name::primary;
    RGBA rgba_{};
    double opacity_ = 1;
};

}  // namespace kelvory::ui
