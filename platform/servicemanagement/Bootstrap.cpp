#include "platform/servicemanagement/Bootstrap.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

std::optional<std::string> Bootstrap::lookUp(simmac::MachineAccess* machine, const std::string& machServiceName) {
    if (!machine) return std::string("no simulated Mac");
    auto found = machine->request({{"op", "daemon.lookup"}, {"name", machServiceName}});
    if (!found) return "launchd: " + found.error().message;
    return std::nullopt;
}

std::function<std::optional<std::string>(const std::string&)> Bootstrap::lookUpIn(
    std::shared_ptr<simmac::MachineAccess> machine) {
    return [machine = std::move(machine)](const std::string& name) { return lookUp(machine.get(), name); };
}

}  // namespace kelvory
