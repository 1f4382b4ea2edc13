/*
 * Builds a fixed-size panel with a search field above a scrolling grid of symbol tiles. Each build
 * of the body searches the catalogue with the current query and cuts the names into rows of tiles
 * that hand their name to the callback. The highlight follows the selected name, which a tap
 * leaves unchanged here.
 */
#include "houses/HouseSymbolPicker.hpp"

#include "houses/HouseSymbolCatalog.hpp"

namespace kelvory {

HouseSymbolPicker::HouseSymbolPicker(std::string selected_, std::function<void(const std::string&)> onPick_)
    : selected(std::move(selected_)), onPick(std::move(onPick_)), query(std::string{}) {}

std::string HouseSymbolPicker::noMatchText(const std::string& query) {
    return "No symbols match \u201C" + query + "\u201D.";
}

ui::View HouseSymbolPicker::body() {
    using namespace ui;
    const auto names = HouseSymbolCatalog::search(*query);
    // The field's callback holds a bare pointer to this picker, so the picker has to outlive the
    // view.
    View field = SearchField("Search symbols", *query, [this](const std::string& text) { query.set(text); })
                     .prompt("Search symbols")
                     .labelsHidden();
    std::vector<View> rows;
    // 20 names give rows starting at 0, 8 and 16, the last with four tiles. A full row takes 8 *
    // 32 + 7 * 4 = 284, or 308 with the padding, which fits the width of 330.
    for (std::size_t start = 0; start < names.size(); start += columns) {
        std::vector<View> tiles;
        for (std::size_t i = start; i < names.size() && i < start + columns; ++i) {
            const std::string name = names[i];
            auto pick = onPick;
            View tile = SymbolButton(name, name, [pick, name] {
                            if (pick) pick(name);
                        })
                            .fontStyle(Font::system(15))
                            .buttonStyleOf(ButtonStyle::plain)
                            .frame(32, 32)
                            .backgroundColor(name == selected ? Color::accent().opacity(0.25) : Color::clear(), 6)
                            .help(name)
                            .id(name);
            tiles.push_back(std::move(tile));
        }
        rows.push_back(HStack(4, std::move(tiles)));
    }
    std::vector<View> content{std::move(field), ScrollView(Axis::vertical, VStack(HAlignment::center, 4, std::move(rows)))};
    if (names.empty()) content.push_back(Text(noMatchText(*query)).secondary());
    return VStack(HAlignment::leading, 8, std::move(content)).padding(12).frame(width, height);
}

}  // namespace kelvory
