/*
 * Builds the rows of the houses list and the row that adds one. body() reads the fields and wires
 * closures; edits leave through the callbacks the page supplies, while the pending removal and the
 * open picker live behind the page's pointers and so outlast a single build of the tree. A control
 * writes that state and then calls the matching changed action, and the next body() shows the
 * popover or the alert from it. The closures copy those pointers and callbacks instead of holding
 * the section, which may be gone when they run.
 */
#include "menubar-page/page/MenuBarHousesSection.hpp"

#include "app/settings/KelvoryHouseSymbol.hpp"
#include "menubar-page/page/MenuBarPictureView.hpp"

namespace kelvory {
namespace {

using Picking = std::optional<MenuBarHousesSection::SymbolPicking>;
using SetSymbol = std::function<void(const House&, const std::string&)>;

// The picker of `house`, with its symbol selected and an empty search; picking a symbol sets it
// and closes the picker.
void openPicker(Picking* picking, const ui::Action& changed, const SetSymbol& setSymbol, const House& house) {
    // Resetting the optional drops the picker's entry and its search subscription together, and
    // the redraw comes after it, so the page is rebuilt without the popover.
    auto close = [picking, changed] {
        *picking = std::nullopt;
        if (changed) changed();
    };
    auto picker = std::make_shared<HouseSymbolPicker>(house.symbol, [setSymbol, house, close](const std::string& name) {
        if (setSymbol) setSymbol(house, name);
        close();
    });
    // The subscription is stored beside the picker in the same entry, so the two are let go at
    // once.
    auto searching = picker->query.observe([changed](const std::string&) {
        if (changed) changed();
    });
    // There is a single optional for all rows, so opening the picker of house 2 while that of
    // house 1 is open replaces it.
    picking->emplace(MenuBarHousesSection::SymbolPicking{house.id, std::move(picker), std::move(searching)});
    if (changed) changed();
}

}  // namespace

// Numbers below 1 count as the first house. Number 2 has its own wording because the range would
// read 1–1.
std::string MenuBarHousesSection::openingNote(int number) {
    if (number <= 1) return "Opens first";
    if (number == 2) return "Opens with house 1";
    return "Opens with houses 1–" + std::to_string(number - 1);
}

ui::View MenuBarHousesSection::body() const {
    std::vector<ui::View> rows;
    // With one house left canRemove is false even while editing is allowed.
    const bool several = houses.size() >= 2;
    for (std::size_t i = 0; i < houses.size(); ++i) {
        const House house = houses[i];
        const int number = static_cast<int>(i) + 1;
        const bool canRemove = several && canEdit;
        // Without the callback a house is drawn as closed.
        const bool open = isOpen && isOpen(number);

        // The stand-in draws no custom button label: the house's tile, and the button over it.
        auto tile = KelvoryHouseSymbol{house.symbol, open, KelvoryHouseSymbol::Style::outline(), 16}.body();
        // Takes its colour from the same function as the bands of the picture, so a house has one
        // colour in both places.
        tile.color(MenuBarPictureView::sectionColor(number));
        auto button = ui::SymbolButton(house.symbol, "Symbol for " + house.name,
                                       [picking = picking, changed = pickingChanged, setSymbol = setSymbol, house] {
                                           if (picking) openPicker(picking, changed, setSymbol, house);
                                       });
        // Invisible, but it still lies over the tile: it takes the click and carries the label.
        button.buttonStyleOf(ui::ButtonStyle::bordered).opacity(0);
        auto symbol = ui::ZStack({std::move(tile), std::move(button)});
        symbol.help("Choose the symbol in House " + std::to_string(number) + "'s button");
        if (picking && *picking && (*picking)->house == house.id) {
            // The tree holds the picker too: a pick closes it while its tiles' actions still run.
            auto picker = (*picking)->picker;
            symbol.popover(true, picker->body(), [picking = picking, changed = pickingChanged, picker] {
                *picking = std::nullopt;
                if (changed) changed();
            });
        }

        auto name = ui::TextField("Name of house " + std::to_string(number), house.name,
                                  [rename = rename, house](const std::string& text) {
                                      if (rename) rename(house, text);
                                  });
        name.labelsHidden()
            .prompt("House " + std::to_string(number))
            .accessibilityLabel("Name of house " + std::to_string(number));
        name.frame(ui::FrameSpec{.maxWidth = 220});

        // The minus button just records the house and asks for a redraw; remove is called from the
        // alert's button.
        auto confirmRemoval = [removing = removing, changed = removingChanged, house] {
            if (removing) *removing = house;
            if (changed) changed();
        };
        auto removeButton = ui::SymbolButton("minus.circle", "Remove " + house.name, std::move(confirmRemoval));
        removeButton.role(ui::ButtonRole::destructive).buttonStyleOf(ui::ButtonStyle::borderless).disabled(!canRemove);
        if (canRemove)
            removeButton.help("Remove " + house.name);
        else if (canEdit)
            removeButton.help("At least one house always stays");

        auto row = ui::HStack(12, {std::move(symbol), std::move(name), ui::Spacer(8),
                                   ui::Text(openingNote(number)).fontStyle(ui::Font::callout()).secondary(),
                                   std::move(removeButton)});
        row.tagged(house.id.uuidString());
        rows.push_back(std::move(row));
    }
    // A problem disables the button and also replaces the usual explanation beside it, so the
    // reason can be read there.
    auto addButton = ui::Button("Add House", add);
    addButton.disabled(!canEdit || addProblem.has_value());
    rows.push_back(ui::LabeledContent(
        "New house",
        addProblem.value_or("Starts empty, at the far left. Up to " + std::to_string(maximumHouses) + " houses."),
        std::move(addButton)));

    auto section = ui::Section("Houses", std::move(rows));
    section.footerText(footer);
    if (removing && *removing) {
        // The confirm action gets its own copy, so it doesn't matter whether the page's state is
        // cleared before or after it runs.
        const House house = **removing;
        auto* state = removing;
        auto confirm = ui::Button("Remove", [remove = remove, house] {
            if (remove) remove(house);
        });
        confirm.role(ui::ButtonRole::destructive);
        section.alert(true, ui::ConfirmationDialog("Remove " + house.name + "?", removalNote ? removalNote(house) : "",
                                                   {std::move(confirm)}, [state, changed = removingChanged] {
                                                       *state = std::nullopt;
                                                       if (changed) changed();
                                                   }));
    }
    return section;
}

}  // namespace kelvory
