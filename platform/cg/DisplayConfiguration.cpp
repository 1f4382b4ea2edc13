/*
 * Answers display queries by sending one request per call to the simulated machine and reading the
 * JSON reply. The list query reports failures as a CGError, while the per-display queries have no
 * error path and fall back to zero, false or an empty rectangle. No reply is cached, so two facts
 * read one after the other come from two separate requests.
 */
#include "platform/cg/DisplayConfiguration.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// Out-of-range numbers become 0 instead of wrapping: 4294967297 gives 0, where a plain cast would
// give 1. The JSON library stores signed and unsigned integers apart, hence the two branches.
std::uint32_t number32(const json& facts, const char* key) {
    auto at = facts.find(key);
    if (at == facts.end() || !at->is_number_integer()) return 0;
    if (at->is_number_unsigned()) return at->get<std::uint64_t>() > UINT32_MAX ? 0 : static_cast<std::uint32_t>(at->get<std::uint64_t>());
    const auto n = at->get<std::int64_t>();
    return n < 0 || n > UINT32_MAX ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

DisplayConfiguration::DisplayConfiguration(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

CGError DisplayConfiguration::getOnlineDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* displays, std::uint32_t* displayCount) {
    if (!displayCount) return kCGErrorIllegalArgument;
    auto reply = machine_->request({{"op", "display.online"}});
    if (!reply || !reply->is_object() || !(*reply)["displays"].is_array()) return kCGErrorFailure;
    std::uint32_t count = 0;
    for (const auto& id : (*reply)["displays"]) {
        // One bad ID fails the whole call and leaves *displayCount untouched, though earlier slots
        // may already be filled.
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > UINT32_MAX) return kCGErrorFailure;
        if (displays) {
            // With three displays and maxDisplays 2, two IDs are written and the count is 2.
            // Without a buffer maxDisplays is ignored and the count is 3.
            if (count == maxDisplays) break;
            displays[count] = static_cast<CGDirectDisplayID>(id.get<std::int64_t>());
        }
        ++count;
    }
    *displayCount = count;
    return kCGErrorSuccess;
}

#define KELVORY_DISPLAY_FACT(function, key)                                                   \
    std::uint32_t DisplayConfiguration::function(CGDirectDisplayID display) {                 \
        auto reply = machine_->request({{"op", "display.facts"}, {"displayID", display}});    \
        return reply && reply->is_object() ? number32(*reply, key) : 0;                        \
    }
KELVORY_DISPLAY_FACT(vendorNumber, "vendor")
KELVORY_DISPLAY_FACT(modelNumber, "model")
KELVORY_DISPLAY_FACT(serialNumber, "serial")
#undef KELVORY_DISPLAY_FACT

bool DisplayConfiguration::isBuiltin(CGDirectDisplayID display) {
    auto reply = machine_->request({{"op", "display.facts"}, {"displayID", display}});
    if (!reply || !reply->is_object()) return false;
    auto at = reply->find("builtin");
    return at != reply->end() && at->is_boolean() && at->get<bool>();
}

CGDisplayRect DisplayConfiguration::bounds(CGDirectDisplayID display) {
    auto reply = machine_->request({{"op", "display.facts"}, {"displayID", display}});
    if (!reply || !reply->is_object()) return {};
    const auto& b = (*reply)["bounds"];
    // The rectangle is taken whole or not at all, in the order x, y, width, height.
    if (!b.is_array() || b.size() != 4 || !std::all_of(b.begin(), b.end(), [](const json& v) { return v.is_number(); })) return {};
    return {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
}

}  // namespace kelvory
