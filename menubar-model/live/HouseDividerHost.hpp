#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "menubar-model/MenuBarOwnItem.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class StatusItems;

// What owns the house buttons and dividers (the house manager, a buttons-only host, the
// arrange self-test): the live layout reads the application's own items through it and the
// divider placer drives it. Main thread.
class HouseDividerHost {
public:
    virtual ~HouseDividerHost() = default;

    // How many dividers the host owns.
    virtual int dividerCount() const = 0;
    // The host's own items now on screen.
    virtual std::vector<MenuBarOwnItem> readOwnItems() = 0;
    // Puts dividers at the given values, keyed by house number (1 = next to the buttons).
    virtual void applyDividerValues(const std::map<int, double>& values) = 0;
    // Whether one of the host's dividers is stretched to push icons off the screen now. When
    // none is, an icon far off screen was put there by macOS or another application, and a
    // reading need not wait for it to come back.
    virtual bool hidesIcons() const { return false; }

    // Moves the application's other status items to the given values by autosave name, in
    // ascending order of the names, one after the other; names without a live item are passed
    // over. The caller reads the bar again afterwards. Every host uses this one body.
    Task<void> placeOwnIcons(std::map<std::string, double> values);

protected:
    // The application's status items, which placeOwnIcons moves; none leaves every name alone.
    virtual std::shared_ptr<StatusItems> ownStatusItems() const = 0;
};

}  // namespace kelvory
