// The input the window server routes to an application's windows, as the application reads it:
// mouse, scroll and key events and Accessibility's presses, and the controls it publishes as the
// window server reads them. Any bytes in, never a crash (events arrive on the event thread,
// where a throw ends the process); what was read is the owner's, with finite numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/appkit/WindowInputRouter.hpp"
#include "simmac/ControlElements.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    for (const std::int32_t owner : {4242, 77}) {
        const auto input = RoutedWindowInput::fromEvent(document, owner);
        if (!input) continue;
        fuzz::require(document.at("owner") == owner, "an event is read for its owner only", document.dump());
        fuzz::require(input->window != 0, "an event names its window", document.dump());
        const auto p = RoutedWindowInput::scaled(input->kind == RoutedWindowInput::Kind::scroll ? input->scroll.location : input->mouse.location,
                                                 input->shown, {800, 600});
        fuzz::require(std::isfinite(p.x) && std::isfinite(p.y), "a location scales to a finite point", document.dump());
        fuzz::require(input->shown.width >= 0 && input->shown.height >= 0, "a shown size is not negative", document.dump());
    }
    if (auto controls = simmac::controlElementsFrom(document)) {
        // What was read writes back and reads the same.
        const auto again = simmac::controlElementsFrom(simmac::controlElementsJSON(*controls));
        fuzz::require(again.has_value() && again->elements.size() == controls->elements.size(), "controls read back", document.dump());
    }
    return 0;
}
