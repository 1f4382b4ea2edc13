#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class Application;
class DispatchEnvironment;
class LogStore;
class StatusItems;
class UpdateInstallHooks;
class UserDefaults;

// What every utility is created with, by the composition root: the shell's objects a utility
// uses, handed in so nothing is reached through globals and a test can run a utility over a
// private simulated Mac and in virtual time. Pointers may be null where a test leaves a part
// out; the composition root fills every one.
struct UtilityEnvironment {
    // The simulated Mac (the window server and the drivers) and this application in it.
    std::shared_ptr<simmac::MachineAccess> machine;
    std::shared_ptr<Application> application;
    DispatchQueuePtr mainQueue;
    DispatchEnvironment* dispatch = nullptr;  // clocks, serial queues, blocking waits
    UserDefaults* defaults = nullptr;
    // The application's own status items.
    std::shared_ptr<StatusItems> statusItems;
    // Opens Settings; weak, as the registry holds it: it goes away with the lifecycle.
    std::weak_ptr<SettingsPresenting> settings;
    const LogStore* logStore = nullptr;  // where the process's log goes, for reading back
    // What an update's install asks of the utilities (the Fans utility's static hooks).
    std::shared_ptr<UpdateInstallHooks> updateInstallHooks;
    // The application's orderly quit (NSApplication's terminate), for a utility's Quit item.
    std::function<void()> terminate;
};

// Makes the utilities, in registry order, from one environment.
using UtilityFactory = std::function<std::vector<std::shared_ptr<KelvoryUtility>>(const UtilityEnvironment&)>;

}  // namespace kelvory
