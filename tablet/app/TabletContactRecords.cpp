/*
 * Turns the framework's raw contact records into typed frames. readContactRecords() copies the
 * fields and checks them against the expected layout; touchFrame() then keeps the contacts that
 * touch and attaches their readings. A frame that fails the check carries no contacts, so a caller
 * must look at `consistent` to tell it from an empty one.
 */
#include "tablet/app/TabletContactRecords.hpp"

#include <array>
#include <cmath>
#include <cstring>

#include "tablet/pipeline/TabletEventPolicy.hpp"

namespace kelvory {
namespace {

template <class T>
T field(const unsigned char* record, std::size_t offset) {
    // Copied as bytes because reading through a cast pointer would break the C++ aliasing and
    // alignment rules.
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

double finiteOrZero(float value) { return std::isfinite(value) ? static_cast<double>(value) : 0.0; }

}  // namespace

TabletRawFrame readContactRecords(const void* records, int count, double timestamp, std::int32_t frame,
                                  double arrival) {
    using Layout = TabletContactRecordLayout;
    TabletRawFrame raw{frame, timestamp, arrival, true, {}};
    // Comes before any record is read: a larger count would overrun `entries`.
    if (count > Layout::maximumRecords) {
        raw.consistent = false;
        return raw;
    }
    if (records == nullptr || count < 1) return raw;

    const auto* bytes = static_cast<const unsigned char*>(records);
    std::array<ContactLayoutCheck::Record, Layout::maximumRecords> entries{};
    raw.contacts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Record 2, for example, starts at byte 2 * 96 = 192, and its x is at 192 + 32 = 224.
        const unsigned char* record = bytes + static_cast<std::size_t>(i) * Layout::stride;
        entries[static_cast<std::size_t>(i)] = {field<std::int32_t>(record, Layout::frame),
                                                field<double>(record, Layout::timestamp)};
        raw.contacts.push_back({field<std::int32_t>(record, Layout::identifier),
                                field<std::int32_t>(record, Layout::state), field<float>(record, Layout::x),
                                field<float>(record, Layout::y), field<float>(record, Layout::size),
                                field<float>(record, Layout::pressure), field<float>(record, Layout::density)});
    }
    raw.consistent = ContactLayoutCheck::isConsistent(
        frame, timestamp, std::span(entries.data(), static_cast<std::size_t>(count)));
    if (!raw.consistent) raw.contacts.clear();
    return raw;
}

bool isTouching(const TabletRawContact& contact) {
    if (contact.state != 3 && contact.state != 4) return false;
    const double x = contact.x, y = contact.y;
    // Compared as double, so the float nearest 1.1, about 1.10000002, is already outside.
    auto inRange = [](double v) { return std::isfinite(v) && v >= -0.1 && v <= 1.1; };
    return inRange(x) && inRange(y);
}

std::vector<TouchContact> touchingContacts(const std::vector<TabletRawContact>& contacts) {
    std::vector<TouchContact> touching;
    for (const auto& contact : contacts) {
        if (isTouching(contact)) touching.push_back({contact.id, {contact.x, contact.y}});
    }
    return touching;
}

TabletTouchFrame touchFrame(const TabletRawFrame& raw) {
    TabletTouchFrame frame;
    frame.time = raw.timestamp;
    frame.arrival = raw.arrival;
    for (const auto& contact : raw.contacts) {
        if (!isTouching(contact)) continue;
        frame.contacts.push_back({contact.id, {contact.x, contact.y}});
        // A reading that isn't finite becomes 0 and the contact stays, while a coordinate that
        // isn't finite drops the contact in isTouching().
        frame.readings[contact.id] = {finiteOrZero(contact.pressure), finiteOrZero(contact.size),
                                      finiteOrZero(contact.density)};
    }
    return frame;
}

}  // namespace kelvory
