#pragma once

#include "smc/FanSensorReader.hpp"

namespace kelvory {
namespace simmac {
class MachineAccess;
}

// The Mac's model (hw.model), operating system version and processor family as the machine
// reports them. With no machine to ask, the model is unreadable and the Mac counts as Intel.
HostFacts readHostFacts(simmac::MachineAccess* machine);

}  // namespace kelvory
