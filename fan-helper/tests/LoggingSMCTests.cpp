/*
 * Drives the logging wrapper around a fake SMC with a hand-set clock, then checks the text, level
 * and number of captured log records. Reads and writes pass through the wrapper to the rig, where
 * failures can be planted. Tests move the clock forward themselves, so repeat windows are checked
 * without sleeping.
 */
#include <gtest/gtest.h>

#include "fan-control/tests/FanRig.hpp"
#include "fan-helper/daemon/LoggingSMC.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

struct Logged {
    testing::FanRig rig;
    double now = 100;
    LogCapture capture;
    // The empty deleter leaves ownership with the rig, which is declared first and so outlives
    // this wrapper.
    LoggingSMC smc{std::shared_ptr<SMCAccess>(rig.smc.get(), [](SMCAccess*) {}), Logger("test", "smc"),
                   [this] { return now; }};

    std::vector<LogRecord> records() const { return capture.records(); }
};

TEST(LoggingSMC, CoalescesRepeatedReadFailuresForThirtySeconds) {
    Logged l;
    l.rig.failRead(FanKey::actual(0));
    // Reads fall at 100 to 101; the first is logged and the other four are only counted.
    for (int i = 0; i < 5; ++i, l.now += 0.25) EXPECT_FALSE(l.smc.read(FanKey::actual(0)));
    ASSERT_EQ(l.records().size(), 1u);
    EXPECT_EQ(l.records()[0].level, LogLevel::error);
    EXPECT_TRUE(l.records()[0].message.starts_with("SMC read F0Ac failed: ")) << l.records()[0].message;
    // Exactly 30 seconds after the logged failure, so the next one is logged with that count.
    l.now = 130;
    EXPECT_FALSE(l.smc.read(FanKey::actual(0)));
    ASSERT_EQ(l.records().size(), 2u);
    EXPECT_TRUE(l.records()[1].message.ends_with(" (4 more like it since)")) << l.records()[1].message;
    EXPECT_TRUE(l.smc.read(FanKey::minimum(0)));
    EXPECT_EQ(l.records().size(), 2u) << "a good read logs nothing";
}

TEST(LoggingSMC, LogsWritesByKeyWithTheirLevel) {
    Logged l;
    const std::uint8_t one[] = {1}, zero[] = {0};
    ASSERT_TRUE(l.smc.write(FanKey::mode(0), one));
    l.now += 2;
    ASSERT_TRUE(l.smc.write(FanKey::mode(0), zero));
    // The write at 102 was held back despite its new value, since repeats are matched by key; at
    // 105 the key logs again.
    l.now += 3;
    ASSERT_TRUE(l.smc.write(FanKey::mode(0), zero));
    const std::uint8_t target[] = {0, 0, 0x3b, 0x45};
    ASSERT_TRUE(l.smc.write(FanKey::target(0), target));
    const auto records = l.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "SMC wrote F0Md = 01");
    EXPECT_EQ(records[0].level, LogLevel::notice);
    EXPECT_EQ(records[1].message, "SMC wrote F0Md = 00 (1 more like it since)");
    EXPECT_EQ(records[2].message, "SMC wrote F0Tg = 00003b45");
    EXPECT_EQ(records[2].level, LogLevel::info);
}

TEST(LoggingSMC, AFailedThenGoodWriteLogsBoth) {
    Logged l;
    const std::uint8_t one[] = {1};
    l.rig.fake->failWrite(FanKey::mode(1), 0x84, true);
    EXPECT_FALSE(l.smc.write(FanKey::mode(1), one));
    // The clock hasn't moved, so this shows a failure doesn't hold back the success after it.
    EXPECT_TRUE(l.smc.write(FanKey::mode(1), one));
    const auto records = l.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].message.starts_with("SMC write F1Md = 01 failed: ")) << records[0].message;
    EXPECT_EQ(records[1].message, "SMC wrote F1Md = 01");
}

}  // namespace
}  // namespace kelvory
