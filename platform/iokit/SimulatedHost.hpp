#pragma once

#include <optional>

#include "platform/dispatch/Clock.hpp"
#include "smc/FanSensorReader.hpp"

namespace kelvory {
namespace simmac {
class MachineAccess;
}

// The Mac's model (hw.model), operating system version and processor family as the machine
// reports them. With no machine to ask, the model is unreadable and the Mac counts as Intel.
HostFacts readHostFacts(simmac::MachineAccess* machine);

// "kern.boottime": when the Mac last started (seconds and microseconds since 1970); nothing
// when the machine can't be asked.
std::optional<WallTime> readBootTime(simmac::MachineAccess* machine);

}  // namespace kelvory
