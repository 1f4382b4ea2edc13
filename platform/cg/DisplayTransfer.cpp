/*
 * Reads and writes a display's gamma tables through requests to the simulated machine. Both table
 * reads and the static parser go through the same sample check, so a table set is either complete
 * and in range or absent. Without a machine each call returns its failure value and sends nothing.
 */
#include "platform/cg/DisplayTransfer.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// A single bad sample rejects the whole array. The finite test is needed because NaN passes both
// range comparisons.
std::optional<std::vector<float>> samples(const json& reply, const char* key) {
    const auto found = reply.find(key);
    if (found == reply.end() || !found->is_array()) return std::nullopt;
    std::vector<float> values;
    values.reserve(found->size());
    for (const auto& v : *found) {
        if (!v.is_number()) return std::nullopt;
        const double d = v.get<double>();
        if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
        values.push_back(static_cast<float>(d));
    }
    return values;
}

}  // namespace

DisplayTransfer::DisplayTransfer(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

std::optional<DisplayTransfer::Tables> DisplayTransfer::tablesFromReply(const json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto red = samples(reply, "red"), green = samples(reply, "green"), blue = samples(reply, "blue");
    // Three empty arrays pass this test and give empty tables, which is not the same as none.
    if (!red || !green || !blue || red->size() != green->size() || red->size() != blue->size()) return std::nullopt;
    return Tables{std::move(*red), std::move(*green), std::move(*blue)};
}

std::uint32_t DisplayTransfer::gammaTableCapacity(CGDirectDisplayID display) {
    if (!machine_) return 0;
    const auto reply = machine_->request({{"op", "gamma.capacity"}, {"displayID", display}});
    if (!reply || !reply->is_object()) return 0;
    const auto capacity = reply->find("capacity");
    if (capacity == reply->end() || !capacity->is_number_unsigned()) return 0;
    // The limit is applied in 64 bits before narrowing: 4294967296 becomes 65536, where a cast
    // first would make it 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity->get<std::uint64_t>(), maximumCapacity));
}

std::optional<DisplayTransfer::Tables> DisplayTransfer::getDisplayTransferByTable(CGDirectDisplayID display, std::uint32_t capacity) {
    if (!machine_) return std::nullopt;
    const auto reply = machine_->request({{"op", "gamma.get"}, {"displayID", display}, {"capacity", capacity}});
    if (!reply) return std::nullopt;
    auto tables = tablesFromReply(*reply);
    // A reply longer than the caller asked for is refused, not cut to fit.
    if (!tables || tables->red.size() > capacity) return std::nullopt;
    return tables;
}

CGError DisplayTransfer::setDisplayTransferByTable(CGDirectDisplayID display, const Tables& tables) {
    if (!machine_) return kCGErrorFailure;
    const auto reply = machine_->request(
        {{"op", "gamma.set"}, {"displayID", display}, {"red", tables.red}, {"green", tables.green}, {"blue", tables.blue}});
    // Success means only that the machine replied, as the reply's content is not read. A refused
    // request counts as an illegal argument, a missing machine as a plain failure.
    return reply ? kCGErrorSuccess : kCGErrorIllegalArgument;
}

void DisplayTransfer::restoreColorSyncSettings() {
    if (machine_) (void)machine_->request({{"op", "gamma.restore"}});
}

}  // namespace kelvory
