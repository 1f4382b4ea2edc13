/*
 * Lays a note out as one row: a symbol, a column of text, then the optional action and dismiss
 * buttons. The kind picks the symbol and the one status colour that the icon, the faint fill and
 * the border share.
 */
#include "app/settings/KelvoryBanner.hpp"

namespace kelvory {

ui::View KelvoryBanner::body() const {
    using namespace ui;
    Color color = StylePalette::statusColor(kind);
    std::vector<View> row;
    row.push_back(Image(bannerSymbol(kind))
                      .fontStyle(Font::system(15))
                      .rendering(SymbolRendering::palette, {Color::white(), color})
                      .accessibilityHidden());

    std::vector<View> lines;
    if (title) lines.push_back(Text(*title).fontStyle(StylePalette::labelFont()));
    View messageText = Text(message).fontStyle(StylePalette::detailFont()).textSelection();
    // Under a title the message steps back to the secondary style; alone it is the main text and
    // keeps its default colour.
    if (title) messageText.secondary();
    lines.push_back(std::move(messageText));
    row.push_back(VStack(HAlignment::leading, 2, std::move(lines)).padding(EdgeInsets{1, 0, 0, 0}));
    // The spacer keeps the buttons at the trailing edge when the text is short.
    row.push_back(Spacer(8));

    if (actionTitle && action) row.push_back(Button(*actionTitle, action).controlSizeOf(ControlSize::small));
    if (onDismiss) {
        row.push_back(SymbolButton("xmark", "Dismiss", onDismiss)
                          .fontStyle(Font::system(9, FontWeight::bold))
                          .secondary()
                          .buttonStyleOf(ButtonStyle::plain)
                          .frame(18, 18)
                          .help("Dismiss"));
    }
    return HStack(10, std::move(row))
        .align(VAlignment::top)
        .padding(10, 12)
        .maxWidthInfinity(HAlignment::leading)
        .backgroundColor(color.opacity(0.1), 12)
        .borderColor(color.opacity(0.28));
}

}  // namespace kelvory
