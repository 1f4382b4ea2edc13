#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class AXContext;
class Application;
struct UtilityEnvironment;

// What the menu-bar readers ask of the system: the Mac (its running applications, screens and
// preferences), Accessibility, the clocks, this process's pid, the main queue and a queue at
// user-initiated priority for readings away from the main thread.
struct MenuBarSystem {
    std::shared_ptr<simmac::MachineAccess> machine;
    std::shared_ptr<AXContext> accessibility;
    std::shared_ptr<Application> application;
    const Clock* clock = nullptr;
    std::int32_t ownPID = 0;
    std::string ownBundleID;  // this application's, so other running copies are left out too
    DispatchQueuePtr mainQueue;
    DispatchQueuePtr readerQueue;

    // The system as a utility's environment gives it: a reader queue with this label (none when
    // the label is empty) and no bundle identifier, which the caller sets where it wants other
    // running copies left out.
    static MenuBarSystem from(const UtilityEnvironment& environment, const std::string& readerQueueLabel);
};

}  // namespace kelvory
