#pragma once

#include <functional>
#include <string>

#include "displays/DisplaysModel.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// What the Displays page and popover need besides the model: its key status, the trust answer
// and the way back to the model for the controls' actions (which hold the utility weakly).
struct DisplaysViewContext {
    const DisplaysModel* model = nullptr;
    std::string keyStatus = "off";  // "off", "needsPermission", "active", "failed"
    bool accessibilityTrusted = false;
    // Runs the action on the model when the utility is still there.
    std::function<void(std::function<void(DisplaysModel&)>)> withModel;
    std::function<void()> requestAccessibility;
    std::function<void()> copyReport;
};

// The Displays page of Settings: a notice, a section per display, the keys and the general switches.
struct DisplaysSettingsView {
    DisplaysViewContext context;
    ui::View body() const;
};

// The popover of the Displays status item: brightness (and volume where it can be set) of each
// display Kelvory controls.
struct DisplaysPopoverView {
    DisplaysViewContext context;
    static constexpr double width = 340;
    ui::View body() const;
};

// "50 %", or an en dash for an unknown level.
std::string displayLevelText(std::optional<double> level);
std::string displayKindText(DisplayKind kind);
std::optional<std::string> displayConnectionText(DisplayConnection connection);

}  // namespace kelvory
