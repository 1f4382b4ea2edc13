/*
 * Tests the simulated SMC as a model of a Mac's fans and sensors: its key table, how temperatures
 * and fan speeds move, when a fan can be taken from macOS, and the faults it can play. Rig puts a
 * writer and a reader's connection in front of one device, so a test writes keys as a client would
 * and then checks either what the keys read or the device's own state. Without a clock, time
 * stands still until tick is called with a point in time in seconds; with a VirtualClock, reads
 * bring the model up to the clock. Tests of manual control depend on order: unlock where the Mac
 * wants it, wait, set mode 1, then write the target.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/smc/tests/SMCDeviceBench.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SMCWriter.hpp"
#include "smc/SensorCatalog.hpp"
#include "smc/SensorHealth.hpp"

namespace kelvory::simmac {
namespace {

using Config = SMCDeviceConfiguration;
using testing::SMCDeviceBench;

// A device behind the user client, with a writer and a reader over one connection.
struct Rig {
    // The device must exist before the bench, and the bench before the connection and writer. A
    // null clock leaves time to tick; a given clock is held by pointer by the caller's test and
    // has to outlive the rig.
    explicit Rig(Config config, const Clock* clock = nullptr)
        : device(std::make_shared<SMCDevice>(std::move(config), clock)), bench(device) {
        connection = SMCConnection::open(bench.client()).value();
        writer = std::make_unique<SMCWriter>(connection);
    }

    // Asks the SMC for the key's type and size before encoding, so the same number works for a
    // `flt` key and an `fpe2` one. A failed ASSERT here leaves this method alone, not the test
    // that called it.
    void write(SMCKey key, double value) {
        auto info = connection->keyInfo(key).value();
        ASSERT_TRUE(writer->write(key, SMCCodec::encode(value, info.type, info.size).value()));
    }
    void writeByte(SMCKey key, std::uint8_t value) {
        const std::uint8_t bytes[] = {value};
        ASSERT_TRUE(writer->write(key, bytes));
    }
    double read(SMCKey key) { return connection->number(key).value(); }
    // Looks at the model itself rather than through a key, so it can show what no key tells, such
    // as the automatic target of a manual fan. An index outside the fans throws, a negative one
    // too, since the cast makes it huge.
    SMCDevice::FanState fan(int i) { return device->fans().at(static_cast<std::size_t>(i)); }

    std::shared_ptr<SMCDevice> device;
    SMCDeviceBench bench;
    std::shared_ptr<SMCConnection> connection;
    std::unique_ptr<SMCWriter> writer;
};

// Reads two optional fields without checking them, so it suits configurations that name both the
// model and the chip kind.
HostFacts host(const Config& c) { return HostFacts{*c.modelIdentifier, *c.appleSilicon, "15.1"}; }

TEST(SMCDeviceTable, LaptopListsItsKeysInKeyOrderWithTheirKinds) {
    Rig rig(Config::laptop14());
    auto keys = rig.device->keys();
    // Strictly rising codes also rule out duplicate keys. Clients find keys by index, so the order
    // checked here is the one that key(0) below relies on.
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1].key.code(), keys[i].key.code());
    EXPECT_EQ(rig.connection->keyCount(), static_cast<std::int64_t>(keys.size()));
    EXPECT_EQ(rig.connection->key(0)->code(), keys[0].key.code());

    struct Row {
        const char* key;
        SMCDataType type;
        int size;
        bool writable;
    };
    for (const Row& row : {Row{"FNum", SMCDataType::ui8, 1, false}, Row{"Ftst", SMCDataType::ui8, 1, true},
                           Row{"F0Ac", SMCDataType::flt, 4, false}, Row{"F1Tg", SMCDataType::flt, 4, true},
                           Row{"F1Mx", SMCDataType::flt, 4, false}, Row{"F0Md", SMCDataType::ui8, 1, true},
                           Row{"F1md", SMCDataType::ui8, 1, true}, Row{"mxF0", SMCDataType::flt, 4, false},
                           Row{"rtF0", SMCDataType::flt, 4, false}, Row{"Tg0z", SMCDataType::flt, 4, false}}) {
        auto info = rig.connection->keyInfo(SMCKey(row.key));
        ASSERT_TRUE(info) << row.key;
        EXPECT_EQ(info->type, row.type) << row.key;
        EXPECT_EQ(info->size, row.size) << row.key;
        // Bit 0x40 of the attributes marks a writable key, so the actual speed and the limits have
        // it clear while target and mode have it set.
        EXPECT_EQ((info->attributes & 0x40) != 0, row.writable) << row.key;
    }
    EXPECT_EQ(rig.read(SMCKey::fanCount), 2);
}

TEST(SMCDeviceTable, ReadyMadeMacsAsTheReaderSeesThem) {
    struct Row {
        Config config;
        std::size_t fans;
        std::optional<std::string> profile;
        SMCDataType speedType;
        bool unlockKey;
    };
    for (const Row& row : {Row{Config::laptop14(), 2, "M4 Pro / M4 Max", SMCDataType::flt, true},
                           Row{Config::desktop(), 1, std::nullopt, SMCDataType::flt, true},
                           Row{Config::intelLaptop(), 2, std::nullopt, SMCDataType::fpe2, false}}) {
        Rig rig(row.config);
        FanSensorReader reader(rig.connection, host(row.config));
        auto fans = reader.readFans();
        ASSERT_EQ(fans.size(), row.fans) << *row.config.modelIdentifier;
        for (const auto& fan : fans) {
            EXPECT_TRUE(fan.limits.isSane()) << fan.index;
            EXPECT_EQ(fan.mode, FanHardwareMode::automatic());
            // An exact comparison works because actual and target are equal in the settled model
            // and go through the same encoding; a fan still moving at the start would fail here.
            EXPECT_EQ(fan.actualRPM, fan.targetRPM) << "an idle Mac's fans have settled";
        }
        EXPECT_EQ(fans[0].actualRPM, fans[0].limits.minimum) << "and fan 0 runs at its minimum";
        EXPECT_EQ(rig.connection->read(FanKey::target(0))->type, row.speedType);
        // A Mac without the unlock key must read as nullopt, not as a flag of 0, or callers
        // couldn't tell “locked” from “needs no unlock”.
        EXPECT_EQ(reader.readUnlockFlag().has_value(), row.unlockKey);

        auto catalog = reader.discoverSensors();
        EXPECT_EQ(catalog.profile() ? std::optional(catalog.profile()->name) : std::nullopt, row.profile);
        // Holds for the Macs without a known profile too: the hottest-CPU sensor has to be found
        // even where the catalog can't name the chip.
        EXPECT_TRUE(catalog.sensor(SensorCatalog::cpuHottestID)) << *row.config.modelIdentifier;
        EXPECT_TRUE(catalog.sensor("smc.TB0T") || row.config.modelIdentifier == "Mac14,13");
    }
}

TEST(SMCDeviceDynamics, TemperaturesAndTheAutomaticTargetFollowTheLoad) {
    Rig rig(Config::laptop14());
    double idleTarget = rig.fan(0).target.value();
    EXPECT_EQ(idleTarget, 1200);

    rig.device->setLoad(1);
    rig.device->tick(60);
    auto temps = rig.device->temperatures();
    EXPECT_GT(temps.at(SMCKey("Tp01")), 90);
    EXPECT_LT(temps.at(SMCKey("TB0T")), 40);
    auto fan0 = rig.fan(0), fan1 = rig.fan(1);
    EXPECT_GT(*fan0.target, 5000);
    EXPECT_EQ(*fan0.target, fan0.automaticTarget);
    // Fan 1 gets 1.08 times fan 0's target, capped at its own maximum: 5000 gives 5400, while
    // anything above about 5741 gives 6200. The small tolerance covers rounding to a 32-bit float.
    EXPECT_NEAR(*fan1.target, std::min(6200.0, 1.08 * *fan0.target), 0.01);
    EXPECT_NEAR(fan0.actual, *fan0.target, 1) << "the fan has caught up after a minute";
    for (const char* wish : {"mxF0", "voF0", "rtF0"}) EXPECT_NEAR(rig.read(SMCKey(wish)), *fan0.target, 0.01);

    rig.device->setLoad(0);
    // Second 180 is two minutes after the load was dropped, time enough for the sensors to cool
    // and the target to fall back to its idle 1200.
    rig.device->tick(180);
    EXPECT_LT(rig.device->temperatures().at(SMCKey("Tp01")), 50);
    EXPECT_EQ(rig.fan(0).target, 1200);
}

TEST(SMCDeviceDynamics, ModeOneAndATargetThroughTheWriterTakeTheFanThereAtALimitedRate) {
    Rig rig(Config::desktop());
    rig.writeByte(FanKey::mode(0), 1);
    // Written after mode 1, since a target written to an automatic fan is overwritten at the next
    // tick. This desktop needs no unlock first.
    rig.write(FanKey::target(0), 3000);
    double start = rig.fan(0).actual;
    std::vector<double> seen;
    for (double t : {0.5, 1.0, 1.5, 2.0, 2.5, 3.0}) {
        rig.device->tick(t);
        seen.push_back(rig.read(FanKey::actual(0)));
    }
    // The fan gains 1000 RPM a second, so half a second adds 500. The later steps may be smaller,
    // as the last one ends exactly at the target instead of passing it.
    EXPECT_NEAR(seen[0], start + 500, 0.5);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], 500.5);
    EXPECT_EQ(seen.back(), 3000);
    EXPECT_EQ(rig.read(FanKey::target(0)), 3000) << "macOS leaves a manual fan's target alone";

    // Targets beyond what the fan can do: it stops at its maximum.
    rig.write(FanKey::target(0), 9000);
    rig.device->tick(10);
    EXPECT_EQ(rig.fan(0).actual, 3800);
}

TEST(SMCDeviceDynamics, AnAutomaticFanTakesBackItsTargetAndModeZeroGivesTheFanBack) {
    Rig rig(Config::desktop());
    // Written with the fan still automatic: the write succeeds, but a tenth of a second later
    // macOS has put its own target back. The same write after mode 1 sticks.
    rig.write(FanKey::target(0), 3000);
    rig.device->tick(0.1);
    EXPECT_EQ(rig.read(FanKey::target(0)), rig.fan(0).automaticTarget);

    rig.writeByte(FanKey::mode(0), 1);
    rig.write(FanKey::target(0), 3000);
    rig.device->tick(5);
    EXPECT_EQ(rig.fan(0).actual, 3000);
    rig.writeByte(FanKey::mode(0), 0);
    // The mode changes with the write itself, before time moves; the speed needs the following
    // ticks to come down from 3000.
    EXPECT_FALSE(rig.fan(0).manual);
    rig.device->tick(10);
    EXPECT_EQ(rig.fan(0).actual, rig.fan(0).automaticTarget);
}

TEST(SMCDeviceDynamics, WishKeysKeepShowingMacOSTargetWhileFansAreManual) {
    Rig rig(Config::laptop14());
    rig.writeByte(SMCKey::fanUnlock, 1);
    // The laptop honours mode 1 just after the unlock has stood for a while, so this wait has to
    // come between the two writes.
    rig.device->tick(3);
    rig.writeByte(FanKey::mode(0), 1);
    rig.write(FanKey::target(0), 2500);
    rig.device->setLoad(1);
    rig.device->tick(60);
    double automatic = rig.fan(0).automaticTarget;
    EXPECT_GT(automatic, 5000);
    // “mxF0” is a 32-bit float, so the model's double is rounded the same way before an exact
    // comparison.
    EXPECT_EQ(rig.read(SMCKey("mxF0")), static_cast<float>(automatic));
    EXPECT_EQ(rig.fan(0).actual, 2500);
    // The product is rounded to a float before the cap, as the stored target is; comparing with
    // the plain double could miss by the last digits.
    EXPECT_EQ(rig.fan(1).target, std::min(6200.0, static_cast<double>(static_cast<float>(1.08 * automatic))))
        << "fan 1 stays with macOS and follows fan 0 by its ratio";
}

TEST(SMCDeviceTakeover, ModeOneTakesTheFanAsTheMacAllows) {
    struct Row {
        const char* name;
        Config::Takeover takeover;
        bool unlockKey;
        std::optional<double> unlockAt;  // when "Ftst" is written 1
        double modeAt;                   // when mode 1 is written
        bool manual;
    };
    // The pair at 2.9 and 3.0 seconds pins the boundary: with a wait of 3, exactly 3 seconds is
    // enough. Ten seconds without an unlock don't help, and a Mac that never allows takeover
    // refuses even after 30.
    const Row rows[] = {
        {"immediate", Config::Takeover::immediate, false, std::nullopt, 0, true},
        {"unlock too short", Config::Takeover::afterUnlock, true, 0.0, 2.9, false},
        {"unlock long enough", Config::Takeover::afterUnlock, true, 0.0, 3.0, true},
        {"no unlock written", Config::Takeover::afterUnlock, true, std::nullopt, 10, false},
        {"never", Config::Takeover::never, true, 0.0, 30, false},
    };
    for (const Row& row : rows) {
        Config c = Config::desktop();
        c.takeover = row.takeover;
        c.unlockSeconds = 3;
        c.unlockKey = row.unlockKey;
        c.lowercaseModeKey = true;
        Rig rig(c);
        if (row.unlockAt) {
            // Time is moved before the write because the wait counts from the moment “Ftst”
            // becomes 1.
            rig.device->tick(*row.unlockAt);
            rig.writeByte(SMCKey::fanUnlock, 1);
        }
        rig.device->tick(row.modeAt);
        // The write must succeed in every row, since writeByte asserts it; a refused takeover
        // shows just in the mode that is read back.
        rig.writeByte(FanKey::mode(0), 1);
        EXPECT_EQ(rig.fan(0).manual, row.manual) << row.name;
        EXPECT_EQ(rig.read(FanKey::modeLowercase(0)), row.manual ? 1 : 0) << row.name << ": the mirror follows";
    }
}

TEST(SMCDeviceTakeover, ClearingTheUnlockWhileManualDoesWhatTheMacDoes) {
    for (auto effect : {Config::UnlockCleared::fansReturn, Config::UnlockCleared::nothing}) {
        Config c = Config::laptop14();
        c.unlockCleared = effect;
        Rig rig(c);
        rig.writeByte(SMCKey::fanUnlock, 1);
        rig.device->tick(3);
        rig.writeByte(FanKey::mode(1), 1);
        ASSERT_TRUE(rig.fan(1).manual);
        rig.writeByte(SMCKey::fanUnlock, 0);
        // With fansReturn, clearing the flag gives the manual fan back at once, without a tick;
        // with nothing, it stays manual.
        EXPECT_EQ(rig.fan(1).manual, effect == Config::UnlockCleared::nothing);
        // Unlocking again starts the wait afresh.
        rig.writeByte(SMCKey::fanUnlock, 1);
        // The second unlock came at second 3, so one second has passed by now. Had the first
        // unlock at second 0 still counted, four seconds would be enough and fan 0 would turn
        // manual.
        rig.device->tick(4);
        rig.writeByte(FanKey::mode(0), 1);
        EXPECT_FALSE(rig.fan(0).manual);
    }
}

TEST(SMCDeviceFaults, ModelFaults) {
    Config c = Config::laptop14();
    c.takeover = Config::Takeover::immediate;
    // The count key claims twelve fans while the configuration still lists two, so the reader
    // meets fans whose keys don't exist and must still return the real ones.
    c.fanCount = 12;
    c.fans[1].hasTargetKey = false;
    // Limits of 0 and 0 leave no range to control within, so the reader passes them on and isSane
    // turns them down for fan 1 alone.
    c.fans[1].reportedMinimum = 0;
    c.fans[1].reportedMaximum = 0;
    Rig rig(c);
    FanSensorReader reader(rig.connection, host(c));
    auto fans = reader.readFans();
    EXPECT_EQ(rig.read(SMCKey::fanCount), 12);
    ASSERT_GE(fans.size(), 2u);
    EXPECT_FALSE(fans[1].targetRPM);
    EXPECT_FALSE(fans[1].limits.isSane());
    EXPECT_TRUE(fans[0].limits.isSane());

    // A write of 0 that doesn't stick.
    rig.device->setZeroModeIgnored(0, true);
    // Takes the fan without an unlock because the takeover was set to immediate above; the test is
    // about giving it back.
    rig.writeByte(FanKey::mode(0), 1);
    rig.writeByte(FanKey::mode(0), 0);
    EXPECT_TRUE(rig.fan(0).manual);
    rig.device->setZeroModeIgnored(0, false);
    rig.writeByte(FanKey::mode(0), 0);
    EXPECT_FALSE(rig.fan(0).manual);

    // Stuck and placeholder readings hold while the rest move.
    rig.device->setStuck(SMCKey("Tp09"), true);
    rig.device->setPlaceholder(SMCKey("Tp0H"), 40);
    // The held reading serves as the base for the others: a sensor that moves must end more than
    // 20 degrees above it, while the stuck one must equal it exactly.
    double stuck = rig.read(SMCKey("Tp09"));
    rig.device->setLoad(1);
    rig.device->tick(20);
    EXPECT_EQ(rig.read(SMCKey("Tp09")), stuck);
    EXPECT_EQ(rig.read(SMCKey("Tp0H")), 40);
    EXPECT_GT(rig.read(SMCKey("Tp01")), stuck + 20);
    rig.device->setStuck(SMCKey("Tp09"), false);
    // Twenty more seconds under the same load: once released, the reading joins the model's
    // temperature again instead of staying at the held value.
    rig.device->tick(40);
    EXPECT_GT(rig.read(SMCKey("Tp09")), stuck + 20);
}

TEST(SMCDeviceFaults, SensorHealthSetsAsideAStuckAndAPlaceholderReading) {
    Config c = Config::laptop14();
    Rig rig(c);
    FanSensorReader reader(rig.connection, host(c));
    auto catalog = reader.discoverSensors();
    ASSERT_TRUE(catalog.profile());
    EXPECT_EQ(catalog.sensor("smc.Tg0z")->name, "GPU 5");
    SensorHealth health(catalog.healthGroups());
    auto keys = catalog.keys(SensorDescriptor::Tier::detail);

    rig.device->setStuck(SMCKey("Tp09"), true);
    rig.device->setPlaceholder(SMCKey("Tp0H"), 40);
    rig.device->setLoad(0.8);
    // Health judges a sensor by how its readings behave over time, so it needs several samples
    // under load: over 32 seconds the working sensors climb while the two faulty ones don't.
    for (double now : {0.0, 10.0, 21.0, 32.0}) {
        rig.device->tick(now);
        // The same `now` goes to the model and to the health check, so the ages it works out match
        // the time over which the temperatures moved.
        health.update(reader.readTemperatures(keys), now, keys);
    }
    ASSERT_TRUE(health.exclusion(SMCKey("Tp09")));
    EXPECT_TRUE(health.exclusion(SMCKey("Tp09"))->description().starts_with("stuck at "));
    ASSERT_TRUE(health.exclusion(SMCKey("Tp0H")));
    EXPECT_EQ(health.exclusion(SMCKey("Tp0H"))->description(), "reads the placeholder 40.0 °C");
    EXPECT_FALSE(health.exclusion(SMCKey("Tp01"))) << "sensors that move stay in";
}

TEST(SMCDeviceFaults, MacOSTakesAFanBackAndAnotherWriterMovesATarget) {
    Rig rig(Config::desktop());
    rig.writeByte(FanKey::mode(0), 1);
    rig.write(FanKey::target(0), 3000);
    rig.device->tick(1);
    const std::vector<std::uint8_t> other = SMCCodec::encode(2000, SMCDataType::flt, 4).value();
    // Another writer's target counts as much as the client's own: the fan is manual, so macOS
    // doesn't correct it, and the fan settles at 2000.
    ASSERT_TRUE(rig.device->writeAsOther(FanKey::target(0), other, "fanmate"));
    rig.device->tick(5);
    EXPECT_EQ(rig.fan(0).actual, 2000);

    // Taking the fan back is logged as macOS writing the mode key, stamped with the last tick, so
    // a client can tell it from its own writes.
    rig.device->takeBack(0);
    EXPECT_FALSE(rig.fan(0).manual);
    auto log = rig.device->operations();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back().writer, "macOS");
    EXPECT_EQ(log.back().key, FanKey::mode(0));
    EXPECT_EQ(log.back().time, 5);
    auto fanmate = std::find_if(log.begin(), log.end(), [](const auto& o) { return o.writer == "fanmate"; });
    ASSERT_NE(fanmate, log.end());
    EXPECT_EQ(fanmate->time, 1);
    EXPECT_EQ(fanmate->bytes, other);
    // One byte for a four-byte key is turned down with false rather than padded or cut.
    EXPECT_FALSE(rig.device->writeAsOther(FanKey::target(0), std::vector<std::uint8_t>{1}, "x")) << "size mismatch";
}

TEST(SMCDeviceFaults, RefusalsAndBadRequestsNeverReachTheModel) {
    Rig rig(Config::desktop());
    struct Row {
        const char* key;
        std::vector<std::uint8_t> bytes;
        std::uint8_t result;
    };
    // The results tell the causes apart: 0x86 for a key that can't be written, 0x87 for the wrong
    // size, 0x84 for a key that isn't there. “F0Ac” gets a well-sized float, 1000, so its refusal
    // can't come from the size.
    for (const Row& row : {Row{"F0Ac", {0, 0, 0x7A, 0x44}, 0x86}, Row{"F0Tg", {1, 2}, 0x87},
                           Row{"#KEY", {0, 0, 0, 1}, 0x86}, Row{"ZZZZ", {1}, 0x84}}) {
        SMCParamBlock block;
        block.key = SMCKey(row.key).code();
        block.command = 6;
        block.dataSize = static_cast<std::uint32_t>(row.bytes.size());
        std::copy(row.bytes.begin(), row.bytes.end(), block.bytes.begin());
        // Goes to handle directly, because the writer would look at the key first and might never
        // send such a block.
        EXPECT_EQ(rig.device->handle(block).result, row.result) << row.key;
    }
    SMCParamBlock unknown;
    unknown.command = 7;
    EXPECT_EQ(rig.device->handle(unknown).result, 0x82);

    std::vector<std::uint8_t> out;
    std::uint32_t connection = 0;
    ASSERT_EQ(rig.device->open(0, connection), kIOReturnSuccess);
    auto request = SMCParamBlock::readIndex(0).encoded();
    // One byte short of the 80 a block has. This and the wrong selector on the next line are bad
    // arguments on an open connection; a handle that isn't open, or no longer is, gives
    // kIOReturnNotOpen instead.
    EXPECT_EQ(rig.device->call(connection, 2, std::span(request.data(), 79), out), kIOReturnBadArgument);
    EXPECT_EQ(rig.device->call(connection, 3, request, out), kIOReturnBadArgument);
    EXPECT_EQ(rig.device->call(connection + 1000, 2, request, out), kIOReturnNotOpen);
    EXPECT_EQ(rig.device->open(1, connection), kIOReturnBadArgument);
    rig.device->close(connection);
    EXPECT_EQ(rig.device->call(connection, 2, request, out), kIOReturnNotOpen);

    // Fans the Mac doesn't have are no one's business.
    rig.device->takeBack(12);
    rig.device->setReportedLimits(-1, 0, 0);
    rig.device->setReportedLimits(10, 0, 0);
    Config eleven = Config::desktop();
    // The model keeps ten fans at most, numbered 0 to 9, which is what the single digit in keys
    // like “F0Tg” can name; the eleventh is dropped.
    eleven.fans.resize(11);
    EXPECT_EQ(SMCDevice(eleven).fans().size(), 10u);

    // A nonsense manual target leaves the fan within what it can do.
    rig.writeByte(FanKey::mode(0), 1);
    rig.device->set(FanKey::target(0), SMCDataType::flt, {0x00, 0x00, 0xC0, 0x7F});  // NaN
    // NaN compares false with any number, so a plain limit check can let it through, and once in
    // the speed it would stay there through later steps.
    rig.device->tick(10);
    EXPECT_TRUE(std::isfinite(rig.fan(0).actual));
}

TEST(SMCDeviceFaults, KeyFaultsOnceOrAlways) {
    Rig rig(Config::desktop());
    // The last argument makes this fault go off once: the first read fails and the second works.
    // The write fault on the next line is given without it and stays until clearFaults.
    rig.device->failRead(FanKey::actual(0), 0x85, true);
    rig.device->failWrite(FanKey::target(0), 0x86);
    EXPECT_EQ(rig.connection->read(FanKey::actual(0)).error(), SMCError::smc(FanKey::actual(0), 0x85));
    EXPECT_TRUE(rig.connection->read(FanKey::actual(0)));
    // The little-endian float 4000, sized right for the key, so that the injected fault is what
    // makes the write fail.
    const std::uint8_t bytes[] = {0, 0, 0x7A, 0x45};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(rig.writer->write(FanKey::target(0), bytes).error(), SMCError::smc(FanKey::target(0), 0x86));
    rig.device->clearFaults(FanKey::target(0));
    EXPECT_TRUE(rig.writer->write(FanKey::target(0), bytes));
}

TEST(SMCDeviceClock, TheClockDrivesTheModelAndStampsTheLog) {
    VirtualClock clock;  // starts at 1000 s of uptime
    Rig rig(Config::desktop(), &clock);
    rig.writeByte(FanKey::mode(0), 1);
    rig.write(FanKey::target(0), 3000);
    double start = rig.fan(0).actual;
    clock.advance(1.0);
    // No tick here: reading the key brings the model up to the clock, and one second at 1000 RPM a
    // second shows as 1000 more.
    EXPECT_NEAR(rig.read(FanKey::actual(0)), start + 1000, 0.5);
    clock.advance(5.0);
    EXPECT_EQ(rig.read(FanKey::actual(0)), 3000);

    auto log = rig.device->operations();
    // Two writes and two reads through keys. Looking up key information for the write and calling
    // fan() add no entries, so the indexes below are fixed by the order of the calls above.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, SMCDevice::Operation::Kind::write);
    EXPECT_EQ(log[0].key, FanKey::mode(0));
    EXPECT_EQ(log[0].time, 1000);
    EXPECT_EQ(log[2].kind, SMCDevice::Operation::Kind::read);
    EXPECT_EQ(log[2].time, 1001);
    EXPECT_EQ(log[3].time, 1006);
    EXPECT_EQ(log[3].writer, "client");
}

// Reads closer together than the model's shortest step leave the model where it was, yet the
// time they cover is not lost: a second of millisecond reads moves the fans and sensors as
// far as one read a second later, and the log keeps each read's own time.
TEST(SMCDeviceClock, ManyReadsAMillisecondApartAddUpToOneReadASecondLater) {
    VirtualClock often, once;
    // Two devices alike in configuration and load, each on its own clock, so they differ just in
    // how often they are read.
    Rig busy(Config::laptop14(), &often), quiet(Config::laptop14(), &once);
    busy.device->setLoad(1);
    quiet.device->setLoad(1);
    for (int i = 0; i < 1000; ++i) {
        often.advance(0.001);
        (void)busy.read(FanKey::actual(0));
    }
    const auto log = busy.device->operations();
    ASSERT_GE(log.size(), 2u);
    // Looks at the last two stamps: they must lie a millisecond apart even when the model itself
    // didn't step between those reads.
    EXPECT_NEAR(log[log.size() - 1].time - log[log.size() - 2].time, 0.001, 1e-9);
    once.advance(1.0);
    for (SMCKey key : {FanKey::actual(0), FanKey::actual(1), FanKey::target(0)})
        EXPECT_NEAR(busy.read(key), quiet.read(key), 0.5) << key.string();
    for (const auto& [key, celsius] : quiet.device->temperatures())
        EXPECT_NEAR(busy.device->temperatures().at(key), celsius, 0.05) << key.string();
}

// The user client that counts exchanges with the driver: single calls and batches.
class CountingClient final : public SMCUserClient {
public:
    explicit CountingClient(std::shared_ptr<SMCUserClient> inner) : inner_(std::move(inner)) {}
    Service matchingService(std::string_view name) override { return inner_->matchingService(name); }
    IOReturn open(Service service, std::uint32_t type, Connection& connection) override { return inner_->open(service, type, connection); }
    void release(Service service) override { inner_->release(service); }
    IOReturn callStructMethod(Connection connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output, std::size_t& outputSize) override {
        // Counted before the call is passed on, so an exchange that fails counts as well.
        ++exchanges;
        return inner_->callStructMethod(connection, selector, input, output, outputSize);
    }
    std::vector<IOReturn> callStructMethods(Connection connection, std::uint32_t selector, const std::vector<std::vector<std::uint8_t>>& inputs,
                                            std::vector<std::vector<std::uint8_t>>& outputs, std::size_t outputSize) override {
        // A batch counts as one exchange however many blocks it carries, which is what lets the
        // test below tell one batch from many single calls.
        ++exchanges;
        return inner_->callStructMethods(connection, selector, inputs, outputs, outputSize);
    }
    void close(Connection connection) override { inner_->close(connection); }
    std::optional<std::string> message(IOReturn code) const override { return inner_->message(code); }

    int exchanges = 0;

private:
    std::shared_ptr<SMCUserClient> inner_;
};

// A sample reads what the separate reads read, and once the fan count and the keys' information
// are known it takes one exchange: on Macs with both mode keys, one, or only the lowercase one.
TEST(SMCDeviceReader, ASampleReadsWhatTheSeparateReadsReadInOneExchange) {
    struct Case {
        const char* name;
        Config config;
        bool onlyLowercaseMode;
    } cases[] = {
        {"laptop", Config::laptop14(), false},
        {"desktop", Config::desktop(), false},
        {"intel", Config::intelLaptop(), false},
        {"lowercase mode key only", [] { auto c = Config::laptop14(); c.lowercaseModeKey = true; return c; }(), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Never advanced, so the model stands still and a sample can be compared exactly with
        // separate reads made after it.
        VirtualClock clock;
        auto device = std::make_shared<SMCDevice>(c.config, &clock);
        SMCDeviceBench bench(device);
        auto counting = std::make_shared<CountingClient>(bench.client());
        auto connection = SMCConnection::open(counting).value();
        if (c.onlyLowercaseMode)
            for (int i = 0; i < static_cast<int>(c.config.fans.size()); ++i) device->remove(FanKey::mode(i));
        FanSensorReader reader(connection, host(c.config));
        std::vector<SMCKey> keys;
        for (const auto& t : c.config.temperatureKeys) keys.push_back(t.key);
        (void)reader.readSample(keys);  // learns the count and the keys
        // Reset after the first sample, because that one also has to look up the fan count and key
        // information; the single exchange is promised from the second sample on.
        counting->exchanges = 0;
        const auto sample = reader.readSample(keys);
        EXPECT_EQ(counting->exchanges, 1);

        EXPECT_FALSE(sample.fans.empty());
        // The separate reads may take as many exchanges as they like: the count was checked before
        // them.
        EXPECT_TRUE(sample.fans == reader.readFans());
        EXPECT_EQ(sample.temperatures, reader.readTemperatures(keys));
        // Holds on the Intel Mac as well, where both sides are nullopt because there is no unlock
        // key.
        EXPECT_EQ(sample.unlockFlag, reader.readUnlockFlag());
        // A sensor the SMC doesn't have is left out, as a separate read leaves it out.
        keys.push_back(*SMCKey::from("Tzzz"));
        EXPECT_EQ(reader.readSample(keys).temperatures, reader.readTemperatures(keys));
    }
}

}  // namespace
}  // namespace kelvory::simmac
