/*
 * Works out the size and weight a Font ends up with, and its text for the dump. An explicit size
 * or weight takes precedence over what the text style implies, and the style fills in what is
 * absent.
 */
#include "platform/ui/Font.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kelvory::ui {
namespace {

const char* styleName(TextStyle s) {
    switch (s) {
    case TextStyle::largeTitle: return "largeTitle";
    case TextStyle::title: return "title";
    case TextStyle::title2: return "title2";
    case TextStyle::title3: return "title3";
    case TextStyle::headline: return "headline";
    case TextStyle::subheadline: return "subheadline";
    case TextStyle::body: return "body";
    case TextStyle::callout: return "callout";
    case TextStyle::footnote: return "footnote";
    case TextStyle::caption: return "caption";
    case TextStyle::caption2: return "caption2";
    }
    // Only a value outside the enumerators gets here; it reads as body, matching the fallback size
    // of 13 in pointSize().
    return "body";
}

const char* weightName(FontWeight w) {
    switch (w) {
    case FontWeight::ultraLight: return "ultraLight";
    case FontWeight::thin: return "thin";
    case FontWeight::light: return "light";
    case FontWeight::regular: return "regular";
    case FontWeight::medium: return "medium";
    case FontWeight::semibold: return "semibold";
    case FontWeight::bold: return "bold";
    case FontWeight::heavy: return "heavy";
    case FontWeight::black: return "black";
    }
    return "regular";
}

}  // namespace

// With an explicit size the style isn't consulted, even when that size is unusable: 999 is kept,
// while 0, 1000 and NaN give 13.
double Font::pointSize() const {
    // A size that can't be drawn falls back to the body size.
    if (size) return std::isfinite(*size) && *size > 0 && *size < 1000 ? *size : 13;
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::subheadline: return 11;
    case TextStyle::body: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::footnote: return 10;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    }
    return 13;
}

FontWeight Font::resolvedWeight() const {
    if (weight) return *weight;
    // Headline is the one style with a weight of its own, and it loses it once a size is set.
    return !size && style == TextStyle::headline ? FontWeight::bold : FontWeight::regular;
}

std::string Font::description() const {
    std::string text = size ? fmt::format("system {:g}", *size) : std::string(styleName(style));
    // Prints only a weight that was asked for: a plain headline reads "headline" although it
    // resolves to bold.
    if (weight) text += fmt::format(" {}", weightName(*weight));
    if (monospaced) text += " monospaced";
    if (monospacedDigits) text += " monospacedDigits";
    return text;
}

}  // namespace kelvory::ui
