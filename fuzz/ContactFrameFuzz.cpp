// The trackpad reader's check and copy of MultitouchSupport's contact records: a private
// layout that may change under it. Input: the callback's record count (int32), frame number
// (int32) and timestamp (double), then the records' bytes.

#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "tablet/app/TabletContactRecords.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    constexpr std::size_t header = 16;
    if (size < header) return 0;
    std::int32_t count = 0, frame = 0;
    double timestamp = 0;
    std::memcpy(&count, data, 4);
    std::memcpy(&frame, data + 4, 4);
    std::memcpy(&timestamp, data + 8, 8);
    // The framework hands over as many records as it counts; a copy keeps the fuzzer's bytes
    // aligned as the framework's are and never reads past them.
    // No bytes after the header stands for a null pointer.
    const std::size_t available = (size - header) / TabletContactRecordLayout::stride;
    if (size > header && count > 0 && static_cast<std::size_t>(count) > available &&
        count <= TabletContactRecordLayout::maximumRecords)
        return 0;
    std::vector<double> storage((size - header + sizeof(double) - 1) / sizeof(double) + 1);
    std::memcpy(storage.data(), data + header, size - header);
    const void* records = size > header ? storage.data() : nullptr;

    const TabletRawFrame raw = readContactRecords(records, count, timestamp, frame, 1.0);
    require(count <= TabletContactRecordLayout::maximumRecords || !raw.consistent, "more than 32 records never pass");
    if (!raw.consistent) require(raw.contacts.empty(), "an inconsistent frame hands over no contacts");
    if (raw.consistent && records && count >= 1)
        require(raw.contacts.size() == static_cast<std::size_t>(count), "a consistent frame keeps every record");

    const TabletTouchFrame touch = touchFrame(raw);
    require(touch.contacts.size() <= raw.contacts.size(), "only records become contacts");
    for (const auto& contact : touch.contacts) {
        require(std::isfinite(contact.position.x) && std::isfinite(contact.position.y), "a touching contact has a position");
        require(contact.position.x >= -0.1 && contact.position.x <= 1.1, "a touching contact lies near the surface");
        const auto& reading = touch.readings.at(contact.id);
        require(std::isfinite(reading.pressure) && std::isfinite(reading.size) && std::isfinite(reading.density),
                "readings are finite");
    }
    return 0;
}
