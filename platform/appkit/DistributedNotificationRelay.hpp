#pragma once

#include <functional>
#include <string>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

class DistributedNotificationCenter;

// The distributed notifications the system posts (screen locks, the screensaver, changes of
// Accessibility trust) reach a process through its simulated Mac's connection: the system may
// run as another user, whose datagrams a centre drops, so each process's centre posts them
// locally. `onPosted` hears each name after it was posted (for the process's log). The centre
// must outlive the returned subscription.
struct DistributedNotificationRelay {
    static simmac::Subscription install(simmac::MachineAccess& machine, DistributedNotificationCenter& center,
                                        std::function<void(const std::string& name)> onPosted = {});
};

}  // namespace kelvory
