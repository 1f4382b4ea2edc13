#pragma once

#include <optional>
#include <string>

namespace kelvory::ui {

enum class TextStyle { largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };
enum class FontWeight { ultraLight, thin, light, regular, medium, semibold, bold, heavy, black };

// A font as pages ask for it: a text style, or a system size, with weight and digit style.
struct Font {
    TextStyle style = TextStyle::body;
    std::optional<double> size;           // a system font of this size instead of the style's
    std::optional<FontWeight> weight;     // absent: the style's own weight
    bool monospaced = false;              // the whole text in the monospaced face
    bool monospacedDigits = false;        // digits of equal width

    static Font of(TextStyle s) { return Font{s}; }
    static Font system(double points, FontWeight w = FontWeight::regular) {
        Font f;
        f.size = points;
        f.weight = w;
        return f;
    }
    static Font largeTitle() { return of(TextStyle::largeTitle); }
    static Font title() { return of(TextStyle::title); }
    static Font title2() { return of(TextStyle::title2); }
    static Font title3() { return of(TextStyle::title3); }
    static Font headline() { return of(TextStyle::headline); }
    static Font subheadline() { return of(TextStyle::subheadline); }
    static Font body() { return of(TextStyle::body); }
    static Font callout() { return of(TextStyle::callout); }
    static Font footnote() { return of(TextStyle::footnote); }
    static Font caption() { return of(TextStyle::caption); }
    static Font caption2() { return of(TextStyle::caption2); }

    Font weighted(FontWeight w) const {
        Font f = *this;
        f.weight = w;
        return f;
    }
    Font bold() const { return weighted(FontWeight::bold); }
    Font monospace() const {
        Font f = *this;
        f.monospaced = true;
        return f;
    }
    Font digitsMonospaced() const {
        Font f = *this;
        f.monospacedDigits = true;
        return f;
    }

    // Size in points on macOS.
    double pointSize() const;
    FontWeight resolvedWeight() const;
    // "body", "title2 semibold", "system 15 bold", "callout monospaced" for the text dump.
    std::string description() const;

    bool operator==(const Font&) const = default;
};

}  // namespace kelvory::ui
