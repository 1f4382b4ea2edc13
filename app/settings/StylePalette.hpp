#pragma once

#include <array>
#include <string>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"

namespace kelvory {

// The five kinds of status a pill, a banner or a page's status mark shows.
enum class KelvoryStatusKind { ok, info, warning, error, neutral };

// The symbol a banner of the kind leads with.
std::string bannerSymbol(KelvoryStatusKind kind);

// The fonts and colours every Settings page shares.
struct StylePalette {
    static ui::Font pageTitleFont() { return ui::Font::title2().weighted(ui::FontWeight::semibold); }
    static ui::Font pageSummaryFont() { return ui::Font::callout(); }
    static ui::Font labelFont() { return ui::Font::body().weighted(ui::FontWeight::semibold); }
    static ui::Font detailFont() { return ui::Font::callout(); }
    static ui::Font pillFont() { return ui::Font::subheadline().weighted(ui::FontWeight::medium); }

    static ui::Color statusColor(KelvoryStatusKind kind);
    static ui::Color generalTint() { return ui::Color::gray(); }

    // The tints of the first six utilities (utilityTint); the orange is also Keep Awake's own.
    static ui::Color blue() { return ui::Color::blue(); }
    static ui::Color teal() { return ui::Color::teal(); }
    static ui::Color orange() { return ui::Color::orange(); }
    static ui::Color purple() { return ui::Color::purple(); }
    static ui::Color indigo() { return ui::Color::indigo(); }
    static ui::Color pink() { return ui::Color::pink(); }

    // utilityTint's fallback for other ids; Servers takes entry 0, Cleaning entry 1.
    static const std::array<ui::Color, 6>& palette();
};

}  // namespace kelvory
