/*
 * Lets tests feed contact frames through the multitouch interface without a trackpad. A test packs
 * contacts into a byte buffer of records, then hands its pointer and count to the fake library,
 * which passes them to whatever callback the code under test has registered. The fake answers from
 * public fields, so a result is scripted by setting a field before the call.
 */
#pragma once

// Small stand-ins for the tablet's system services, shared by its tests.

#include <cstring>
#include <vector>

#include "tablet/app/TabletContactRecords.hpp"
#include "tablet/app/TabletMultitouchLibrary.hpp"

namespace kelvory {

// Contact records laid out as the framework lays them out.
class FrameRecords {
public:
    FrameRecords(std::int32_t frame, double timestamp) : frame_(frame), timestamp_(timestamp) {}

    void add(const TabletRawContact& c) { add(c, frame_, timestamp_); }
    void add(const TabletRawContact& c, std::int32_t frame, double timestamp) {
        using L = TabletContactRecordLayout;
        // Taken before the resize, so it is the new record's start: 2 * stride when two are
        // stored. The bytes between the fields stay zero.
        const std::size_t at = bytes_.size();
        bytes_.resize(at + L::stride, 0);
        put(at + L::frame, frame);
        put(at + L::timestamp, timestamp);
        put(at + L::identifier, c.id);
        put(at + L::state, c.state);
        put(at + L::x, c.x);
        put(at + L::y, c.y);
        put(at + L::size, c.size);
        put(at + L::pressure, c.pressure);
        put(at + L::density, c.density);
    }
    // Good until the next add, which may move the buffer.
    const void* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    int count() const { return static_cast<int>(bytes_.size() / TabletContactRecordLayout::stride); }

private:
    template <class T>
    void put(std::size_t offset, T value) {
        // Copied bytewise, as an offset need not be aligned for T. The width written is that of
        // the argument's type.
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    std::int32_t frame_;
    double timestamp_;
    std::vector<unsigned char> bytes_;
};

class FakeMultitouchLibrary : public TabletMultitouchLibrary {
public:
    std::int32_t start() override {
        ++starts;
        return startStatus;
    }
    void stop() override { ++stops; }
    void registerCallback(ContactFrameCallback c) override { callback = std::move(c); }
    void unregisterCallback() override { callback = nullptr; }
    std::optional<Size2> surfaceSize() const override { return surface; }
    std::optional<std::uint64_t> deviceID() const override { return device; }

    void deliver(const void* records, int count, double timestamp, std::int32_t frame) {
        // Runs the callback on the caller's thread, before returning.
        if (callback) callback(records, count, timestamp, frame);
    }

    std::int32_t startStatus = 0;
    int starts = 0;
    int stops = 0;
    ContactFrameCallback callback;
    std::optional<Size2> surface;
    std::optional<std::uint64_t> device = 42;
};

}  // namespace kelvory
