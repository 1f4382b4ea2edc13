// The window server's popover messages as an application reads them: a show reply, and close
// events for its own popovers. Any bytes in, never a crash (they arrive on the event thread,
// where a throw ends the process); what was read writes back and reads the same.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/appkit/Popover.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return 0;
    if (const auto shown = Popover::shownFromReply(document)) {
        fuzz::require(shown->popover != 0, "a shown popover has an id", document.dump());
        const json again = {{"popover", shown->popover}, {"window", shown->window}};
        fuzz::require(Popover::shownFromReply(again) == shown, "a shown popover reads back", again.dump());
    }
    // The owner the event names, when it is a pid, and one it can't be.
    std::vector<std::int32_t> owners = {4242};
    if (document.is_object() && document.contains("owner") && document["owner"].is_number_integer()) {
        const auto owner = document["owner"].get<std::int64_t>();
        if (owner >= INT32_MIN && owner <= INT32_MAX) owners.push_back(static_cast<std::int32_t>(owner));
    }
    for (const auto owner : owners) {
        const auto closed = Popover::closedFromEvent(document, owner);
        if (!closed) continue;
        fuzz::require(*closed != 0 && document.at("owner") == owner, "a close is read for its owner only", document.dump());
        const json again = {{"event", "popover.closed"}, {"owner", owner}, {"popover", *closed}};
        fuzz::require(Popover::closedFromEvent(again, owner) == closed, "a close reads back", again.dump());
        fuzz::require(!Popover::closedFromEvent(again, owner == 1 ? 2 : 1), "another's close is not read", again.dump());
    }
    return 0;
}
