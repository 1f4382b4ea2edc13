// Keep Awake's stored settings: read tolerantly at every start, from a file any process of the
// user can write.

#include "fuzz/FuzzCheck.hpp"
#include "keepawake/KeepAwakeValues.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    fuzz::requireRoundTrip(
        fuzz::text(data, size), [](std::string_view text) { return KeepAwake::Settings::decoding(text); },
        [](const KeepAwake::Settings& settings) {
            auto encoded = settings.encoded();
            fuzz::require(!encoded.empty(), "decoded settings encode");
            return encoded;
        });
    return 0;
}
