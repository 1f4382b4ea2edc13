#pragma once

#include <cstdint>

// The mark the Trackpad Tablet writes into event field 42 of every pen event it posts, so its
// own tap and AutoRaise's pointer tap can tell those events from the user's. A header of its
// own: AutoRaise reads it without linking the tablet.

namespace kelvory {

inline constexpr int tabletEventMarkerField = 42;

// "KVTBPEN1" read big-endian.
inline constexpr std::uint64_t tabletEventMarker = [] {
    constexpr char bytes[] = "KVTBPEN1";
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}();

}  // namespace kelvory
