// The stored map of display records, which a user can edit: any bytes in, a map or nothing
// out, never a crash; a decoded map writes back to bytes that decode to an equal map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzCheck.hpp"
#include "displays/DisplayPreferencesStore.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto map = decodeDisplayPreferenceMap(std::span<const std::uint8_t>(data, size));
    if (!map) return 0;
    const auto encoded = encodeDisplayPreferenceMap(*map);
    if (!encoded) std::abort();
    const auto again = decodeDisplayPreferenceMap(*encoded);
    if (!again || *again != *map) std::abort();
    return 0;
}
