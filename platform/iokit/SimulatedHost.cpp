#include "platform/iokit/SimulatedHost.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

HostFacts readHostFacts(simmac::MachineAccess* machine) {
    HostFacts facts;
    facts.osVersion = "Version 26.0";
    if (!machine) return facts;
    auto reply = machine->request({{"op", "machine"}}, 5.0);
    if (!reply || !reply->is_object()) return facts;
    if (auto model = reply->find("modelIdentifier"); model != reply->end() && model->is_string()) {
        // sysctl hands the value back with its terminating zero byte.
        facts.hwModel = model->get<std::string>() + std::string(1, '\0');
    }
    if (auto silicon = reply->find("appleSilicon"); silicon != reply->end() && silicon->is_boolean())
        facts.isAppleSilicon = silicon->get<bool>();
    if (auto os = reply->find("osVersion"); os != reply->end() && os->is_string())
        facts.osVersion = os->get<std::string>();
    return facts;
}

}  // namespace kelvory
