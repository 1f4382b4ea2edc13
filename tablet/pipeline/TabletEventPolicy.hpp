#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "app/TabletEventMarker.hpp"

namespace kelvory {

// The event types the drawing-mode tap listens to, and the marker of the tablet's own
// posted pen events.
struct TabletEventPolicy {
    static constexpr std::array<int, 20> tappedTypes{1, 2, 3, 4, 5, 6, 7, 22, 25, 26, 27,
                                                     18, 19, 20, 29, 30, 31, 32, 33, 34};

    static constexpr std::uint64_t eventMask = [] {
        std::uint64_t mask = 0;
        for (int type : tappedTypes) {
            if (type >= 0 && type < 64) mask |= std::uint64_t{1} << type;
        }
        return mask;
    }();

    // Written into event field 42 of every posted pen event; AutoRaise compares against it too.
    static constexpr std::uint64_t marker = tabletEventMarker;

    static constexpr bool isTapped(std::int64_t type) {
        return type >= 0 && type < 64 && (eventMask & (std::uint64_t{1} << type)) != 0;
    }
};

// Whether a tapped event comes from a pointing device other than the trackpad.
struct PointerDevicePolicy {
    static constexpr std::array<int, 10> pointerTypes{1, 2, 3, 4, 5, 6, 7, 25, 26, 27};
    static constexpr std::int64_t touchSubtype = 3;
    static constexpr std::int64_t scrollType = 22;

    static constexpr bool isOtherDevice(std::int64_t type, std::int64_t subtype, bool continuousScroll,
                                        bool isOwnEvent) {
        if (isOwnEvent) return false;
        if (type == scrollType) return !continuousScroll;  // a notched wheel
        for (int pointer : pointerTypes) {
            if (type == pointer) return subtype != touchSubtype;
        }
        return false;
    }
};

// Whether the raw contact records of a frame have the layout the reader assumes.
struct ContactLayoutCheck {
    struct Record {
        std::int32_t frame = 0;
        double timestamp = 0;
        constexpr bool operator==(const Record&) const = default;
    };

    static bool isConsistent(std::int32_t callbackFrame, double callbackTimestamp, std::span<const Record> records);
};

inline bool ContactLayoutCheck::isConsistent(std::int32_t callbackFrame, double callbackTimestamp,
                                             std::span<const Record> records) {
    if (records.empty()) return true;
    const Record& first = records.front();
    const double delta = first.timestamp - callbackTimestamp;
    if (first.frame != callbackFrame || !(delta < 1 && delta > -1)) return false;
    for (const Record& r : records.subspan(1)) {
        if (r.frame != callbackFrame || r.timestamp != first.timestamp) return false;
    }
    return true;
}

}  // namespace kelvory
