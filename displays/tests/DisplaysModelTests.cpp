/*
 * Runs DisplaysModel end to end with a fake clock, in-memory defaults, a scripted screen scan and
 * monitors that answer DDC packets. Keys and setters go through the model to a display's channel,
 * which writes to a FakeTransport and so changes the FakeMonitor registered under that proxy
 * number. Work is queued on the test dispatch, so results appear after the clock is advanced, and
 * a test that looks at pending state does so before that. Many tests replace an entry of screens
 * and rescan, to see whether a display is kept, given a new channel or made anew.
 */
#include <gtest/gtest.h>

#include "displays/DisplaysModel.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A monitor on the bus: answers Gets from its table (a code missing from it is unsupported)
// and applies Sets.
struct FakeMonitor {
    // Pairs of current and maximum by VCP code: the tests use 0x10 for brightness, 0x12 for
    // contrast, 0x62 for volume and 0x8D for mute, where 1 is muted and 2 is not.
    std::map<std::uint8_t, VCPValue> table{{0x10, {50, 100}}, {0x12, {70, 100}}, {0x62, {20, 100}}, {0x8D, {2, 2}}};
    std::vector<std::pair<std::uint8_t, std::uint16_t>> sets;
    // The code of the last Get, which later reads answer until another Get comes; empty until the
    // first one.
    std::optional<std::uint8_t> asked;
    // Reads then succeed but return zero bytes, which is not the same as a failing bus.
    bool silent = false;
    IOReturn writeError = 0;  // every write fails with it while set
};

class FakeTransport final : public DDCTransport {
public:
    explicit FakeTransport(FakeMonitor& m) : monitor_(m) {}
    IOReturn write(std::span<const std::uint8_t> b) override {
        if (monitor_.writeError) return monitor_.writeError;
        // A Get is four bytes with opcode 0x01 and the code in the third; a Set is six with opcode
        // 0x03, the code, then the value with its high byte first.
        if (b.size() == 4 && b[1] == 0x01) monitor_.asked = b[2];
        if (b.size() == 6 && b[1] == 0x03) {
            const std::pair<std::uint8_t, std::uint16_t> set{b[2], std::uint16_t(b[3] << 8 | b[4])};
            monitor_.table[set.first].current = set.second;
            // A Set equal to the one before it is logged once, so a packet sent again does not
            // lengthen the lists the tests compare.
            if (monitor_.sets.empty() || monitor_.sets.back() != set) monitor_.sets.push_back(set);
        }
        return 0;
    }
    ReadResult read(std::size_t count) override {
        Bytes r(12, 0);
        if (monitor_.asked && !monitor_.silent) {
            const auto code = *monitor_.asked;
            const auto found = monitor_.table.find(code);
            const VCPValue value = found == monitor_.table.end() ? VCPValue{} : found->second;
            // The fourth byte is the result: 0 for a known code, 1 for an unsupported one. Maximum
            // and current follow, high byte first.
            r = {0x6E, 0x88, 0x02, std::uint8_t(found == monitor_.table.end() ? 1 : 0), code, 0x00, std::uint8_t(value.maximum >> 8),
                 std::uint8_t(value.maximum), std::uint8_t(value.current >> 8), std::uint8_t(value.current), 0x50, 0};
            // The checksum is the XOR of the first ten bytes, seeded with 0x50. For brightness 50
            // of 100 it comes to 0xF2.
            for (int i = 0; i < 10; ++i) r[10] ^= r[i];
        }
        r.resize(count);
        return {0, r};
    }
    IOReturn lastIOStatus() const override { return 0; }

private:
    // Points into the fixture's monitors map. Adding entries to a std::map leaves such references
    // valid; clearing it does not, so the model must go first.
    FakeMonitor& monitor_;
};

// With no tables and no screens, software dimming has nothing to change, and the tests see only
// what goes over DDC.
struct NullDimming final : DisplayDimmingSystem {
    std::uint32_t gammaTableCapacity(std::uint32_t) override { return 0; }
    std::optional<Transfer> transferTables(std::uint32_t, std::uint32_t) override { return std::nullopt; }
    void setTransferTables(std::uint32_t, const Transfer&) override {}
    void restoreColorSyncSettings() override {}
    std::optional<CGRect> screenFrame(std::uint32_t) override { return std::nullopt; }
    std::unique_ptr<OverlayWindow> makeOverlayWindow(std::int32_t) override { return nullptr; }
};

DisplayInfo builtIn() {
    DisplayInfo info;
    info.identity.displayID = 1;
    info.identity.name = "Built-in Retina Display";
    info.kind = DisplayKind::builtIn;
    info.key = "0610-A0B1-00000000";
    info.bounds = {0, 0, 1512, 982};
    return info;
}

// The framebuffer path and the proxy number are separate arguments because a rescan treats a
// change of each differently. IDs start at 2: display 2 begins at x = 1512 and display 3 at 4072.
// The ID must be one digit for the key to keep its eight-digit last part.
DisplayInfo monitorInfo(std::uint32_t id, std::uint64_t proxy, std::string framebuffer) {
    DisplayInfo info;
    info.identity.displayID = id;
    info.identity.name = "Office Monitor " + std::to_string(id);
    info.kind = DisplayKind::external;
    info.key = "1E6D-5B11-0000000" + std::to_string(id);
    info.bounds = {1512.0 + 2560 * (id - 2), 0, 2560, 1440};
    DisplayRegistryNode fb;
    fb.path = std::move(framebuffer);
    info.match = DisplayScreenMatch::byEDID(fb);
    DisplayRegistryNode node;
    node.registryID = proxy;
    info.pairing = DisplayProxyPairing::byName(node);
    info.connection = DisplayConnection::hdmi;
    return info;
}

struct ModelFixture : ::testing::Test {
    TestDispatch dispatch;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NullDimming dimming;
    std::map<std::uint64_t, FakeMonitor> monitors;  // by proxy
    std::vector<DisplayInfo> screens{builtIn(), monitorInfo(2, 100, "fb2"), monitorInfo(3, 200, "fb3")};
    int scans = 0;
    struct Shown {
        DisplayIndicatorKind kind;
        std::string message;
        std::uint32_t displayID;
        double level;
    };
    std::vector<Shown> shown;
    // Declared last so that it is destroyed first, before the dispatch, defaults, dimming and
    // monitors it points to.
    std::unique_ptr<DisplaysModel> model;

    // Starts over with fresh defaults and monitors. The old model is dropped first because it
    // holds a plain pointer to the defaults and its transports refer to the monitors. The screens
    // and the scan count are left as they are.
    void make() {
        model.reset();
        defaults = UserDefaults::inMemory();
        monitors.clear();
        // Indexing alone creates a monitor with the default table.
        monitors[100];
        monitors[200];
        DisplaysModel::Environment environment;
        environment.dispatch = &dispatch;
        environment.defaults = defaults.get();
        environment.dimming = &dimming;
        environment.scan = [this] {
            ++scans;
            return std::pair{screens, DisplayRegistrySnapshot{}};
        };
        environment.makeTransport = [this](std::uint64_t id, std::uint8_t) -> std::shared_ptr<DDCTransport> {
            // A proxy without a monitor gets no transport. The check also keeps the lookup below
            // from creating one.
            if (!monitors.contains(id)) return nullptr;
            return std::make_shared<FakeTransport>(monitors[id]);
        };
        environment.currentProxy = [](const std::string&) { return std::nullopt; };
        environment.showIndicator = [this](DisplayIndicatorKind kind, const std::string&, const std::string& message,
                                           std::uint32_t id, double level) {
            shown.push_back({kind, message, id, level});
            return true;
        };
        model = std::make_unique<DisplaysModel>(std::move(environment));
    }
    void SetUp() override { make(); }
    void settle() { dispatch.fastForwardBy(5); }
    std::shared_ptr<ControlledDisplay> display(std::uint32_t id) { return model->display(id); }
    // Returns a copy taken under the channel's lock, so it does not follow later changes.
    DDCPendingWrites pending(std::uint32_t id) {
        return display(id)->channel->withLock([](DDCChannel::Shared& s) { return s.pending; });
    }
    DisplayKeyDecision brightnessUp(std::vector<std::uint32_t> ids, bool fine = false) {
        return {DisplayKeyDecision::Kind::brightness, std::move(ids), {DisplayKeyAction::Kind::step, DisplayStepDirection::up, fine}};
    }
};

// Covers a key pressed before the display's values are known: a step needs a starting level, so it
// waits for the read, and the next press must build on its result.
TEST_F(ModelFixture, TheFirstKeyOnAnUnreadDisplayWaitsForTheReadAndASecondQueuesBehindIt) {
    model->start();
    // A second start does nothing: one scan in all.
    model->start();
    EXPECT_EQ(scans, 1);
    ASSERT_EQ(model->displays->size(), 3u);
    EXPECT_FALSE(display(1)->channel);
    const DisplayMediaKeyPress press{DisplayMediaKey::brightnessUp, true, false, DisplayMediaKeyPress::Source::systemDefined};
    model->handleKey(brightnessUp({2}), press, {2000.9, 300.2});
    model->handleKey(brightnessUp({2}, true), press, {2000.9, 300.2});
    EXPECT_TRUE(*display(2)->isReading);
    settle();
    // 0.5 → 0.5625 → a fine step to 0.578125 (raw 58), both in order.
    EXPECT_DOUBLE_EQ(*display(2)->brightness.value(), 0.578125);
    // The first step's 56 never reaches the monitor, because the second step replaces it while it
    // is still pending.
    EXPECT_EQ(monitors[100].sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x10, 58}}));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, DisplayIndicatorKind::brightness);
    EXPECT_DOUBLE_EQ(shown[0].level, 0.5625);
    EXPECT_EQ(*model->lastKey, "brightnessUp down (system-defined event) at (2000, 300) on display 2: brightness of display 2");
    EXPECT_EQ(model->store().preferences("1E6D-5B11-00000002").brightness, 0.578125);
}

TEST_F(ModelFixture, AGoodWriteOnARenewedChannelClearsFailingWrites) {
    model->start();
    model->awaitValues(display(2), false, [] {});
    settle();
    monitors[100].writeError = static_cast<IOReturn>(0xE00002ED);
    // Three different levels, each given time to fail, are enough to set writesFailing.
    for (double level : {0.3, 0.4, 0.5}) {
        model->setBrightness(*display(2), level);
        settle();
    }
    ASSERT_TRUE(*display(2)->writesFailing);
    // The system re-made the service: same framebuffer, new proxy, so the channel is renewed.
    monitors[101];
    screens[1] = monitorInfo(2, 101, "fb2");
    const auto before = display(2);
    model->rescan();
    // The ControlledDisplay object survives the renewal, and its failure flag with it, until a
    // write goes through.
    ASSERT_EQ(display(2), before);
    model->setBrightness(*display(2), 0.61);
    settle();
    EXPECT_EQ(monitors[101].table[0x10].current, 61);
    EXPECT_FALSE(*display(2)->writesFailing);
}

// A level asked for just before the system re-makes the display's service still reaches the
// display, through the renewed channel, after what the old one was writing.
TEST_F(ModelFixture, AWriteStillToBeMadeWhenTheChannelIsRenewedIsMadeOnTheNewOne) {
    model->start();
    model->awaitValues(display(2), false, [] {});
    settle();
    model->setBrightness(*display(2), 0.3);
    settle();
    // The clock does not move between this call and the rescan, so 44 is still pending on the old
    // channel when it is replaced. The 30 before it was settled and is on the old monitor.
    model->setBrightness(*display(2), 0.44);
    monitors[101];
    screens[1] = monitorInfo(2, 101, "fb2");
    model->rescan();
    settle();
    EXPECT_EQ(monitors[101].table[0x10].current, 44);
    EXPECT_EQ(monitors[100].table[0x10].current, 30) << "the old channel has nothing more to write";
    EXPECT_TRUE(pending(2).empty());
}

// Muting uses 0x8D where the monitor has it and otherwise writes volume 0. The pending writes are
// compared by order and by value, since a code written twice keeps its first place and takes the
// last value.
TEST_F(ModelFixture, VolumeAndMuteWrites) {
    struct Row {
        bool muteSupported;
        std::vector<std::pair<bool, double>> calls;  // (muted, level), after a read of volume 0.2 unmuted
        std::vector<std::uint8_t> order;
        std::map<std::uint8_t, std::uint16_t> values;
    };
    const std::vector<Row> table{
        {true, {{true, 0.2}}, {0x8D}, {{0x8D, 1}}},                          // muting: only 0x8D
        {true, {{true, 0.2}, {false, 0.2}}, {0x8D, 0x62}, {{0x8D, 2}, {0x62, 20}}},  // unmuting rewrites the level
        {false, {{true, 0.2}}, {0x62}, {{0x62, 0}}},
        {false, {{true, 0.2}, {true, 0.2}}, {0x62}, {{0x62, 0}}},
        {false, {{true, 0.2}, {false, 0.2}}, {0x62}, {{0x62, 20}}},
        {false, {{false, 0.2}}, {}, {}},  // nothing changed
    };
    for (const auto& row : table) {
        // Names the row in a failure by its index in the table.
        SCOPED_TRACE(&row - table.data());
        make();
        // Has to come before the read, which is when the model learns that mute is unsupported.
        if (!row.muteSupported) monitors[100].table.erase(0x8D);
        model->start();
        bool read = false;
        model->awaitValues(display(2), false, [&] { read = true; });
        settle();
        ASSERT_TRUE(read);
        model->setAsleep(true);  // writes stay pending, to be looked at
        // The read gave 20 of 100, so level 0.2 unmuted equals what the monitor already has and
        // queues nothing. After a mute, the same call has to write 20 again.
        for (auto [muted, level] : row.calls) model->setVolume(*display(2), muted, level);
        EXPECT_EQ(pending(2).order, row.order);
        EXPECT_EQ(pending(2).values, row.values);
        model->stop();
    }
}

TEST_F(ModelFixture, RescansComeThreeTimesAfterTheLastNotificationOfABurst) {
    model->start();
    // Drops the scan that start made.
    scans = 0;
    for (int i = 0; i < 5; ++i) {
        model->scheduleRescans();
        dispatch.fastForwardBy(0.04);
    }
    // The loop ended 0.04 s after the last notification, so this stops at 0.299 s, just before the
    // first rescan at 0.3 s.
    dispatch.fastForwardBy(0.3 - 0.04 - 0.001);
    EXPECT_EQ(scans, 0);
    dispatch.fastForwardBy(10);
    EXPECT_EQ(scans, 3);
    scans = 0;
    model->scheduleRescans();
    dispatch.fastForwardBy(1);
    model->scheduleRescans();
    dispatch.fastForwardBy(10);
    // One rescan of the first series ran within its first second. The second notification calls
    // off the other two and starts three of its own: 1 + 3.
    EXPECT_EQ(scans, 4);
}

TEST_F(ModelFixture, SleepPausesAndOnlyTheLastWakeResumes) {
    model->start();
    model->setAsleep(true);
    // Looks the display up at each call, because after stop and start it is no longer the same
    // object with the same channel.
    const auto paused = [&] { return display(2)->channel->withLock([](DDCChannel::Shared& s) { return s.paused; }); };
    EXPECT_TRUE(paused());
    model->setAsleep(false);
    dispatch.fastForwardBy(2);
    model->setAsleep(true);  // cancels the wake
    dispatch.fastForwardBy(10);
    // The wake 2 s earlier would have resumed by now if falling asleep again had not called it
    // off.
    EXPECT_TRUE(model->asleep());
    model->setBrightness(*display(3), 0.25);  // method gamma until read: a software level
    model->setAsleep(false);
    dispatch.fastForwardBy(1);
    model->setAsleep(false);
    scans = 0;
    // The wait of about 3 s counts from the second wake. Counted from the first, it would have
    // ended 1.1 s ago at the end of this step.
    dispatch.fastForwardBy(2.9);
    EXPECT_TRUE(paused());
    dispatch.fastForwardBy(0.2);
    EXPECT_FALSE(paused());
    EXPECT_EQ(scans, 1);

    // Stopped while the screens sleep: the next channels start paused.
    model->setAsleep(true);
    model->stop();
    model->start();
    EXPECT_TRUE(paused());
    // Stopped while a wake is pending: nothing would ever resume them, so they start running.
    model->setAsleep(false);
    model->stop();
    model->start();
    EXPECT_FALSE(paused());
}

// The path decides. With the same path and a new proxy the display keeps its values and gets a new
// channel; with a new path it keeps its object but must be read again; with a new key it is
// replaced.
TEST_F(ModelFixture, ARescanKeepsRenewsOrResetsADisplayByItsPath) {
    model->start();
    settle();
    model->awaitValues(display(2), false, [] {});
    model->awaitValues(display(3), false, [] {});
    settle();
    const auto two = display(2), three = display(3);
    const auto twoChannel = two->channel, threeChannel = three->channel;
    ASSERT_TRUE(*two->hasRead);

    // A copy, so the monitor behind the new proxy answers with the same values. Proxy 201 is given
    // none.
    monitors[101] = monitors[100];
    screens[1] = monitorInfo(2, 101, "fb2");     // the proxy moved, the path stayed
    screens[2] = monitorInfo(3, 201, "fb3-new");  // both moved
    model->rescan();
    EXPECT_EQ(display(2), two);
    EXPECT_NE(two->channel, twoChannel);
    EXPECT_TRUE(*two->hasRead);
    EXPECT_EQ(display(3), three);
    EXPECT_NE(three->channel, threeChannel);
    EXPECT_FALSE(*three->hasRead);
    EXPECT_FALSE(three->brightness.value());

    // A new key for the same ID is another display, made with that key's preferences.
    DisplayPreferences saved;
    saved.dimming = DisplayDimmingChoice::overlay;
    model->store().set(saved, "1E6D-5B11-00000002-SN42");
    screens[1].key = "1E6D-5B11-00000002-SN42";
    bool resumed = false;
    // Stands for a key still waiting on the old display. The waiter must be called when the
    // display is replaced, or that key would wait forever.
    two->readWaiters.push_back([&] { resumed = true; });
    model->rescan();
    EXPECT_NE(display(2), two);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(display(2)->preferences->dimming, DisplayDimmingChoice::overlay);
}

// The saved preferences and the setting must be in place before start, which is when a display
// with something to restore begins its read.
TEST_F(ModelFixture, RestoreOnConnectReadsOnceAndRestoresWhatTheDisplaySupports) {
    DisplayPreferences saved;
    saved.volume = 0.5;
    saved.contrast = 0.9;
    saved.relaxedTiming = true;
    model->store().set(saved, "1E6D-5B11-00000002");
    model->settings().setRestoreOnConnect(true);
    monitors[100].table.erase(0x12);  // contrast unsupported: not restored
    model->start();
    EXPECT_TRUE(*display(2)->isReading);
    EXPECT_FALSE(*display(3)->isReading);  // nothing saved
    EXPECT_EQ(display(2)->channel->withLock([](DDCChannel::Shared& s) { return s.timing; }), DDCTiming::relaxed);
    settle();
    // Volume 0.5 of a maximum of 100 is written as 50. Nothing goes to 0x12, since the read found
    // it unsupported.
    EXPECT_EQ(monitors[100].sets, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x62, 50}}));
}

TEST_F(ModelFixture, VolumeKeysOnASilentDisplayShowItsNoteEvenWithTheIndicatorOff) {
    // Must precede the key: its read then gets no valid reply, which makes the model remember the
    // display as silent and show a note in place of a level.
    monitors[100].silent = true;
    model->settings().setShowIndicator(false);
    model->start();
    const DisplayKeyDecision volumeUp{DisplayKeyDecision::Kind::volume, {2}, {DisplayKeyAction::Kind::step, DisplayStepDirection::up, false}};
    model->handleKey(volumeUp, {DisplayMediaKey::volumeUp, true, false, DisplayMediaKeyPress::Source::keyCode}, {2000, 10});
    settle();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, DisplayIndicatorKind::message);
    EXPECT_FALSE(shown[0].message.empty());
    EXPECT_EQ(display(2)->preferences->ddcSilent, true);
    // Read 15 s ago: not again; 25 s ago: a forced read at the next key.
    dispatch.fastForwardBy(10);
    model->handleKey(volumeUp, {DisplayMediaKey::volumeUp, true, false, DisplayMediaKeyPress::Source::keyCode}, {2000, 10});
    // Checked before the clock moves, so this tells whether the key itself began a read.
    EXPECT_FALSE(*display(2)->isReading);
    dispatch.fastForwardBy(10);
    model->handleKey(volumeUp, {DisplayMediaKey::volumeUp, true, false, DisplayMediaKeyPress::Source::keyCode}, {2000, 10});
    EXPECT_TRUE(*display(2)->isReading);
}

// Covers the wording for each kind of decision used here. Coordinates are cut toward zero, so
// 512.7 becomes 512 and -3.9 becomes -3.
TEST(DisplaysModelKeyDescription, Texts) {
    using S = DisplayMediaKeyPress::Source;
    EXPECT_EQ(DisplaysModel::keyDescription({DisplayMediaKey::brightnessUp, true, false, S::systemDefined},
                                            {DisplayKeyDecision::Kind::brightness, {2, 3}, {}}, 2, {512.7, 300.2}),
              "brightnessUp down (system-defined event) at (512, 300) on display 2: brightness of display 2, 3");
    EXPECT_EQ(DisplaysModel::keyDescription({DisplayMediaKey::mute, false, false, S::keyCode}, DisplayKeyDecision::consume(),
                                            std::nullopt, {-3.9, 0}),
              "mute up (key code) at (-3, 0) on no display: swallowed");
    EXPECT_EQ(DisplaysModel::keyDescription({DisplayMediaKey::volumeDown, true, true, S::keyCode},
                                            DisplayKeyDecision::passThrough(), 1, {1, 1}),
              "volumeDown down (key code) at (1, 1) on display 1: left to macOS");
}

}  // namespace
}  // namespace kelvory
