/*
 * Drives the client stack from the raw connection up to sensor health, against a bench that plays
 * the driver and can be told to fail. A test fills the bench with keys, opens a connection through
 * bench->client(), and then checks both the returned values or errors and the bench's own counters
 * of calls, opens and closes. Faults have to be set before the call they are meant to hit, because
 * the connection keeps key information after the first lookup. Connection tests check caching,
 * errors and the write guard; reader tests build on that with fans, temperatures and the full
 * laptop.
 */
#pragma once

// Tests every SMC user client must pass, whatever plays the SMC: instantiate them with a
// factory of SMCBench (INSTANTIATE_TEST_SUITE_P(Name, SMCClientConformance, Values(factory))).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "smc/FanNaming.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SMCWriter.hpp"
#include "smc/SensorHealth.hpp"
#include "smc/tests/SMCBench.hpp"

namespace kelvory::testing {

using SMCBenchFactory = std::function<std::shared_ptr<SMCBench>()>;

// The explicit length 8 keeps the NUL after the seven visible characters, so the host model
// arrives with a trailing NUL. The reader has to strip it: the laptop test expects exactly
// "Mac16,8".
inline HostFacts laptopHost() { return HostFacts{std::string("Mac16,8\0", 8), true, "15.1"}; }

// A 14-inch M4 Max laptop as the SMC shows it: two fans and the profile's die keys.
inline void fillLaptop(SMCBench& smc) {
    // The third argument is the size in bytes and the fourth the value: one byte holding 2.
    smc.setNumber(SMCKey::fanCount, SMCDataType::ui8, 1, 2);
    smc.set(SMCKey::fanUnlock, SMCDataType::ui8, {0});
    // The third and fourth numbers after the index are the minimum and maximum speed; the last
    // argument is the mode byte.
    smc.addFan(0, 1250, 1200, 1200, 5800, 0);
    smc.addFan(1, 1320, 1300, 1300, 6200, 0);
    const char* die[] = {"Tp01", "Tp09", "Tp0H", "Tp0P", "Tp0X", "Tp0e", "Tp1j", "Tp1t", "Tp1z", "Tp25",
                         "Tp2B", "Tp2J", "Te05", "Te0S", "Tg05", "Tg0S", "Tg0Y", "Tg0k", "Tg0z"};
    double t = 50;
    // The increment happens before the value is used, so Tp01 reads 50.5, Tp09 51.0, Tp0H 51.5 and
    // the 19th key, Tg0z, 59.5. The laptop test relies on 51.0 and 51.5, so reordering the key
    // list breaks its expectations.
    for (const char* key : die) smc.addTemperature(SMCKey(key), t += 0.5);
    smc.addTemperature(SMCKey("TB0T"), 31);
    smc.addTemperature(SMCKey("Ts0P"), 29);
    smc.addTemperature(SMCKey("TZzz"), 300);  // implausible, never a sensor
}

// One fan on "fpe2" keys and two temperatures.
inline void fillSmall(SMCBench& smc) {
    // The order of these calls is the key index order that the scan test checks: FNum, the five
    // fan keys, then the two temperatures, eight keys in total.
    smc.setNumber(SMCKey::fanCount, SMCDataType::ui8, 1, 1);
    smc.addFan(0, 1800, 1800, 1200, 5800, 0, SMCDataType::fpe2);
    smc.addTemperature(SMCKey("Tp01"), 48.5);
    smc.addTemperature(SMCKey("TB0T"), 31.0);
}

class SMCClientConformance : public ::testing::TestWithParam<SMCBenchFactory> {
protected:
    // Runs before each test, so call counts and injected faults start fresh and can't leak from
    // one test into the next.
    void SetUp() override { bench = GetParam()(); }

    // Uses EXPECT because ASSERT can't be used in a function that returns a value. The streamed
    // error text is evaluated only on failure, so error() isn't called on a good connection.
    std::shared_ptr<SMCConnection> open() {
        auto connection = SMCConnection::open(bench->client());
        EXPECT_TRUE(connection) << connection.error().description();
        return connection ? *connection : nullptr;
    }

    // Opens a new connection on each call, so a second reader() starts without anything the first
    // one remembered, such as its fan count.
    FanSensorReader reader(const HostFacts& host = laptopHost()) { return FanSensorReader(open(), host); }

    // Held by the fixture so that the counters can still be read after the connection under test
    // is gone.
    std::shared_ptr<SMCBench> bench;
};

using Command = SMCParamBlock::Command;

// Covers the two ways opening can fail: no service at all, and a service that is found but refuses
// to open. The single release counted belongs to the second attempt, since the first had nothing
// to release.
TEST_P(SMCClientConformance, Connection_OpeningFailures) {
    fillSmall(*bench);
    bench->setServiceMissing(true);
    EXPECT_EQ(SMCConnection::open(bench->client()).error(), SMCError::serviceNotFound());

    bench->setServiceMissing(false);
    bench->setOpenResult(static_cast<IOReturn>(0xE00002C1u));
    auto failed = SMCConnection::open(bench->client());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description(), "couldn't open AppleSMC (IOKit 0xe00002c1 (iokit/common) not privileged)");
    EXPECT_EQ(bench->serviceReleases(), 1);  // the found service is released after the failed open
    // Counts successful opens only, so the refused attempt leaves it at 0.
    EXPECT_EQ(bench->opens(), 0);
}

TEST_P(SMCClientConformance, Connection_ClosesWhenTheLastHolderGoesAway) {
    fillSmall(*bench);
    {
        auto connection = open();
        ReadOnlySMCAccess access(connection);
        // Drops the test's own share; the access object still holds the connection, so it must
        // stay open until the block ends.
        connection.reset();
        EXPECT_EQ(bench->closes(), 0);
    }
    EXPECT_EQ(bench->opens(), 1);
    EXPECT_EQ(bench->closes(), 1);
}

TEST_P(SMCClientConformance, Connection_ReadsValuesAndCachesKeyInformation) {
    fillSmall(*bench);
    auto connection = open();
    auto value = connection->read(FanKey::maximum(0));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, SMCDataType::fpe2);
    EXPECT_EQ(value->bytes.size(), 2u);
    EXPECT_EQ(value->number(), 5800.0);

    ASSERT_TRUE(connection->read(FanKey::maximum(0)));
    // The first read costs one key information call and one data call, the second only a data
    // call, hence 1 and 2. The counts are taken before Tp01 is read, which would add calls of its
    // own.
    EXPECT_EQ(bench->commandCount(Command::readKeyInfo), 1);
    EXPECT_EQ(bench->commandCount(Command::readBytes), 2);
    EXPECT_EQ(connection->number(SMCKey("Tp01")), 48.5);
}

// An unknown key gives the same keyNotFound error whether it is met while looking up its
// information or while reading its bytes.
TEST_P(SMCClientConformance, Connection_MissingKeyFailsAtEveryStep) {
    fillSmall(*bench);
    auto connection = open();
    EXPECT_EQ(connection->read(SMCKey("TX9Z")).error(), SMCError::keyNotFound(SMCKey("TX9Z")));
    EXPECT_EQ(connection->keyInfo(SMCKey("TX9Z")).error(), SMCError::keyNotFound(SMCKey("TX9Z")));
    // A key that vanishes after its information was cached fails at the read step.
    ASSERT_TRUE(connection->keyInfo(SMCKey("TB0T")));
    // Removal has to come after the lookup above; otherwise the read would already fail at the
    // information step and the later step would go untested.
    bench->remove(SMCKey("TB0T"));
    EXPECT_EQ(connection->read(SMCKey("TB0T")).error(), SMCError::keyNotFound(SMCKey("TB0T")));
    // number() folds any such error into an empty optional, so callers that need the reason must
    // use read().
    EXPECT_FALSE(connection->number(SMCKey("TB0T")));
}

TEST_P(SMCClientConformance, Connection_FailuresAreNotCached) {
    fillSmall(*bench);
    auto connection = open();
    // The last argument makes the fault strike once. The next read succeeds, which shows that the
    // failed lookup wasn't kept in the cache.
    bench->failKeyInfo(SMCKey("TB0T"), 0xB7, true);
    EXPECT_EQ(connection->read(SMCKey("TB0T")).error(), SMCError::smc(SMCKey("TB0T"), 0xB7));
    EXPECT_TRUE(connection->read(SMCKey("TB0T")));
}

// Separates two failures below the SMC's own result codes: the driver call returns an error, which
// is passed on unchanged, or it returns success with too short an answer, which becomes
// kIOReturnError.
TEST_P(SMCClientConformance, Connection_DriverFailures) {
    fillSmall(*bench);
    auto connection = open();
    bench->setCallResult(static_cast<IOReturn>(0xE00002D8u));
    EXPECT_EQ(connection->read(SMCKey("TB0T")).error(), SMCError::callFailed(static_cast<IOReturn>(0xE00002D8u)));
    // The call result must be success again, so that the short answer is the only thing wrong with
    // the next read.
    bench->setCallResult(kIOReturnSuccess);
    bench->setShortAnswers(true);
    auto error = connection->read(SMCKey("TB0T")).error();
    EXPECT_EQ(error, SMCError::callFailed(kIOReturnError));
    EXPECT_EQ(error.description(), "SMC call failed (IOKit 0xe00002bc (iokit/common) general error)");
}

TEST_P(SMCClientConformance, Connection_ErrorsNameTheKeyArgument) {
    fillSmall(*bench);
    auto connection = open();
    bench->failRead(SMCKey("TB0T"), 0x85);
    // The block asks for TB0T while the second argument says ABCD. The error carries the argument,
    // so callers decide which key a failure is reported under.
    auto error = connection->call(SMCParamBlock::readBytes(SMCKey("TB0T"), {4, SMCDataType::flt, 0}), SMCKey("ABCD"));
    EXPECT_EQ(error.error(), SMCError::smc(SMCKey("ABCD"), 0x85));
}

// A value has to fit the 32 data bytes of the parameter block, and a size of 0 holds no number. A
// direct read reports badValue, while a scan silently leaves such keys out.
TEST_P(SMCClientConformance, Connection_KeySizesOutsideOneToThirtyTwoAreBadValues) {
    fillSmall(*bench);
    bench->addTemperature(SMCKey("TZ00"), 40);
    bench->addTemperature(SMCKey("TZ33"), 40);
    bench->setReportedSize(SMCKey("TZ00"), 0);
    bench->setReportedSize(SMCKey("TZ33"), 33);
    auto connection = open();
    EXPECT_EQ(connection->read(SMCKey("TZ00")).error(), SMCError::badValue(SMCKey("TZ00")));
    EXPECT_EQ(connection->read(SMCKey("TZ33")).error(), SMCError::badValue(SMCKey("TZ33")));

    std::vector<std::string> scanned;
    for (const auto& v : connection->scanKeys("T")) scanned.push_back(v.key.string());
    // Tp01 comes before TB0T because the scan follows the SMC's index order; sorted by text it
    // would be the other way round.
    EXPECT_EQ(scanned, (std::vector<std::string>{"Tp01", "TB0T"}));
}

TEST_P(SMCClientConformance, Connection_ScanKeepsIndexOrderAndDropsFailures) {
    fillSmall(*bench);
    bench->failRead(SMCKey("Tp01"), 0x85);
    auto connection = open();
    auto values = connection->scanKeys("F");
    std::vector<std::string> keys;
    for (const auto& v : values) keys.push_back(v.key.string());
    EXPECT_EQ(keys, (std::vector<std::string>{"FNum", "F0Ac", "F0Tg", "F0Mn", "F0Mx", "F0Md"}));
    // Tp01 can't be read, so TB0T alone remains. One bad key must not end the scan.
    EXPECT_TRUE(connection->scanKeys("T").size() == 1);
    // Counts the keys that exist, including the unreadable Tp01: six fan keys and two
    // temperatures.
    EXPECT_EQ(connection->keyCount(), 8);
    // Indexes start at 0, so index 1 is the second key added, after FNum.
    EXPECT_EQ(connection->key(1)->string(), "F0Ac");
    // An index past the end has no key to name, so the error is reported under the key count key.
    EXPECT_EQ(connection->key(99).error(), SMCError::smc(SMCKey::keyCount, 0xB8));
}

// scanKeys has no way to return an error, so a failed count looks the same to the caller as an SMC
// without matching keys.
TEST_P(SMCClientConformance, Connection_ScanOfAnUnreadableKeyCountIsEmpty) {
    fillSmall(*bench);
    bench->failRead(SMCKey::keyCount, 0x85);
    auto connection = open();
    EXPECT_TRUE(connection->scanKeys("").empty());
}

TEST_P(SMCClientConformance, Connection_GuardRefusesWritesAndUnknownCommandsBeforeTheDriver) {
    fillSmall(*bench);
    auto connection = open();
    const std::uint8_t bytes[] = {0x1F, 0x40};
    // A well-formed request: 0x1F40 is 8000, or 2000 rpm with two fraction bits. Its content gives
    // no ground for refusal, so the guard must act on the command alone.
    auto write = SMCParamBlock::writeBytes(FanKey::target(0), {2, SMCDataType::fpe2, 0}, bytes);
    EXPECT_EQ(connection->call(*write, FanKey::target(0)).error(), SMCError::readOnly());
    SMCParamBlock zero;
    // A zeroed block has command 0, which is no known command. It is refused even with the third
    // argument true, the one that the write above left out.
    EXPECT_EQ(connection->call(zero, FanKey::target(0), true).error(), SMCError::readOnly());
    // The guard runs before the driver is reached, so neither request left a trace on the bench.
    EXPECT_TRUE(bench->callCount() == 0);
}

TEST_P(SMCClientConformance, Connection_ReadOnlyAccessRecordsRefusedWrites) {
    fillSmall(*bench);
    ReadOnlySMCAccess access(open());
    const std::uint8_t one[] = {1};
    EXPECT_EQ(access.write(FanKey::mode(0), one).error(), SMCError::readOnly());
    EXPECT_EQ(access.write(FanKey::mode(0), one).error(), SMCError::readOnly());
    // Each refused attempt is recorded in order, with duplicates kept, so the list also tells how
    // often a write was tried.
    EXPECT_EQ(access.refusedWrites(), (std::vector<SMCKey>{FanKey::mode(0), FanKey::mode(0)}));
    EXPECT_EQ(bench->commandCount(Command::writeBytes), 0);
    EXPECT_EQ(access.number(FanKey::target(0)), 1800.0);
}

TEST_P(SMCClientConformance, Connection_WriterWritesAndRefusesValuesThatDontFit) {
    fillSmall(*bench);
    SMCWriter writer(open());
    SMCAccess& access = writer;
    auto target = SMCCodec::encode(3000, SMCDataType::fpe2, 2);
    ASSERT_TRUE(access.write(FanKey::target(0), *target));
    EXPECT_EQ(bench->number(FanKey::target(0)), 3000.0);

    // Taken after the first write, which had to look up the size and type of F0Tg. From here on, a
    // size mismatch can be detected without asking the driver.
    std::size_t callsBefore = bench->callCount();
    const std::uint8_t four[] = {0, 0, 0, 0};
    // F0Tg holds two bytes here, so four bytes are refused as a bad value instead of being cut.
    EXPECT_EQ(access.write(FanKey::target(0), std::span(four, 4)).error(), SMCError::badValue(FanKey::target(0)));
    EXPECT_EQ(bench->callCount(), callsBefore);  // key information was cached: nothing reached the driver

    bench->failWrite(FanKey::mode(0), 0x86);
    const std::uint8_t one[] = {1};
    EXPECT_EQ(access.write(FanKey::mode(0), one).error().description(), "SMC refused F0Md: keyNotWritable");
    EXPECT_EQ(access.write(SMCKey("Zzzz"), one).error(), SMCError::keyNotFound(SMCKey("Zzzz")));
}


// Fan keys have room for one digit, and FanKey treats index 10 as a programming error that ends
// the process. The reader must therefore stop at index 9 although the SMC claims 12 fans.
TEST_P(SMCClientConformance, Reader_ReadsAtMostTenFans) {
    bench->setNumber(SMCKey::fanCount, SMCDataType::ui8, 1, 12);
    for (int i = 0; i < 10; ++i) bench->addFan(i, 1000, 1000, 800, 5000, 0);
    auto fans = reader().readFans();
    ASSERT_EQ(fans.size(), 10u);
    EXPECT_EQ(fans.back().index, 9);
}

TEST_P(SMCClientConformance, Reader_FanCountIsReadOnceEvenWhenUnreadable) {
    bench->setNumber(SMCKey::fanCount, SMCDataType::ui8, 1, 1);
    bench->addFan(0, 1000, 1000, 800, 5000, 0);
    // Fails only the first read of the count. The same reader still reports no fans the second
    // time because it keeps that first outcome; a new reader asks again and finds one fan.
    bench->failRead(SMCKey::fanCount, 0x85, true);
    auto r = reader();
    EXPECT_TRUE(r.readFans().empty());
    EXPECT_TRUE(r.readFans().empty());
    EXPECT_EQ(reader().readFans().size(), 1u);
}

// Gives each fan a different defect. Fan 0 has only the lowercase mode key, fan 1 mode 3, fan 2 no
// mode key at all, fan 3 the unlisted mode 2, and fan 4 no target, an unreadable speed and no
// maximum.
TEST_P(SMCClientConformance, Reader_ModesAndMissingValues) {
    bench->setNumber(SMCKey::fanCount, SMCDataType::ui8, 1, 5);
    for (int i = 0; i < 5; ++i) bench->addFan(i, 2000, 2000, 1200, 5800, 0);
    bench->remove(FanKey::mode(0));
    bench->set(FanKey::modeLowercase(0), SMCDataType::ui8, {1});
    bench->set(FanKey::mode(1), SMCDataType::ui8, {3});
    bench->remove(FanKey::mode(2));
    bench->set(FanKey::mode(3), SMCDataType::ui8, {2});
    bench->remove(FanKey::target(4));
    bench->failRead(FanKey::actual(4), 0x85);
    bench->remove(FanKey::maximum(4));

    auto fans = reader().readFans();
    ASSERT_EQ(fans.size(), 5u);
    EXPECT_EQ(fans[0].mode, FanHardwareMode::manual());
    EXPECT_EQ(fans[1].mode, FanHardwareMode::system());
    // 255 stands for a mode that couldn't be read, which keeps it apart from a mode number the SMC
    // really reported, such as the 2 below.
    EXPECT_EQ(fans[2].mode, FanHardwareMode::unknown(255));
    EXPECT_EQ(fans[3].mode, FanHardwareMode::unknown(2));
    EXPECT_FALSE(fans[4].targetRPM);
    // A missing target stays empty, but a missing speed or maximum becomes 0. The fan is still
    // listed, so callers must check its limits before using them.
    EXPECT_EQ(fans[4].actualRPM, 0);
    EXPECT_EQ(fans[4].limits, (FanLimits{1200, 0}));
    EXPECT_EQ(fans[0].targetRPM, 2000.0);
}

// No key and a flag of 0 are different answers: the first is an empty optional, the second a
// value.
TEST_P(SMCClientConformance, Reader_UnlockFlag) {
    EXPECT_FALSE(reader().readUnlockFlag());
    bench->set(SMCKey::fanUnlock, SMCDataType::ui8, {0});
    EXPECT_EQ(reader().readUnlockFlag(), 0);
}

TEST_P(SMCClientConformance, Reader_DiscoveryLeavesOutUndecodableKeys) {
    // These bytes are a little-endian float NaN. The key exists and can be read, but gives no
    // number, just like the unknown type below.
    bench->set(SMCKey("TNaN"), SMCDataType::flt, {0x00, 0x00, 0xC0, 0x7F});
    bench->set(SMCKey("TOdd"), SMCDataType("abcd"), {1, 2});
    bench->addTemperature(SMCKey("TB0T"), 31);
    auto catalog = reader(HostFacts{std::string("Mac14,3"), false, ""}).discoverSensors();
    ASSERT_EQ(catalog.sensors().size(), 1u);
    EXPECT_EQ(catalog.sensors()[0].name, "Battery");
}

// The 300 comes back as it was read, since plausibility is judged later by the catalog. Keys that
// can't be read are simply absent from the map.
TEST_P(SMCClientConformance, Reader_ReadTemperaturesSkipsUnknownKeysWithoutRangeCheck) {
    bench->addTemperature(SMCKey("TB0T"), 31);
    bench->addTemperature(SMCKey("TZzz"), 300);
    auto temps = reader().readTemperatures({SMCKey("TB0T"), SMCKey("TXXX"), SMCKey("TZzz")});
    EXPECT_EQ(temps.size(), 2u);
    EXPECT_EQ(temps.at(SMCKey("TB0T")), 31);
    EXPECT_EQ(temps.at(SMCKey("TZzz")), 300);
}

// The laptop end to end: fans, sensors by profile, health, access rules.
TEST_P(SMCClientConformance, Reader_LaptopFansSensorsAndHealth) {
    fillLaptop(*bench);
    auto r = reader();
    EXPECT_EQ(r.model(), "Mac16,8");
    EXPECT_TRUE(r.isAppleSilicon());

    auto fans = r.readFans();
    ASSERT_EQ(fans.size(), 2u);
    for (const auto& fan : fans) EXPECT_TRUE(fan.limits.isSane()) << fan.index;
    EXPECT_EQ(FanNaming::name(0, 2, r.model()), "Left fan");
    EXPECT_EQ(FanNaming::name(1, 2, r.model()), "Right fan");

    auto catalog = r.discoverSensors();
    ASSERT_TRUE(catalog.profile());
    EXPECT_EQ(catalog.profile()->name, "M4 Pro / M4 Max");
    EXPECT_EQ(catalog.sensor("smc.Tp01")->name, "CPU performance 1");
    EXPECT_EQ(catalog.sensor("smc.Tg0z")->name, "GPU 5");
    EXPECT_EQ(catalog.sensor("smc.Ts0P")->name, "Trackpad");
    EXPECT_FALSE(catalog.sensor("smc.TZzz"));
    ASSERT_EQ(catalog.healthGroups().size(), 2u);

    SensorHealth health(catalog.healthGroups());
    auto keys = catalog.keys(SensorDescriptor::Tier::detail);
    // The update at 0 s sets the baseline: it gives Tp0H the value that is believed later and
    // starts the clock for Tp09. At this point no key is excluded.
    auto first = health.update(r.readTemperatures(keys), 0, keys);
    EXPECT_EQ(first.size(), keys.size());

    // Tp09 freezes while its group moves on; Tp0H drops to the placeholder.
    for (double now : {10.0, 21.0}) {
        // Adding an existing key replaces its value. Tp01 goes from 50.5 to 70 and then 81, which
        // is the movement in the group that makes an unchanged Tp09 suspicious.
        bench->addTemperature(SMCKey("Tp01"), 60 + now);
        bench->addTemperature(SMCKey("Tp0H"), 40.0);
        auto cleaned = health.update(r.readTemperatures(keys), now, keys);
        EXPECT_EQ(health.exclusion(SMCKey("Tp0H"))->description(), "reads the placeholder 40.0 °C");
        // The last belief (51.5 at 0 s) stands in for 10 s, then the key drops out.
        if (now == 10.0) EXPECT_EQ(cleaned.at(SMCKey("Tp0H")), 51.5);
        else EXPECT_FALSE(cleaned.contains(SMCKey("Tp0H")));
    }
    auto exclusion = health.exclusion(SMCKey("Tp09"));
    ASSERT_TRUE(exclusion);
    // 21 s runs from the first update at 0 s to the last one, with Tp09 at 51.0 throughout.
    EXPECT_EQ(exclusion->description(), "stuck at 51.00 °C for 21 s");
}

// Puts a read-only access and a writer on the same connection. The refusal belongs to the access
// object, so it doesn't stop the writer.
TEST_P(SMCClientConformance, Reader_AccessRulesOnTheLaptop) {
    fillLaptop(*bench);
    auto connection = SMCConnection::open(bench->client()).value();
    ReadOnlySMCAccess readOnly(connection);
    const std::uint8_t manual[] = {1};
    EXPECT_EQ(readOnly.write(FanKey::mode(0), manual).error(), SMCError::readOnly());
    EXPECT_EQ(readOnly.refusedWrites(), std::vector<SMCKey>{FanKey::mode(0)});

    SMCWriter writer(connection);
    ASSERT_TRUE(writer.write(FanKey::mode(0), manual));
    // The type is read from the key instead of being assumed, but the size is fixed at 4, which
    // suits the float type and would be refused for "fpe2".
    auto target = SMCCodec::encode(4000, writer.read(FanKey::target(0))->type, 4);
    ASSERT_TRUE(writer.write(FanKey::target(0), *target));
    // A new reader on the shared connection sees what was just written, because the connection
    // caches key information and not values.
    auto fans = FanSensorReader(connection, laptopHost()).readFans();
    EXPECT_EQ(fans[0].mode, FanHardwareMode::manual());
    EXPECT_EQ(fans[0].targetRPM, 4000.0);
}

}  // namespace kelvory::testing
