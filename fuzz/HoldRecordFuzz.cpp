// The fan helper's hold record: a file in a root-owned folder, read back by every later helper.

#include "fan-control/FanHoldRecord.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto bytes = fuzz::text(data, size);
    fuzz::requireRoundTrip(
        bytes, [](std::string_view text) { return FanHoldRecord::decoding(text); },
        [](const FanHoldRecord& record) {
            auto encoded = record.encoded();
            require(encoded.has_value(), "a decoded hold record encodes");
            return *encoded;
        });

    // What the helper asks of a record it read: every stored key that names a fan finds its entry.
    auto record = FanHoldRecord::decoding(bytes);
    if (!record) return 0;
    for (auto fan : record->fanIndices()) {
        require(record->entry(fan).has_value(), "a listed fan has an entry");
        (void)record->matches(fan, 1200.0, true);
        (void)record->matches(fan, std::nullopt, false);
    }
    auto rewritten = *record;
    for (auto fan : record->fanIndices()) rewritten.setEntry(fan, record->entry(fan));
    require(rewritten.fanIndices() == record->fanIndices(), "storing every entry again keeps the same fans");
    return 0;
}
