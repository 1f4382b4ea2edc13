#pragma once

#include <optional>
#include <string>
#include <vector>

#include "houses/House.hpp"
#include "houses/HouseStore.hpp"
#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class StatusItems;

// Edits the stored house list while no house manager runs (the Menu Bar page with the utility
// off, the house commands): every change is saved at once, and a new or removed house's divider
// gets its saved values set or forgotten. Never touches a status item. Main thread only.
class HouseStoreEditor {
public:
    static constexpr int maximumHouses = 6;
    static constexpr double dividerStep = 40;
    static const std::vector<std::string>& newHouseSymbols();

    // Starts from what the store holds now.
    HouseStoreEditor(HouseStore store, StatusItems& statusItems);

    Observable<std::vector<House>> houses;
    void setHouses(std::vector<House> list) { houses.set(std::move(list)); }

    std::optional<std::string> addProblem() const;
    void rename(const UUID& id, const std::string& name);
    void setSymbol(const UUID& id, const std::string& symbol);
    // leftOfEveryIcon: a value greater than every other application's icon holds, when the
    // caller can read the bar; the new divider starts there at least, so the house begins empty
    // at the far left rather than among the icons of the house before it.
    void addHouse(std::optional<double> leftOfEveryIcon = std::nullopt);
    void removeHouse(const UUID& id);
    std::string removalNote(const UUID& id) const;

    const HouseStore& store() const { return store_; }

private:
    // A divider's or the buttons' value: the application's backup first, then the system's.
    std::optional<double> knownValue(const std::string& autosaveName) const;
    template <class Change>
    void changeHouse(const UUID& id, Change change);

    HouseStore store_;
    StatusItems& statusItems_;
};

}  // namespace kelvory
