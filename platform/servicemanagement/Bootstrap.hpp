#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// launchd's name look-up (bootstrap_look_up): a Mach service of a registered daemon is found,
// and the daemon started on demand, before a client connects to it.
class Bootstrap {
public:
    // Nothing when the service is found; otherwise why not ("launchd: …"), or that no machine
    // can be asked.
    static std::optional<std::string> lookUp(simmac::MachineAccess* machine, const std::string& machServiceName);

    // The look-up as an XPC client takes it, holding on to the machine.
    static std::function<std::optional<std::string>(const std::string&)> lookUpIn(
        std::shared_ptr<simmac::MachineAccess> machine);
};

}  // namespace kelvory
