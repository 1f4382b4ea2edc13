// The Fans settings document in the user defaults, which any program can write through the
// defaults tool: reading never fails, and what it reads is stored and read back unchanged.

#include "fans/FanSettings.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto settings = FanSettingsStore::decode(fuzz::text(data, size));
    if (auto bytes = FanSettingsStore::encode(settings))
        require(FanSettingsStore::decode(*bytes) == settings, "settings read back as they were stored");
    return 0;
}
