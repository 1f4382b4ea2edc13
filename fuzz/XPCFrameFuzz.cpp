// The helper's listener frames: what any process that connects to the service socket can send
// before and after its check. Each body that decodes must encode and decode to the same message.

#include <bit>
#include <cstdint>
#include <string_view>

#include "fuzz/FuzzCheck.hpp"
#include "platform/xpc/XPCMessage.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

bool sameValues(const std::vector<XPCValue>& a, const std::vector<XPCValue>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index() != b[i].index()) return false;
        if (const auto* x = std::get_if<double>(&a[i])) {
            if (std::bit_cast<std::uint64_t>(*x) != std::bit_cast<std::uint64_t>(std::get<double>(b[i]))) return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    XPCFrameReader reader;
    reader.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    for (;;) {
        auto body = reader.next();
        if (!body || !*body) break;
        require((*body)->size() <= kXPCFrameLimit, "a body is within the limit");
        auto message = decodeXPCMessage(**body);
        if (!message) continue;
        auto again = decodeXPCMessage(encodeXPCMessage(*message));
        require(again.has_value(), "an encoded message decodes");
        require(again->kind == message->kind && again->id == message->id && again->method == message->method &&
                    again->nonce == message->nonce,
                "the message survives a round trip");
        require(sameValues(again->values, message->values), "the values survive a round trip");
    }
    return 0;
}
