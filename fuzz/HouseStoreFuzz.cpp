// The stored house list: a user-defaults value anyone can write.

#include "fuzz/FuzzCheck.hpp"
#include "houses/HouseStore.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto bytes = fuzz::text(data, size);
    auto houses = HouseStore::decode(bytes);
    // Refused input is a normal outcome, so the checks below bind only lists that decoded.
    if (!houses) return 0;
    auto encoded = HouseStore::encode(*houses);
    // Aborts on failure, so *encoded below always holds a value.
    require(encoded.has_value(), "a decoded house list encodes");
    auto again = HouseStore::decode(*encoded);
    // Compares decoded lists, not bytes, so the input may be spelled differently from its
    // encoding.
    require(again.has_value() && *again == *houses, "a house list reads back as it was written", *encoded);
    return 0;
}
