// The application's reading of the focus agent's standard output: framing and the message
// check applied to every line. An accepted message must encode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "focus-agent/FocusAgentWire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    kelvory::LineFramer framer(kelvory::FocusAgentWire::lineLimit);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& item : framer.feed(bytes)) {
        const auto* line = std::get_if<std::string>(&item);
        if (!line) continue;
        if (line->size() >= kelvory::FocusAgentWire::lineLimit) __builtin_trap();
        const auto message = kelvory::FocusAgentWire::decodeMessage(*line);
        if (!message) continue;
        const auto encoded = kelvory::FocusAgentWire::encode(*message);
        if (encoded.size() > kelvory::FocusAgentWire::lineLimit) continue;  // a decoded detail is never clipped
        const auto again = kelvory::FocusAgentWire::decodeMessage(std::string_view(encoded).substr(0, encoded.size() - 1));
        if (!again || !(*again == *message)) __builtin_trap();
    }
    return 0;
}
