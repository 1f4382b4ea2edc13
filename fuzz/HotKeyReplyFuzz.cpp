// The reading of simmac's hot-key answers and events: the reference a registration was given,
// and the presses and releases pushed to the holder. Any bytes in, a reference or nothing out,
// never a crash; what is read is in range and reads back the same from its own wire form.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/carbon/CarbonEvents.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    if (const auto ref = hotKeyReferenceFromReply(document)) {
        fuzz::require(*ref > 0, "a registration's reference is positive", document.dump());
        fuzz::require(hotKeyReferenceFromReply(nlohmann::json{{"ref", *ref}}) == ref, "a reference reads back");
    }
    if (const auto message = hotKeyMessageFrom(document)) {
        fuzz::require(message->ref > 0, "a press names a positive reference", document.dump());
        const nlohmann::json again = {{"event", message->pressed ? "hotkey.pressed" : "hotkey.released"}, {"ref", message->ref}};
        fuzz::require(hotKeyMessageFrom(again) == message, "a press reads back", again.dump());
    }
    return 0;
}
