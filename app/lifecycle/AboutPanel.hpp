#pragma once

#include <string>

#include "platform/ui/View.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// The standard About panel the application shows for "About Kelvory": the icon, the name and
// the version. Choosing it again brings the open panel forward instead of opening another.
class AboutPanel {
public:
    static constexpr const char* title = "About Kelvory";
    static constexpr const char* className = "NSPanel";

    // The panel's content for the version text ("0.1.0 (113)").
    static ui::View content(const std::string& versionText);
    // Shows the panel in the window server as the key window; false when the window server
    // refused.
    static bool show(simmac::MachineAccess& machine, const std::string& versionText);
};

}  // namespace kelvory
