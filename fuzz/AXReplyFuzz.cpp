// The Accessibility reader's decoding of simmac's replies: any bytes in, a value or an
// error out, never a crash; a decoded value encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/ax/AXElementImpl.hpp"
#include "platform/ax/AXWire.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    const AXWire::ElementMaker maker = [](const AXWire::ElementRef& ref) {
        return AXUIElement(std::make_shared<AXUIElement::Impl>(nullptr, ref));
    };
    auto head = AXWire::decodeReply(reply);
    if (!head || head->hung || head->error != kAXErrorSuccess) return 0;
    const auto& value = reply["value"];
    (void)AXWire::decodeNames(value);
    auto decoded = AXWire::decodeValue(value, maker);
    if (!decoded) return 0;
    auto again = AXWire::decodeValue(AXWire::encode(*decoded), maker);
    if (!again || !(*again == *decoded)) std::abort();
    return 0;
}
