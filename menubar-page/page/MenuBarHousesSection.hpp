#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "houses/House.hpp"
#include "houses/HouseSymbolPicker.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The "Houses" section of the Menu Bar page: one row per house (symbol, name, opening note,
// remove) and the row that adds a house. The same section edits the running houses and, while
// Menu Bar is off, the stored ones; the page hands in the actions of either.
struct MenuBarHousesSection {
    static constexpr int maximumHouses = 6;

    std::vector<House> houses;
    std::function<bool(int)> isOpen;  // by house number, from 1
    bool canEdit = false;
    std::optional<std::string> addProblem;
    ui::Action add;
    std::function<void(const House&)> remove;
    std::function<std::string(const House&)> removalNote;
    std::function<void(const House&, const std::string&)> rename;
    std::function<void(const House&, const std::string&)> setSymbol;
    std::string footer;
    // The house whose removal awaits confirmation: state the page keeps between rebuilds.
    std::optional<House>* removing = nullptr;
    ui::Action removingChanged;  // so the page is drawn again with or without the dialog

    // The house whose symbol picker is open, with the picker and its search: state the page
    // keeps between rebuilds. Clicking a house's symbol opens it; a pick or a click outside
    // closes it.
    struct SymbolPicking {
        UUID house;
        std::shared_ptr<HouseSymbolPicker> picker;
        Subscription searching;  // the picker's search draws the page again
    };
    std::optional<SymbolPicking>* picking = nullptr;
    ui::Action pickingChanged;

    ui::View body() const;
    // "Opens first", "Opens with house 1", "Opens with houses 1–3".
    static std::string openingNote(int number);
};

}  // namespace kelvory
