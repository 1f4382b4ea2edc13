/*
 * Builds a status pill in which one colour, chosen from the kind, paints the dot and, at 14%
 * opacity, the capsule behind it.
 */
#include "app/settings/KelvoryStatusPill.hpp"

namespace kelvory {

ui::View KelvoryStatusPill::body() const {
    ui::Color color = StylePalette::statusColor(kind);
    // The drawing closure holds its own copy of the colour, so it stays valid after body()
    // returns.
    ui::View dot = ui::CustomCanvas("", [color](ui::Canvas& canvas) {
                       canvas.fill(ui::Path().addEllipse({0, 0, 6, 6}), color);
                   })
                       .frame(6, 6)
                       .accessibilityHidden();
    ui::View label = ui::Text(text).fontStyle(StylePalette::pillFont().digitsMonospaced());
    if (kind == KelvoryStatusKind::neutral) label.secondary();
    return ui::HStack(5, {std::move(dot), std::move(label)})
        .padding(3, 8)
        .backgroundColor(color.opacity(0.14), 1000)
        .fixed()
        .accessibilityCombine();
}

}  // namespace kelvory
