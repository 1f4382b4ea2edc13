/*
 * Reads and synchronizes preference domains by sending one request per call and turning the reply
 * into an optional or a bool. Both reads share the operation "defaults.read": without a key the
 * reply is taken as the whole domain, with one as a single value. Nothing is cached, so each call
 * asks the machine again.
 */
#include "platform/appkit/CFPreferences.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

namespace {

json requestFor(const char* op, const std::string& domain, CFPreferences::Host host) {
    return {{"op", op}, {"domain", domain}, {"host", host == CFPreferences::Host::current ? "current" : "any"}};
}

}  // namespace

bool CFPreferences::appSynchronize(simmac::MachineAccess& machine, const std::string& domain) {
    auto reply = machine.request({{"op", "defaults.synchronize"}, {"domain", domain}});
    // The object test must come first, as value() throws on any other kind of JSON.
    return reply && reply->is_object() && reply->value("synchronized", false) == true;
}

std::optional<std::vector<std::string>> CFPreferences::keyListFromReply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    std::vector<std::string> keys;
    // Keys come out in sorted order, since json keeps its objects sorted: {"b":1,"a":2} gives a,
    // b. An empty object gives an empty list, not none.
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    return keys;
}

std::optional<DefaultsValue> CFPreferences::valueFromReply(const json& reply) {
    // Only null counts as absent here; false, 0 and an empty text still go on to fromJSON.
    if (reply.is_null()) return std::nullopt;
    return DefaultsValue::fromJSON(reply);
}

std::optional<std::vector<std::string>> CFPreferences::copyKeyList(simmac::MachineAccess& machine,
                                                                   const std::string& domain, Host host) {
    auto reply = machine.request(requestFor("defaults.read", domain, host));
    if (!reply) return std::nullopt;
    return keyListFromReply(*reply);
}

std::optional<DefaultsValue> CFPreferences::copyValue(simmac::MachineAccess& machine, const std::string& domain,
                                                      const std::string& key, Host host) {
    auto request = requestFor("defaults.read", domain, host);
    request["key"] = key;
    auto reply = machine.request(request);
    if (!reply) return std::nullopt;
    return valueFromReply(*reply);
}

}  // namespace kelvory
