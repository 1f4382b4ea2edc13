/*
 * Maps a status kind to its banner symbol and its colour, and passes on the shared utility palette
 * by reference. Info and neutral share one symbol, so colour alone, blue against gray, tells them
 * apart.
 */
#include "app/settings/StylePalette.hpp"

#include "app/KelvoryUtility.hpp"

namespace kelvory {

std::string bannerSymbol(KelvoryStatusKind kind) {
    switch (kind) {
        case KelvoryStatusKind::ok: return "checkmark.circle.fill";
        case KelvoryStatusKind::info: return "info.circle.fill";
        case KelvoryStatusKind::warning: return "exclamationmark.triangle.fill";
        case KelvoryStatusKind::error: return "xmark.octagon.fill";
        case KelvoryStatusKind::neutral: return "info.circle.fill";
    }
    // Reached only by a value outside the five kinds; leaving out a default label lets compilers
    // warn about an unhandled new kind.
    return "info.circle.fill";
}

ui::Color StylePalette::statusColor(KelvoryStatusKind kind) {
    switch (kind) {
        case KelvoryStatusKind::ok: return ui::Color::green();
        case KelvoryStatusKind::info: return ui::Color::blue();
        case KelvoryStatusKind::warning: return ui::Color::orange();
        case KelvoryStatusKind::error: return ui::Color::red();
        case KelvoryStatusKind::neutral: return ui::Color::gray();
    }
    return ui::Color::gray();
}

const std::array<ui::Color, 6>& StylePalette::palette() { return utilityPalette(); }

}  // namespace kelvory
