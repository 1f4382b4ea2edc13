#include "platform/cg/CGSession.hpp"

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

std::optional<PropertyList> CGSessionCopyCurrentDictionary(simmac::MachineAccess& machine) {
    auto reply = machine.request({{"op", "workspace.session"}});
    if (!reply) return std::nullopt;
    return CGSessionDictionaryFromReply(*reply);
}

std::optional<PropertyList> CGSessionDictionaryFromReply(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    PropertyList::Dictionary session;
    // The keys the window server keeps; a field of the wrong kind is left out, as the system would.
    if (auto locked = reply.find("screenLocked"); locked != reply.end() && locked->is_boolean())
        session.set("CGSSessionScreenIsLocked", locked->get<bool>());
    if (auto active = reply.find("sessionActive"); active != reply.end() && active->is_boolean())
        session.set("kCGSSessionOnConsoleKey", active->get<bool>());
    return PropertyList(std::move(session));
}

}  // namespace kelvory
