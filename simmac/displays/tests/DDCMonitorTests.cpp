/*
 * Exercises a simulated external monitor at the level of raw DDC/CI frames: a request is written,
 * the reply is read into a zeroed buffer, and the bytes are compared with a frame built
 * independently by the reply helper. Time comes from a virtual clock, so reply timing is tested
 * without waiting. Faults are set on a fresh monitor for each case, so that none carries over to
 * the next.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/displays/DDCMonitor.hpp"

namespace kelvory::simmac {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The last byte is a checksum, the XOR of 0x6E, 0x51 and the bytes before it: 0x6E ^ 0x51 ^ 0x82 ^
// 0x01 ^ 0x10 = 0xAC.
const Bytes kGetBrightness = {0x82, 0x01, 0x10, 0xAC};
const Bytes kGetVolume = {0x82, 0x01, 0x62, 0xDE};

struct Bus {
    VirtualClock clock;
    DDCMonitor monitor{nlohmann::json::parse(R"({"chipAddress": 55, "controls": {"0x10": {"current": 50, "maximum": 100},
                                                  "0x12": {"current": 7, "maximum": 400}}})"),
                       clock};
    // Reads straight after writing, with no time passing on the clock. The status of the read is
    // ignored: a monitor that stays silent shows as a buffer still full of zeros.
    Bytes ask(const Bytes& request, std::uint32_t chip = 0x37) {
        EXPECT_EQ(monitor.write(chip, 0x51, request), 0);
        Bytes reply(12, 0);
        monitor.read(chip, 0x51, reply);
        return reply;
    }
};

// Values go high byte first. The checksum starts from 0x50 and takes in the ten bytes before it;
// for code 0x10 with maximum 100 and current 50 it comes to 0xF2. The twelfth byte lies beyond the
// frame and stays 0.
Bytes reply(std::uint8_t result, std::uint8_t code, std::uint16_t maximum, std::uint16_t current) {
    Bytes r = {0x6E, 0x88, 0x02, result, code, 0, std::uint8_t(maximum >> 8), std::uint8_t(maximum), std::uint8_t(current >> 8),
               std::uint8_t(current), 0x50, 0};
    for (int i = 0; i < 10; ++i) r[10] ^= r[i];
    return r;
}

TEST(DDCMonitorTest, AnswersGetsAndAppliesClampedSets) {
    Bus bus;
    EXPECT_EQ(bus.ask(kGetBrightness), reply(0, 0x10, 100, 50));
    EXPECT_EQ(bus.ask(kGetBrightness), reply(0, 0x10, 100, 50));
    EXPECT_EQ(bus.ask(kGetVolume), reply(1, 0x62, 0, 0));  // no such control
    EXPECT_EQ(bus.monitor.write(0x37, 0x51, Bytes{0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}), 0);
    EXPECT_EQ(bus.monitor.write(0x37, 0x51, Bytes{0x84, 0x03, 0x12, 0x01, 0xF4, 0x5F}), 0);  // 500 of 400
    EXPECT_EQ(bus.monitor.controls().at(0x10).current, 50);
    EXPECT_EQ(bus.monitor.controls().at(0x12).current, 400);
    // A frame with a bad checksum is ignored.
    EXPECT_EQ(bus.monitor.write(0x37, 0x51, Bytes{0x84, 0x03, 0x10, 0x00, 0x20, 0x9A}), 0);
    // The refused frame carried 0x20, so the value would be 32 had it been applied.
    EXPECT_EQ(bus.monitor.controls().at(0x10).current, 50);
    // Another chip address does not answer.
    Bytes buffer(12, 0);
    EXPECT_EQ(bus.monitor.read(0xB7, 0x51, buffer), kIOReturnNotRespondingCode);
    // The failed read is logged as well.
    EXPECT_EQ(bus.monitor.log().back().op, "read");
}

TEST(DDCMonitorTest, Faults) {
    const Bytes zero(12, 0);
    Bytes bad = reply(0, 0x10, 100, 50);
    bad[10] ^= 1;
    struct Case {
        const char* fault;
        nlohmann::json value;
        Bytes expected;
    };
    // The busy and null replies are both frames without a payload and differ in the third byte:
    // 0xBE is the right checksum, 0x50 ^ 0x6E ^ 0x80, and 0x00 is not. The wrong code 0x12 comes
    // with that control's own values, 400 and 7.
    const std::vector<Case> cases = {
        {"silent", true, zero},
        {"writeOnly", true, zero},
        {"busy", 1, {0x6E, 0x80, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nullReplies", true, {0x6E, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"badChecksum", true, bad},
        {"wrongCode", 0x12, reply(0, 0x12, 400, 7)},
        {"resultCode", 2, reply(2, 0x10, 100, 50)},
        {"needsRelaxedTiming", true, zero},
    };
    for (const auto& c : cases) {
        Bus bus;
        bus.monitor.setFault(c.fault, c.value);
        EXPECT_EQ(bus.ask(kGetBrightness), c.expected) << c.fault;
    }
    Bus busy;
    // The number counts busy replies, so with 2 the third request gets the real answer.
    busy.monitor.setFault("busy", 2);
    (void)busy.ask(kGetBrightness);
    (void)busy.ask(kGetBrightness);
    EXPECT_EQ(busy.ask(kGetBrightness), reply(0, 0x10, 100, 50));

    Bus relaxed;
    relaxed.monitor.setFault("needsRelaxedTiming", true);
    EXPECT_EQ(relaxed.monitor.write(0x37, 0x51, kGetBrightness), 0);
    // The same fault gave zeros in the table above, where the read followed at once; here a tenth
    // of a second passes between write and read.
    relaxed.clock.advance(0.1);
    Bytes late(12, 0);
    relaxed.monitor.read(0x37, 0x51, late);
    EXPECT_EQ(late, reply(0, 0x10, 100, 50));

    Bus errors;
    // The code is passed as a positive 64-bit number and comes back as the 32-bit status with the
    // same bits, which is negative.
    errors.monitor.setFault("readError", static_cast<std::int64_t>(0xE00002BC));
    errors.monitor.setFault("writeError", static_cast<std::int64_t>(0xE00002D6));
    Bytes buffer(12, 0);
    EXPECT_EQ(errors.monitor.write(0x37, 0x51, kGetBrightness), static_cast<std::int32_t>(0xE00002D6u));
    EXPECT_EQ(errors.monitor.read(0x37, 0x51, buffer), static_cast<std::int32_t>(0xE00002BCu));
    // The read error is still set, so this also shows that "vanished" takes precedence over it.
    errors.monitor.setFault("vanished", true);
    EXPECT_EQ(errors.monitor.read(0x37, 0x51, buffer), kIOReturnNoDeviceCode);
    EXPECT_THROW(errors.monitor.setFault("melted", true), std::invalid_argument);
    EXPECT_THROW(errors.monitor.setFault("busy", "often"), std::invalid_argument);
}

TEST(DDCMonitorTest, ChecksumsStartFromTheDisplayAddressAtEveryChipAddress) {
    VirtualClock clock;
    DDCMonitor converter(nlohmann::json::parse(R"({"chipAddress": 183, "controls": {"0x10": {"current": 30, "maximum": 255}}})"), clock);
    // The request is the same frame that the monitor at 0x37 accepts, checksum included, although
    // 183 is chip address 0xB7.
    EXPECT_EQ(converter.write(0xB7, 0x51, kGetBrightness), 0);
    Bytes buffer(12, 0);
    EXPECT_EQ(converter.read(0xB7, 0x51, buffer), 0);
    EXPECT_EQ(buffer, reply(0, 0x10, 255, 30));
    EXPECT_THROW(DDCMonitor(nlohmann::json::parse(R"({"controls": {"brightness": {}}})"), clock), std::invalid_argument);
}

}  // namespace
}  // namespace kelvory::simmac
