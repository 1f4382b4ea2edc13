#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/TouchContact.hpp"

namespace kelvory {

// What the reader copies from one of MultitouchSupport's contact records.
struct TabletRawContact {
    std::int32_t id = 0;
    std::int32_t state = 0;
    float x = 0;
    float y = 0;
    float size = 0;
    float pressure = 0;
    float density = 0;
    bool operator==(const TabletRawContact&) const = default;
};

// One frame as the framework thread hands it to the main thread.
struct TabletRawFrame {
    std::int32_t frame = 0;
    double timestamp = 0;  // the trackpad's clock
    double arrival = 0;    // host uptime when the callback ran
    bool consistent = true;
    std::vector<TabletRawContact> contacts;
};

// One frame of touching contacts on the main thread: the unit the drawing session works on.
struct TabletTouchFrame {
    std::vector<TouchContact> contacts;
    std::map<int, ContactReading> readings;
    double time = 0;
    double arrival = 0;
};

// The framework's contact records: 96 bytes each, of which these fields are read. The
// layout is private to the framework, so every frame is checked against it before use.
struct TabletContactRecordLayout {
    static constexpr std::size_t stride = 96;
    static constexpr std::size_t frame = 0;
    static constexpr std::size_t timestamp = 8;
    static constexpr std::size_t identifier = 16;
    static constexpr std::size_t state = 20;
    static constexpr std::size_t x = 32;
    static constexpr std::size_t y = 36;
    static constexpr std::size_t size = 48;
    static constexpr std::size_t pressure = 52;
    static constexpr std::size_t density = 92;
    static constexpr int maximumRecords = static_cast<int>(maximumContacts);
};

// Copies and checks the records of one callback (records may be null). A count above 32
// makes the frame inconsistent; a null pointer or a count below 1 gives an empty, consistent
// frame. The contacts are kept only when the frame is consistent.
TabletRawFrame readContactRecords(const void* records, int count, double timestamp, std::int32_t frame,
                                  double arrival);

// Touching: state 3 or 4 with both coordinates finite and within -0.1...1.1.
bool isTouching(const TabletRawContact& contact);
std::vector<TouchContact> touchingContacts(const std::vector<TabletRawContact>& contacts);
// The main thread's form of a consistent frame; a repeated identifier keeps its later reading.
TabletTouchFrame touchFrame(const TabletRawFrame& raw);

}  // namespace kelvory
