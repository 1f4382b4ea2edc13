/*
 * Looks up an application by pid in the simulated Mac and turns the signature declared there into
 * signing information.
 */
#include "platform/appkit/SimulatedCode.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory::SimulatedCode {

std::optional<SecSigningInformation> signingInformation(simmac::MachineAccess& machine, std::int32_t pid) {
    const auto reply = machine.request({{"op", "app.get"}, {"pid", pid}});
    // An application not marked as a fixture gives none, even if its record holds a signature.
    if (!reply || !reply->is_object() || !reply->value("fixture", false)) return std::nullopt;
    const auto signature = reply->find("codeSignature");
    if (signature == reply->end() || !signature->is_object()) return std::nullopt;
    SecSigningInformation information;
    information.mainExecutable = reply->value("executablePath", "");
    if (const auto identifier = signature->find("identifier"); identifier != signature->end() && identifier->is_string())
        information.identifier = identifier->get<std::string>();
    // The entitlements are written back to text because the parser takes JSON text; without them
    // the field keeps its default.
    if (const auto entitlements = signature->find("entitlements"); entitlements != signature->end())
        information.entitlements = entitlementsFromJSONText(entitlements->dump());
    return information;
}

}  // namespace kelvory::SimulatedCode
