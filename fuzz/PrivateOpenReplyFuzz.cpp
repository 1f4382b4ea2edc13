// The reading of simmac's answer to opening a private image: the names it exports. Any bytes in,
// a set of names or nothing out, never a crash; the names read back the same from their own form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/private/DynamicLoader.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    const auto names = exportedSymbols(reply);
    if (!names) return 0;
    fuzz::require(reply.is_object() && reply["symbols"].is_array(), "names come only from a list", reply.dump());
    for (const auto& name : reply["symbols"])
        if (name.is_string()) fuzz::require(names->contains(name.get<std::string>()), "every listed name is kept", reply.dump());
    const nlohmann::json again = {{"symbols", std::vector<std::string>(names->begin(), names->end())}};
    const auto reread = exportedSymbols(again);
    fuzz::require(reread && *reread == *names, "the names read back", again.dump());
    return 0;
}
