// Media-key events as the tap reads them: any field values in, a press or nothing out, never a
// crash. A system-defined press carries exactly the bits it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzCheck.hpp"
#include "displays/DisplayKeyRouter.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    if (size < 20) return 0;
    std::int64_t subtype = 0, data1 = 0;
    std::uint32_t type = 0;
    std::memcpy(&subtype, data, 8);
    std::memcpy(&data1, data + 8, 8);
    std::memcpy(&type, data + 16, 4);
    if (const auto press = decodeSystemDefined(subtype, data1)) {
        const auto bits = static_cast<std::uint32_t>(data1);
        if (subtype != 8 || (bits >> 19) != 0 || press->isDown != (((bits >> 8) & 0xFF) == 0x0A)) std::abort();
        if (press->isRepeat && (!press->isDown || !(bits & 1))) std::abort();
    }
    if (const auto press = decodeKeyEvent(type, subtype, data1)) {
        if (!isBrightnessKey(press->key) || press->isDown != (type == 10)) std::abort();
    }
    return 0;
}
