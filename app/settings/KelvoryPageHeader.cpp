/*
 * Builds a page's title row: house tile, title over summary, then the status pill and switch at
 * the trailing end. active decides only how the tile is coloured; the switch shows isOn by itself.
 */
#include "app/settings/KelvoryPageHeader.hpp"

#include "app/settings/KelvoryHouseSymbol.hpp"

namespace kelvory {

bool KelvoryPageHeader::active() const {
    // An explicit isActive wins over the switch, so a page that is switched on can still show the
    // inactive tile.
    if (isActive) return *isActive;
    if (isOn) return isOn->value;
    return true;
}

ui::View KelvoryPageHeader::body() const {
    using namespace ui;
    bool on = active();
    std::vector<View> row;
    row.push_back(KelvoryHouseSymbol{symbol, false,
                                     on ? KelvoryHouseSymbol::Style::tile(tint)
                                        : KelvoryHouseSymbol::Style::inactiveTile(),
                                     34}
                      .body());
    std::vector<View> lines;
    lines.push_back(Text(title).fontStyle(StylePalette::pageTitleFont()).heading());
    if (summary && !summary->empty()) lines.push_back(Text(*summary).fontStyle(StylePalette::pageSummaryFont()).secondary());
    row.push_back(VStack(HAlignment::leading, 2, std::move(lines)));
    row.push_back(Spacer(16));
    if (status) row.push_back(status->body());
    if (isOn) {
        // The title is repeated as the accessibility label because the visible label is hidden.
        row.push_back(Toggle(title, isOn->value, isOn->set)
                          .labelsHidden()
                          .accessibilityLabel(title)
                          .help(isOn->value ? "Turn " + title + " off" : "Turn " + title + " on")
                          .id("pageHeader.switch"));
    }
    return HStack(12, std::move(row));
}

}  // namespace kelvory
