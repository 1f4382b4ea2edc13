#pragma once

#include <functional>
#include <string>

#include "platform/dispatch/Observable.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The searchable grid of symbols shown from a house's row. It only reports the tapped name
// through onPick; the caller changes the house and closes it.
class HouseSymbolPicker {
public:
    static constexpr double width = 330;
    static constexpr double height = 320;
    static constexpr int columns = 8;

    HouseSymbolPicker(std::string selected, std::function<void(const std::string&)> onPick);

    std::string selected;
    std::function<void(const std::string&)> onPick;
    // The search text: view state that starts empty each time the page makes the picker.
    Observable<std::string> query;

    // Typing in its field sets `query`; the host builds the body again on that change.
    ui::View body();
    // "No symbols match “q”." for a search without results.
    static std::string noMatchText(const std::string& query);
};

}  // namespace kelvory
