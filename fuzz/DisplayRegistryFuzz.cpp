// The I/O registry as a process reads it from the simulated Mac's socket: any walk reply in,
// a registry snapshot out, never a crash. The snapshot reads back from its own JSON, and the
// pairing, matching and classification over it run clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "displays/DisplayInfo.hpp"
#include "displays/DisplayProxyPairing.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "platform/iokit/IORegistry.hpp"
#include "simmac/MachineAccess.hpp"

using namespace kelvory;

namespace {

// Answers every request with the input: the walk, and the entry lookups of parents outside it.
class ReplayingMachine final : public simmac::MachineAccess {
public:
    explicit ReplayingMachine(nlohmann::json reply) : reply_(std::move(reply)) {}
    std::expected<nlohmann::json, simmac::SimmacError> request(const nlohmann::json& request, TimeInterval) override {
        if (request.value("op", "") == "ioreg.entry" && reply_.is_object() && reply_.contains("root")) return reply_["root"];
        return reply_;
    }
    simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }

private:
    nlohmann::json reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    IORegistry registry(std::make_shared<ReplayingMachine>(std::move(reply)));
    const auto snapshot = DisplayRegistrySnapshot::read(registry);
    const auto again = DisplayRegistrySnapshot::fromJSON(nlohmann::json::parse(snapshot.jsonText()));
    if (!again || !(*again == snapshot)) std::abort();
    std::vector<DisplayScreenIdentity> identities;
    std::uint32_t id = 1;
    for (const auto& node : snapshot.nodes) {
        DisplayScreenIdentity identity;
        identity.displayID = id++;
        identity.ioLocation = node.path;
        if (node.edidUUID)
            if (auto numbers = decodeEDIDUUID(*node.edidUUID)) {
                identity.vendorID = numbers->first;
                identity.productID = numbers->second;
            }
        identities.push_back(identity);
    }
    for (const auto& info : buildDisplayInfos(identities, snapshot, nullptr)) (void)info.ddcVerdict(), (void)info.ddcChipAddress();
    return 0;
}
