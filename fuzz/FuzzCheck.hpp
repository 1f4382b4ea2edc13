#pragma once

// What every fuzz target shares: a check that ends the run loudly when a property fails, so
// the fuzzer keeps the input and the corpus replay fails.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelvory::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

// The most bytes a target takes by default: far more than any one record, reply or line its
// parser meets, and small enough that every input runs quickly, so the fuzzer spends its time
// on shapes rather than on bulk. A target whose input is bounded elsewhere says so with its own.
inline constexpr std::size_t defaultInputLimit = 64 * 1024;

// Whether an input is over the target's bound and so not run.
inline bool beyondBound(std::size_t size, std::size_t limit = defaultInputLimit) { return size > limit; }

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Decodes, encodes what decoded, and requires the encoded text to decode to an equal value.
// decode(std::string_view) gives an optional or expected value; encode(value) its text.
template <class Decode, class Encode>
void requireRoundTrip(std::string_view input, Decode decode, Encode encode) {
    auto first = decode(input);
    if (!first) return;
    std::string encoded = encode(*first);
    auto second = decode(encoded);
    require(second.has_value(), "an encoded value decodes again", encoded);
    require(*second == *first, "the value decoded again equals the first", encoded);
    // Encoding is a function of the value: the text settles after one pass.
    require(encode(*second) == encoded, "encoding the same value twice gives the same text", encoded);
}

}  // namespace kelvory::fuzz

// libFuzzer's entry, defined by each target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
