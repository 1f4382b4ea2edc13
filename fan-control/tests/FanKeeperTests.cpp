/*
 * Tests how FanKeeper keeps three things in step: the speeds it holds, the record in its store and
 * the fan modes in the SMC. Taking a fan writes the record before the mode; giving one back marks
 * the entry, releases the fan and then drops the entry. The crash tests cut these sequences
 * between two steps and start a second helper on the same rig and file. The last group drives
 * tick() with explicit times to follow a lost fan through its waits, retakes and parking.
 */
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fan-control/FanKeeper.hpp"
#include "fan-control/tests/FanRig.hpp"
#include "fan-control/tests/TempFolder.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;
using Entry = FanHoldRecord::Entry;
using Event = FanKeeper::Event;
using RS = FanWriter::ReleaseState;

constexpr double inf = std::numeric_limits<double>::infinity();
// A fixed wall time returned by each keeper's clock, so timestamps in a status can be compared
// exactly.
const WallTime noon = WallTime{} + std::chrono::hours(24 * 365 * 56);

// A record store in memory that keeps every save and can refuse them.
class MemoryStore final : public FanHoldRecordStore {
public:
    // The last record accepted, which is also what load() returns. The list below keeps the whole
    // history, so tests can check the order and number of saves.
    std::optional<FanHoldRecord> stored;
    std::vector<FanHoldRecord> saves;
    // How many of the coming saves to refuse. Each refusal uses one up, so later saves succeed
    // again.
    int failSaves = 0;
    bool failLoad = false;
    std::function<void(const FanHoldRecord&)> onSave;

    std::expected<FanHoldRecord, Failure> load() override {
        if (failLoad) return std::unexpected(Failure{"broken"});
        // Nothing saved yet loads as an empty record and not as a failure, like the file store
        // without a file.
        return stored.value_or(FanHoldRecord{});
    }
    std::expected<void, Failure> save(const FanHoldRecord& record) override {
        // Runs before the outcome is decided, so a test sees the state of the SMC at the moment of
        // each save, even of one that is then refused.
        if (onSave) onSave(record);
        if (failSaves > 0) {
            --failSaves;
            return std::unexpected(Failure{"disk full"});
        }
        saves.push_back(record);
        stored = record;
        return {};
    }
    std::string statusText() const override { return "memory"; }
};

// One helper run over the rig: a writer and a keeper.
struct Core {
    // Declared before the keeper, which is constructed with a reference to it.
    FanWriter writer;
    FanKeeper keeper;
    Core(FanRig& rig, std::shared_ptr<FanHoldRecordStore> store)
        : writer(*rig.smc), keeper(writer, std::move(store), [] { return noon; }) {}
    // What the engine does at start.
    FanWriter::Adoption start(double now) {
        // A clean state means no fan is manual, so there is nothing to adopt and the record is
        // only loaded. Otherwise the record decides which of the manual fans belong to the helper.
        if (!writer.releaseState().isClean()) return keeper.adoptRecord(now);
        keeper.loadRecord();
        return {};
    }
};

class FanKeeperTest : public ::testing::Test {
protected:
    FanRig rig;
    MacSMC& smc = *rig.smc;
    // Shared with the keeper, so a test can look at the saves and make them fail while the keeper
    // uses the store.
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    Core core{rig, store};
    FanKeeper& keeper = core.keeper;
};

TEST_F(FanKeeperTest, HoldClampsAndRefusesBeforeChangingAnything) {
    // Finite speeds outside the range are moved to its nearest end: 100 rises to the minimum 1200,
    // and 9000 drops to the maximum 6000.
    EXPECT_EQ(keeper.hold(0, 100, 0).value(), 1200);
    EXPECT_EQ(keeper.hold(1, 9000, 0).value(), 6000);
    auto saves = store->saves.size();
    // Infinity isn't clamped to the maximum. Neither refusal may save anything or change the speed
    // held for fan 0.
    EXPECT_EQ(keeper.hold(0, inf, 1).error(), HelperError::badRequest);
    EXPECT_EQ(keeper.hold(5, 2000, 1).error(), HelperError::invalidFan);
    EXPECT_EQ(store->saves.size(), saves);
    EXPECT_EQ(keeper.speed(0), 1200);

    FanRig low(1);
    // A reported minimum of 400 makes the fan's limits themselves unacceptable, so even an
    // ordinary 2000 rpm is refused.
    low.fake->setNumber(FanKey::minimum(0), SMCDataType::flt, 4, 400);
    Core other(low, nullptr);
    EXPECT_EQ(other.keeper.hold(0, 2000, 0).error(), HelperError::unsafeFanLimits);
}

TEST_F(FanKeeperTest, RecordIsWrittenBeforeTheFirstModeWrite) {
    std::vector<int> modeWritesAtSave;
    // Notes how often the mode had been written at each save. The expected list {0} says two
    // things: there was exactly one save, and it came before any mode write.
    store->onSave = [&](const FanHoldRecord&) { modeWritesAtSave.push_back(smc.writesTo(FanKey::mode(0))); };
    ASSERT_TRUE(keeper.hold(0, 3000, 0));
    EXPECT_EQ(modeWritesAtSave, (std::vector<int>{0}));
    EXPECT_EQ(rig.mode(0), 1);
    EXPECT_EQ(store->stored->entry(0), (Entry{3000, std::nullopt, std::nullopt}));
}

TEST_F(FanKeeperTest, SmallMovesAreRecordedOnlyAfterAMinuteBigOnesAtOnce) {
    keeper.hold(0, 3000, 0);
    // 30 rpm from the recorded speed is held at once but not yet saved, which spares the disk
    // while a speed is adjusted in small steps.
    keeper.hold(0, 3030, 10);
    EXPECT_EQ(store->stored->entry(0)->target, 3000);
    EXPECT_EQ(keeper.speed(0), 3030);
    keeper.hold(0, 3030, 60);
    // Now a minute has passed since the last save. The old speed is kept as previous, so a helper
    // that dies between this save and the write still matches the fan's target.
    EXPECT_EQ(store->stored->entry(0), (Entry{3030, 3000, std::nullopt}));
    // 50 rpm from the recorded 3030 is saved immediately, only one second after the last save.
    keeper.hold(0, 3080, 61);
    EXPECT_EQ(store->stored->entry(0), (Entry{3080, 3030, std::nullopt}));
}

TEST_F(FanKeeperTest, HoldWhileAsleepOnlyRecordsAndWakeApplies) {
    keeper.hold(0, 3000, 0);
    ASSERT_EQ(keeper.willSleep(), RS::clean());
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_TRUE(store->stored->entry(0));  // the record still vouches for the speed
    smc.clearLog();
    // The fans belong to macOS during sleep, so a new speed goes into the record without any SMC
    // write. The wake then applies 3500, not the 3000 held before.
    keeper.hold(0, 3500, 5);
    EXPECT_TRUE(smc.writes.empty());
    EXPECT_EQ(store->stored->entry(0)->target, 3500);
    EXPECT_EQ(keeper.wake(10), (std::map<int, double>{{0, 3500}}));
    EXPECT_EQ(rig.mode(0), 1);
    EXPECT_EQ(rig.target(0), 3500);
}

TEST_F(FanKeeperTest, WillSleepWithNothingHeldStaysAwake) {
    // The empty result means there was nothing to release. The keeper then doesn't count as
    // asleep.
    EXPECT_EQ(keeper.willSleep(), std::nullopt);
    EXPECT_FALSE(keeper.isAsleep());
}

TEST_F(FanKeeperTest, GiveBackSortsFansByTheirTarget) {
    // Shows how far a target may be from the held 3000 and still count as the keeper's own. A lost
    // fan at 3040 is released, but one at 2500 is left alone. A parked fan needs a closer match:
    // 3040 is left to the other program and 3000.5 is released.
    struct Case {
        double readBack;
        bool parked;
        bool released;
    } cases[] = {{2500, false, false}, {3040, false, true}, {3040, true, false}, {3000.5, true, true}};
    for (auto c : cases) {
        FanRig r;
        auto s = std::make_shared<MemoryStore>();
        Core k(r, s);
        k.keeper.hold(0, 3000, 0);
        if (c.parked) {
            r.setTarget(0, 2000);  // another program writes the fan
            k.keeper.tick(2);
            ASSERT_EQ(k.keeper.parked().size(), 1u);
        } else {
            r.setMode(0, 0);  // lost: a retake is pending
            // This tick notices the loss. The mode is then set back to manual, so the give-back
            // finds a fan that is held by someone while a retake is pending.
            k.keeper.tick(2);
            r.setMode(0, 1);
        }
        r.setTarget(0, c.readBack);
        r.smc->clearLog();
        EXPECT_TRUE(k.keeper.giveBack(0).value().isClean());
        EXPECT_EQ(r.mode(0), c.released ? 0 : 1) << c.readBack << " " << c.parked;
        EXPECT_EQ(r.smc->writesTo(FanKey::mode(0)), c.released ? 1 : 0);
        // The entry goes in every case, even when the fan was left alone, because the helper no
        // longer claims it.
        EXPECT_FALSE(s->stored->entry(0));
    }
}

TEST_F(FanKeeperTest, UnreadableFanStaysInTheRecordMarkedGivingBack) {
    keeper.hold(1, 3000, 0);
    core.writer.forget(1);
    rig.failRead(FanKey::mode(1));
    auto state = keeper.giveBack(1).value();
    EXPECT_EQ(state, RS::unreadable("fan 1's mode can't be read, so it wasn't written"));
    // The mark tells a later helper that the fan was meant to be released, so it should finish the
    // release and not adopt the speed.
    EXPECT_EQ(store->stored->entry(1), (Entry{3000, std::nullopt, true}));
    EXPECT_EQ(keeper.giveBack(7).error(), HelperError::invalidFan);
    // Giving back a fan that exists but isn't held succeeds as clean; only an index the rig lacks
    // is an error.
    EXPECT_EQ(keeper.giveBack(0).value(), RS::clean());
}

TEST_F(FanKeeperTest, EntryIsMarkedBeforeTheReleaseAndDroppedAfterIt) {
    keeper.hold(0, 3000, 0);
    store->saves.clear();
    store->onSave = [&](const FanHoldRecord& r) {
        // Only the marking save still contains the entry. The fan must be manual at that moment,
        // since a release before the mark would leave the record claiming a fan already gone.
        if (r.entry(0)) {
            EXPECT_EQ(rig.mode(0), 1);  // still held when marked
        }
    };
    EXPECT_EQ(keeper.giveBack(0).value(), RS::clean());
    ASSERT_EQ(store->saves.size(), 2u);
    EXPECT_EQ(store->saves[0].entry(0), (Entry{3000, std::nullopt, true}));
    EXPECT_FALSE(store->saves[1].entry(0));
}

// A crash at any point between record and SMC leaves the next helper able to adopt or release.
class FanKeeperCrashTest : public ::testing::Test {
protected:
    // The folder and the rig outlive the helpers made within a test, so the second one finds the
    // file and the SMC as the first left them.
    TempFolder temp;
    FanRig rig;
    // Makes a new store object on the same path each time, so the next helper knows only what is
    // on disk.
    std::shared_ptr<FileFanHoldRecordStore> fileStore() {
        return std::make_shared<FileFanHoldRecordStore>(temp / "Kelvory", "fan-helper-state.json", ::geteuid());
    }
    // The store of a helper that dies right after a save for which `dies` is true.
    std::shared_ptr<FanHoldRecordStore> dyingStore(std::function<bool(const FanHoldRecord&)> dies) {
        struct Dying final : FanHoldRecordStore {
            std::shared_ptr<FileFanHoldRecordStore> file;
            std::function<bool(const FanHoldRecord&)> dies;
            MacSMC* smc;
            std::expected<FanHoldRecord, Failure> load() override { return file->load(); }
            std::expected<void, Failure> save(const FanHoldRecord& r) override {
                // The save reaches the disk first and only then may the SMC freeze. From there on
                // writes have no effect on the fans, just as if the process had died at that
                // point.
                auto result = file->save(r);
                if (dies(r)) smc->frozen = true;
                return result;
            }
            std::string statusText() const override { return file->statusText(); }
        };
        auto store = std::make_shared<Dying>();
        store->file = fileStore();
        store->dies = std::move(dies);
        store->smc = rig.smc.get();
        return store;
    }
};

TEST_F(FanKeeperCrashTest, DiesAfterRecordingBeforeTaking) {
    {
        // The first save already freezes the SMC, so the record names fan 0 but its mode never
        // changes.
        Core first(rig, dyingStore([](const FanHoldRecord&) { return true; }));
        first.keeper.hold(0, 3000, 0);
    }
    EXPECT_EQ(rig.mode(0), 0);
    // Thaws the SMC for the second helper, whose own writes have to take effect.
    rig.smc->frozen = false;
    Core next(rig, fileStore());
    // The modes are clean, so the leftover entry is not treated as a held fan and doesn't get in
    // the way of a new request.
    next.start(10);
    EXPECT_EQ(next.writer.releaseState(), RS::clean());
    EXPECT_TRUE(next.keeper.hold(0, 2000, 11));  // the fan is free to take
    EXPECT_EQ(rig.mode(0), 1);
}

TEST_F(FanKeeperCrashTest, DiesAfterTakingIsAdopted) {
    {
        // This helper goes out of scope without giving anything back, so both fans stay manual
        // with matching entries.
        Core first(rig, fileStore());
        first.keeper.hold(0, 3000, 0);
        first.keeper.hold(1, 4000, 0);
    }
    Core next(rig, fileStore());
    auto adoption = next.start(10);
    EXPECT_EQ(adoption.adopted, (std::map<int, double>{{0, 3000}, {1, 4000}}));
    EXPECT_EQ(next.keeper.speeds(), (std::map<int, double>{{0, 3000}, {1, 4000}}));
    EXPECT_EQ(next.keeper.giveBackAll(), RS::clean());
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_EQ(rig.mode(1), 0);
    // Once the last fan is released the record is empty, and an empty record is stored by removing
    // the file.
    EXPECT_FALSE(std::filesystem::exists(temp / "Kelvory/fan-helper-state.json"));
}

TEST_F(FanKeeperCrashTest, DiesAfterMarkingBeforeReleasingIsGivenBackNextStart) {
    {
        // Saves go through normally until one marks fan 0 as being given back. The SMC freezes
        // after that save, so the release that follows has no effect.
        Core first(rig, dyingStore([](const FanHoldRecord& r) { return r.entry(0) && r.entry(0)->givingBack; }));
        first.keeper.hold(0, 3000, 0);
        first.keeper.hold(1, 4000, 0);
        first.keeper.giveBack(0);
    }
    EXPECT_EQ(rig.mode(0), 1);  // the process died before the mode write
    rig.smc->frozen = false;
    Core next(rig, fileStore());
    auto adoption = next.start(10);
    EXPECT_EQ(adoption.adopted, (std::map<int, double>{{1, 4000}}));
    // Fan 0 still reads 3000 and would match its entry, but the mark rules out adopting it. It is
    // reported as refused and released, while fan 1 is adopted as usual.
    EXPECT_EQ(adoption.refused, (std::map<int, std::optional<double>>{{0, 3000}}));
    EXPECT_EQ(rig.mode(0), 0);
    EXPECT_EQ(rig.mode(1), 1);
    EXPECT_FALSE(next.keeper.record().entry(0));
    EXPECT_EQ(fileStore()->load().value(), FanHoldRecord({{1, Entry{4000, std::nullopt, std::nullopt}}}, std::nullopt));
}

TEST_F(FanKeeperCrashTest, UndecodableRecordAdoptsNothingAndIsLeftAlone) {
    std::filesystem::create_directory(temp / "Kelvory");
    writeFile(temp / "Kelvory/fan-helper-state.json", "{oops");
    // One manual fan makes the state unclean, so start() tries to adopt. Without a usable record
    // the helper can't tell whose fan it is, and leaves both the fan and the file as they are.
    rig.setMode(0, 1);
    Core next(rig, fileStore());
    auto adoption = next.start(0);
    EXPECT_TRUE(adoption.adopted.empty());
    ASSERT_TRUE(next.keeper.recordError());
    EXPECT_TRUE(next.keeper.recordError()->starts_with(temp / "Kelvory/fan-helper-state.json (not usable: can't decode"));
    EXPECT_EQ(rig.mode(0), 1);
    std::ifstream in(temp / "Kelvory/fan-helper-state.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{oops");
}

TEST_F(FanKeeperTest, LoadRecordKeepsOnlyALimit) {
    // The modes are clean, so the entry for fan 0 describes nothing real and is dropped. The limit
    // doesn't depend on a held fan and is kept.
    store->stored = FanHoldRecord({{0, Entry{3000, {}, {}}}}, 4500);
    core.start(0);
    EXPECT_EQ(store->stored, FanHoldRecord({}, 4500));
    store->stored = FanHoldRecord({{0, Entry{3000, {}, {}}}}, std::nullopt);
    store->saves.clear();
    core.start(0);
    // Without a limit there is nothing worth keeping, and loading doesn't touch the store at all.
    EXPECT_TRUE(store->saves.empty());
}

TEST_F(FanKeeperTest, FailedSaveIsRetriedWithTheSameRecord) {
    store->failSaves = 1;
    FanHoldRecord record({}, 4000);
    keeper.writeRecord(record);
    EXPECT_EQ(keeper.recordError(), "memory");
    // A record equal to the last one could be skipped as unchanged. It must be written here,
    // because the first attempt never reached the store.
    keeper.writeRecord(record);
    EXPECT_EQ(keeper.recordError(), std::nullopt);
    // Refused saves aren't added to the list, so the single entry is the retry.
    EXPECT_EQ(store->saves.size(), 1u);
}

// Retakes and parking

TEST_F(FanKeeperTest, RetakesWaitTwoFiveFifteenThenSixtySeconds) {
    keeper.hold(0, 3000, 0);
    double t = 0;
    std::int64_t recent = 0;
    // A loss every 100 s never leaves the fan the 300 stable seconds that would reset the wait, so
    // the delays climb and then stay at 60. All five losses fall within the ten-minute window, and
    // the count reaches 5.
    for (double delay : {2.0, 5.0, 15.0, 60.0, 60.0}) {
        t += 100;
        rig.setMode(0, 0);
        auto lost = keeper.tick(t);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0], (Event{Event::Kind::lost, 0, FanLossCause::reclaimedBySystem, delay, ++recent, 0}));
        // Read before the retake, because the number is needed for the event that reports its
        // success.
        auto attempt = keeper.retakes().at(0).attempt;
        EXPECT_TRUE(keeper.tick(t + delay - 0.25).empty());
        EXPECT_EQ(rig.mode(0), 0);
        // The retake begins and succeeds within this tick, which gives both events at once. A
        // quarter second earlier nothing may happen.
        auto events = keeper.tick(t + delay);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].kind, Event::Kind::retaking);
        EXPECT_EQ(events[1], (Event{Event::Kind::retaken, 0, FanLossCause::reclaimedBySystem, 0, 0, attempt}));
        EXPECT_EQ(rig.mode(0), 1);
    }
    // Stable for 300 s: the next loss starts at 2 s again, and older losses leave the window.
    keeper.tick(t + 60 + 300);
    rig.setMode(0, 0);
    auto lost = keeper.tick(t + 60 + 302);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].retryIn, 2);
    EXPECT_EQ(lost[0].recentLosses, 4);  // the losses at 100 and 200 s have left the window
}

TEST_F(FanKeeperTest, AnotherWriterParksTheFanWithOneEvent) {
    keeper.hold(0, 3000, 0);
    // The mode stays manual and only the target changes. That points to another program, whereas a
    // mode gone back to automatic counts as taken by macOS.
    rig.setTarget(0, 4200);
    auto events = keeper.tick(2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::parkedForOtherApp);
    smc.clearLog();
    // More than a hundred ticks must neither repeat the event nor write to the SMC.
    for (double t = 2.25; t < 30; t += 0.25) {
        EXPECT_TRUE(keeper.tick(t).empty());
    }
    EXPECT_TRUE(smc.writes.empty());
    auto status = keeper.fanStatuses()[0];
    // A parked fan is reported as retaking although no attempt is due. The cause and the last flag
    // in the retake details set it apart, and needsTick() is false.
    EXPECT_EQ(status.control, HelperFanControl::retaking);
    EXPECT_EQ(status.requestedRPM, 3000);
    EXPECT_EQ(status.retake, (HelperRetake{FanLossCause::anotherApp, noon, 0, true}));
    EXPECT_FALSE(keeper.needsTick());
    keeper.hold(0, 3000, 31);  // picking a speed ends parking
    EXPECT_TRUE(keeper.parked().empty());
    EXPECT_EQ(rig.target(0), 3000);
}

TEST_F(FanKeeperTest, LossWhileRetakingFailsTheRunningAttempt) {
    keeper.hold(0, 3000, 0);
    rig.setMode(0, 0);
    keeper.tick(2);
    // The simulated macOS now keeps hold of the fans and the unlock key is gone, so the attempt
    // that starts at 4 s can begin but not finish.
    smc.macOSHoldsFans = true;
    rig.fake->remove(SMCKey::fanUnlock);
    auto events = keeper.tick(4);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::retaking);
    EXPECT_TRUE(keeper.retakes().at(0).running);
    std::vector<Event> failed;
    // Ticks until the attempt gives up, with 16 s as the bound in case it never does.
    for (double t = 4.25; t <= 16 && failed.empty(); t += 0.25) failed = keeper.tick(t);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (Event{Event::Kind::retakeFailed, 0, FanLossCause::unlockTimedOut, 5, 0, 1}));
    // The entry keeps the reason the fan was first lost; the timeout appears only in the event.
    // The next wait is the second step, 5 s.
    EXPECT_EQ(keeper.retakes().at(0).cause, FanLossCause::reclaimedBySystem);
    EXPECT_EQ(keeper.retakes().at(0).attempt, 2);
}

TEST_F(FanKeeperTest, DueRetakeResumesAFanStillAtItsSpeed) {
    keeper.hold(0, 3000, 0);
    rig.setMode(0, 0);
    keeper.tick(2);
    rig.setMode(0, 1);  // macOS handed it back by itself, still at our speed
    smc.clearLog();
    auto events = keeper.tick(4);
    // There is no retaking event, because no attempt is needed. The fan is already manual at 3000,
    // so the keeper just resumes holding it without a write.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Event::Kind::retaken);
    EXPECT_TRUE(smc.writes.empty());
}

TEST_F(FanKeeperTest, DueRetakeLeavesAnotherSpeedAloneAndBacksOff) {
    keeper.hold(0, 3000, 0);
    rig.setMode(0, 0);
    keeper.tick(2);
    rig.setMode(0, 1);
    rig.setTarget(0, 2500);
    smc.clearLog();
    EXPECT_TRUE(keeper.tick(4).empty());
    EXPECT_TRUE(smc.writes.empty());
    EXPECT_EQ(keeper.retakes().at(0).attempt, 2);
    // A manual fan at 2500 isn't the keeper's, so the due attempt writes nothing and is put off
    // silently. It was due at 4, and the second wait of 5 s makes that 9.
    EXPECT_EQ(keeper.retakes().at(0).due, 9);
}

TEST_F(FanKeeperTest, AsleepNothingIsVerified) {
    keeper.hold(0, 3000, 0);
    rig.setMode(0, 0);
    // Leaves a retake due at 4 s, so the tick at 10 would have work to do if the keeper were
    // awake.
    keeper.tick(2);
    keeper.willSleep();
    smc.clearLog();
    EXPECT_TRUE(keeper.tick(10).empty());
    // Asleep, a tick doesn't even read the SMC. macOS has the fans then, and an automatic mode
    // would look like another loss.
    EXPECT_TRUE(smc.reads.empty());
    EXPECT_FALSE(keeper.needsTick());
}

}  // namespace
}  // namespace kelvory
