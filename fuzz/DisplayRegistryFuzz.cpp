// The I/O registry as a process reads it from the simulated Mac's socket: any walk reply in,
// a registry snapshot out, never a crash. The snapshot reads back from its own JSON, and the
// pairing, matching and classification over it run clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "displays/DisplayInfo.hpp"
#include "displays/DisplayProxyPairing.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "fuzz/ReplayingMachine.hpp"
#include "platform/iokit/IORegistry.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    // The walk gets the input, and so do the entry lookups of parents outside it.
    IORegistry registry(std::make_shared<fuzz::ReplayingMachine>(
        std::move(reply), [](const nlohmann::json& request, const nlohmann::json& input) -> std::optional<nlohmann::json> {
            if (request.value("op", "") == "ioreg.entry" && input.is_object() && input.contains("root")) return input["root"];
            return std::nullopt;
        }));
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
