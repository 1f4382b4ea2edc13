// The window list as the house buttons' glyph follower reads it: any bytes in, the menu bar's
// item windows out, left to right and within the bounds the follower keeps, never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "houses/HouseGlyphFollower.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto list = nlohmann::json::parse(data, data + size, nullptr, false);
    if (list.is_discarded()) return 0;
    const auto frames = HouseGlyphFollower::snapshotOf(list);
    if (frames.size() > (list.is_array() ? list.size() : 0)) std::abort();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (!(frame.x >= 0 && frame.y <= 1 && frame.width > 0 && frame.width <= 300)) std::abort();
        if (i > 0 && frames[i - 1].x > frame.x) std::abort();
    }
    return 0;
}
