// The reading of event-tap and monitor frames that simmac pushes to a process, and of the
// verdicts a process sends back: any bytes in, an event or an error out, never a crash; a
// decoded event encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/cg/TapWire.hpp"
#include "simmac/InputEvent.hpp"

using namespace kelvory;

namespace {

void roundTrips(const simmac::InputEvent& event) {
    auto again = simmac::InputEvent::fromJSON(event.toJSON());
    if (!again || !(*again == event)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto frame = nlohmann::json::parse(data, data + size, nullptr, false);
    if (frame.is_discarded()) return 0;
    if (auto push = TapWire::decodeTapPush(frame)) {
        roundTrips(push->event);
        const auto verdict = TapWire::encodeVerdict(push->tap, push->seq, false, &push->event);
        if (!simmac::InputEvent::fromJSON(verdict["cgEvent"])) std::abort();
    }
    if (auto push = TapWire::decodeMonitorPush(frame)) roundTrips(push->event);
    // A verdict's or a post's event, as simmac reads it.
    if (frame.is_object() && frame.contains("cgEvent"))
        if (auto event = simmac::InputEvent::fromJSON(frame["cgEvent"])) roundTrips(*event);
    if (auto event = simmac::InputEvent::fromJSON(frame)) roundTrips(*event);
    return 0;
}
