#pragma once

#include <string>

#include "platform/foundation/UUIDText.hpp"

namespace kelvory {

// One named group of other applications' menu-bar icons, hidden and shown as a unit. Its
// place in the list is its number minus one: the first house sits next to the house buttons.
struct House {
    UUID id;             // never changes; also names the house's divider
    std::string name;    // free text, not required to be unique
    std::string symbol;  // the symbol drawn for the house

    friend bool operator==(const House&, const House&) = default;
};

}  // namespace kelvory
