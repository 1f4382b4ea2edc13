// The words a user gives the menu-bar self-tests and commands: the cuts after "--arrange", house
// numbers and counts.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "menubar-page/control/MenuBarControl.hpp"
#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

// Feeds one input, as text, to four readers of user-typed words in turn and checks only what they
// accept: a refused house or count passes, while the cuts must give a list for any text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const std::string text(fuzz::text(data, size));
    const auto cuts = HouseArrangeDiagnostics::parseCuts({"Kelvory", "--arrange", text});
    require(cuts.has_value(), "a value after --arrange always gives a list");
    // N commas make at most N + 1 pieces, so "10,,20" may give up to three numbers; fewer is fine.
    require(cuts->size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1, "no more numbers than pieces", text);
    for (int count : {1, 3}) {
        for (bool allowVisible : {false, true}) {
            // Allowing visible lowers the least number from 1 to 0, so with a count of 3 the range
            // is 0 to 3 instead of 1 to 3.
            const auto house = MenuBarControl::parseHouseNumber(text, count, allowVisible);
            if (house) require(*house >= (allowVisible ? 0 : 1) && *house <= count, "a house number lies in range", text);
        }
    }
    const std::vector<House> stored{{UUID::random(), "Work", "briefcase"}, {UUID::random(), "Chat", "bubble"}};
    if (const auto house = MenuBarControl::storedHouse(text, stored))
        require(house->name == "Work" || house->name == "Chat", "a stored house is one of the list", text);
    if (const auto value = MenuBarControl::parseCount(text, "gap")) {
        require(*value >= 0, "a count is never negative", text);
        // The search finds nothing wrong in an empty text, so emptiness needs its own test; signs
        // may pass, as in "+5".
        require(!text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos, "a count is written in digits", text);
    }
    return 0;
}
