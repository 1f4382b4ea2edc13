/*
 * Drives a trackpad tablet utility from the outside, with a simulated Mac, a fake multitouch
 * library and in-memory defaults behind it. Tests send in touch frames, hot key presses and text
 * commands, then check command replies, session state and a text dump of the settings views. Work
 * queued on the simulated dispatch runs when a helper drains it, so effects can be asserted as
 * soon as the helper returns. Drawing needs a started utility that has received a frame, which is
 * why start() and a touch come before the successful drawing starts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/InputBlock.hpp"
#include "app/settings/StylePalette.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/WindowInput.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"
#include "tablet/app/tests/TabletFakes.hpp"
#include "tablet/app/tests/TabletTestMac.hpp"
#include "tablet/utility/TabletCalibrationModel.hpp"
#include "tablet/utility/TabletSettingsView.hpp"
#include "tablet/utility/TrackpadTabletUtility.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Member order matters: the utility is declared after the objects it is given, so it would be
// destroyed before them even without the explicit reset in TearDown.
class TrackpadTabletUtilityTest : public ::testing::Test {
protected:
    TabletTestMac mac;
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<FakeMultitouchLibrary> library = std::make_shared<FakeMultitouchLibrary>();
    NotificationCenter center;
    std::shared_ptr<TrackpadTabletUtility> utility;
    // Incremented before use, so the first touch() sends frames 1 and 2 and the next one 3 and 4.
    // Tests that build their own frames use the same counter to keep the numbers rising.
    std::int32_t frameNumber = 0;

    void SetUp() override {
        // This flag is not a fixture member, so it isn't rebuilt for each test and has to be
        // cleared by hand.
        inputBlockActive = false;
        TabletUtilityEnvironment environment;
        // The defaults, the dispatch and the notification center are handed over as raw addresses.
        // The fixture keeps ownership and must outlive the utility.
        environment.defaults = defaults.get();
        auto& s = environment.services;
        s.machine = mac.access;
        s.application = mac.application;
        s.dispatch = &mac.dispatch;
        s.mainQueue = mac.dispatch.mainQueue();
        s.mainRunLoop = mac.mainRunLoop;
        s.events = mac.events;
        s.carbon = mac.carbon;
        // The utility and the fixture share one library object, so frames passed to deliver()
        // arrive where the utility listens.
        s.multitouch = library;
        s.threadState = std::make_shared<TabletTrackpadThreadState>();
        s.defaultCenter = &center;
        s.beep = [] {};
        s.performFeedback = [](int) {};
        // Gives a predictable name for each display: id 1 becomes "UUID-1", the value the drawing
        // status test looks for.
        s.displayUUID = [](std::uint32_t id) { return std::optional<std::string>("UUID-" + std::to_string(id)); };
        s.processID = TabletTestMac::pid;
        utility = TrackpadTabletUtility::make(std::move(environment));
    }
    void TearDown() override {
        utility->stop();
        // Destroy the utility before the last drain, so that work queued by stop() or by
        // destruction still runs while the simulated Mac exists.
        utility.reset();
        mac.dispatch.runUntilIdle();
    }

    // Runs a command as a task on the simulated main queue and waits for its reply. The first
    // drain handles work that is ready now; the fast-forward moves simulated time for commands
    // that wait, up to a limit of 10. A timeout is recorded with EXPECT because the ASSERT macros
    // can't be used in a function that returns a value.
    std::expected<ControlValue, ControlError> control(std::string command, std::map<std::string, std::string> arguments = {}) {
        auto result = std::make_shared<TaskResult<std::expected<ControlValue, ControlError>>>();
        spawn(mac.dispatch.mainQueue(), utility->handleControl(std::move(command), {std::move(arguments), {}, {}}), result);
        mac.dispatch.runUntilIdle();
        EXPECT_TRUE(mac.dispatch.fastForwardUntil([&] { return result->value.has_value(); }, 10));
        return result->take();
    }
    // Walks nested keys and stays on nullptr once a step fails, so a wrong path yields "(missing)"
    // instead of a crash. That text differs from "null", which lets tests tell an absent key from
    // one present without a value.
    static std::string member(const ControlValue& value, std::initializer_list<const char*> path) {
        const ControlValue* at = &value;
        for (const char* key : path) {
            at = at ? at->member(key) : nullptr;
        }
        return at ? at->scalarText() : "(missing)";
    }
    // A finger down for one frame and then an empty frame that lifts it, 0.01 later. The times are
    // the same on each call; the frame number is what advances.
    void touch(float x, float y) {
        FrameRecords records(++frameNumber, 10.0);
        records.add({1, 4, x, y, 0.3f, 0, 1});
        library->deliver(records.data(), 1, 10.0, frameNumber);
        mac.dispatch.runUntilIdle();
        FrameRecords lift(++frameNumber, 10.01);
        library->deliver(lift.data(), 0, 10.01, frameNumber);
        mac.dispatch.runUntilIdle();
    }
    // Goes through the simulated machine instead of calling the utility, so it has an effect only
    // if the hot key is really registered.
    void press(int key, int modifiers) {
        mac.ask({{"op", "hotkey.press"}, {"keyCode", key}, {"modifiers", modifiers}});
        mac.dispatch.runUntilIdle();
    }
};

TEST_F(TrackpadTabletUtilityTest, OffByDefaultAndTheShortcutFollowsTheSetting) {
    EXPECT_FALSE(utility->enabledByDefault());
    EXPECT_EQ(utility->id(), "tablet");
    utility->start();
    ASSERT_TRUE(utility->hotKey());
    EXPECT_TRUE(utility->hotKey()->isRegistered());
    // Without a frame first, the start would be refused.
    touch(0.5f, 0.5f);
    // Carbon modifier bits: 4096 control + 2048 option + 256 command = 6400. The clash below uses
    // 6144, the same without command, so the two registrations don't collide.
    press(17, 6400);
    EXPECT_TRUE(*utility->session().isOn()) << utility->session().problem()->value_or("");
    press(17, 6400);
    EXPECT_FALSE(*utility->session().isOn());
    EXPECT_EQ(*utility->session().lastExit(), DrawingMode::Exit::shortcut);

    // Another app holds ⌃⌥T.
    auto other = std::make_unique<CarbonEventManager>(
        std::shared_ptr<simmac::MachineAccess>(mac.local.connect({.pid = 4400, .name = "Other"})), mac.dispatch.mainQueue());
    EventHotKeyRef held = nullptr;
    // The other client takes the combination before the utility asks for it, so applyShortcut()
    // below meets a key already in use.
    ASSERT_EQ(other->RegisterEventHotKey(17, 6144, {fourCharCode("OTHR"), 1}, other->GetApplicationEventTarget(), 0, &held), 0);
    utility->settings().setShortcut(TabletShortcut::controlOptionT);
    utility->applyShortcut();
    EXPECT_EQ(*utility->shortcutProblem(), "⌃⌥T is already used by another app. Choose another shortcut.");
    // Text and colour are searched for as one string, so a match proves that this subtitle, and
    // not some other row, is orange.
    EXPECT_NE(ui::dumpTree(utility->settingsView())
                  .find("subtitle=\"⌃⌥T is already used by another app. Choose another shortcut.\" subtitleColor=\"" +
                        StylePalette::orange().description() + "\""),
              std::string::npos)
        << "the problem shows in orange";
    // Off clears the problem although the other client still holds its key. The hotKey() object
    // remains, just unregistered, whereas after stop() it is gone.
    utility->settings().setShortcut(TabletShortcut::off);
    utility->applyShortcut();
    EXPECT_FALSE(utility->shortcutProblem()->has_value());
    EXPECT_FALSE(utility->hotKey()->isRegistered());

    utility->stop();
    EXPECT_FALSE(utility->hotKey());
    EXPECT_FALSE(*utility->isRunning());
}

TEST_F(TrackpadTabletUtilityTest, DrawingCommands) {
    EXPECT_EQ(control("drawing", {{"action", "start"}}).error().text,
              "Trackpad Tablet is off. Turn it on first: Kelvory --ctl utility tablet on");
    // Stopping while off succeeds and says so, whereas starting while off is an error.
    EXPECT_EQ(member(*control("drawing", {{"action", "stop"}}), {"drawing mode"}), "off (it already was)");
    utility->start();
    auto refused = control("drawing", {{"action", "start"}});
    // ASSERT ends the test here if the command succeeded, because calling error() on a result that
    // holds a value is undefined behaviour.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ControlError::Kind::failed);
    EXPECT_EQ(refused.error().text, "Touch the trackpad once, then try again.");
    // The finger has already lifted when this returns, so having received a frame is enough; no
    // contact needs to be down.
    touch(0.5f, 0.5f);
    EXPECT_EQ(member(*control("drawing", {{"action", "start"}}), {"drawing mode"}), "on");
    EXPECT_EQ(member(*control("drawing", {{"action", "start"}}), {"drawing mode"}), "on (it already was)");
    auto status = *control("status");
    // The session remembers what started it and what ended it: "control" for these commands,
    // shortcut for the hot key in the test above.
    EXPECT_EQ(member(status, {"drawing mode", "last start"}), "control");
    EXPECT_EQ(member(status, {"event tap installed"}), "yes");
    EXPECT_EQ(member(status, {"keys", "esc registered"}), "yes");
    EXPECT_EQ(member(status, {"pointer", "detached"}), "yes");
    EXPECT_EQ(member(status, {"frame", "current", "display"}), "UUID-1");
    auto stop = *control("drawing", {{"action", "stop"}});
    EXPECT_EQ(member(stop, {"exit"}), "control");
    EXPECT_EQ(control("drawing", {{"action", "go"}}).error().text, "drawing takes start or stop.");
    EXPECT_EQ(control("nonsense").error().text, "Trackpad Tablet has no command 'nonsense'.");
}

TEST_F(TrackpadTabletUtilityTest, StatusWhileOffHasNullsNotGaps) {
    auto status = *control("status");
    EXPECT_EQ(member(status, {"utility running"}), "no");
    EXPECT_EQ(member(status, {"trackpad", "last frame age (s)"}), "null");
    EXPECT_EQ(member(status, {"drawing mode", "last start"}), "null");
    EXPECT_EQ(member(status, {"drawing mode", "on for (s)"}), "null");
    EXPECT_EQ(member(status, {"frame", "current"}), "null");
    // The pad size is reported even though the utility was never started.
    EXPECT_EQ(member(status, {"trackpad", "size (pt)"}), "353.8 × 217.7");
    EXPECT_EQ(member(status, {"pointer", "placement"}), "detachAndPost");
    EXPECT_EQ(member(status, {"haptics", "paper grain", "rate cap (ticks/s)"}), "125");
    EXPECT_TRUE(status.encoded().has_value()) << "the whole report encodes as JSON";
    const auto* displays = status.member("frame")->member("displays")->arrayValue();
    // Guards the index below, since reading element 0 of an empty array is undefined behaviour.
    ASSERT_FALSE(displays->empty());
    EXPECT_EQ((*displays)[0].member("opens at")->scalarText(), "centred on the pointer (nothing saved)");
}

TEST_F(TrackpadTabletUtilityTest, FrameHapticAndCalibrationCommands) {
    auto frame = *control("frame", {{"action", "reset"}});
    EXPECT_EQ(member(frame, {"saved frames left"}), "no");
    // A bad cue gets this answer even before start(), so the arguments are reported on first.
    EXPECT_EQ(control("haptic", {{"action", "test"}, {"cue", "loud"}}).error().text, "haptic test takes start, end or grain.");
    utility->start();
    auto played = *control("haptic", {{"action", "test"}, {"cue", "start"}});
    EXPECT_EQ(member(played, {"played with"}), "NSHapticFeedbackManager") << "no actuator functions here";
    // The start cue could fall back to the system feedback manager, but grain needs the actuator
    // and so fails.
    EXPECT_EQ(control("haptic", {{"action", "test"}, {"cue", "grain"}}).error().text,
              "The trackpad's actuator couldn't be opened, so paper grain is off (it has no fallback).");
    utility->settings().setPlaysHaptics(false);
    // The actuator is still unavailable, yet the answer is now about the setting, which therefore
    // takes precedence.
    EXPECT_EQ(control("haptic", {{"action", "test"}, {"cue", "grain"}}).error().text,
              "Trackpad clicks are switched off in Settings (Trackpad clicks when drawing mode starts and ends).");

    auto reset = *control("calibration", {{"action", "reset"}});
    EXPECT_EQ(member(reset, {"reset"}), "nothing was saved");
    EXPECT_EQ(member(reset, {"saved"}), "no");
    EXPECT_EQ(member(reset, {"calibration"}), "null");
    EXPECT_EQ(member(reset, {"base thresholds", "size, still", "down"}), "0.44");
    EXPECT_EQ(member(reset, {"base thresholds", "pressure field, moving", "down"}), "12");
    // With no calibration saved, the value in use (0.464) still sits 0.024 above the base (0.44),
    // so the two tables are not interchangeable.
    EXPECT_EQ(member(reset, {"in use", "size, still", "down"}), "0.464");
    EXPECT_EQ(control("calibration", {{"action", "again"}}).error().text, "calibration takes show or reset.");
}

TEST_F(TrackpadTabletUtilityTest, ThePage) {
    // Builds the view afresh on each call, because an earlier dump doesn't follow later changes.
    auto dump = [&] { return ui::dumpTree(utility->settingsView()); };
    std::string page = dump();
    // Equal positions mean that the first "Trackpad" on the page is the one that begins "Trackpad
    // clicks", so no row with that word comes before it.
    EXPECT_EQ(page.find("Trackpad"), page.find("Trackpad clicks")) << "no Trackpad row while off";
    EXPECT_NE(page.find("Standard: measured on a MacBook Pro."), std::string::npos);
    EXPECT_NE(page.find("Turn on Trackpad Tablet to calibrate your touch."), std::string::npos);
    utility->start();
    page = dump();
    EXPECT_NE(page.find("No touches yet"), std::string::npos);
    touch(0.5f, 0.5f);
    EXPECT_NE(dump().find("Reading"), std::string::npos);
    utility->settings().setDrawStyle(DrawStyle::pressToDraw);
    page = dump();
    EXPECT_EQ(page.find("Touch calibration"), std::string::npos);
    EXPECT_NE(page.find("Press the trackpad until it clicks to draw"), std::string::npos);
}

TEST_F(TrackpadTabletUtilityTest, CalibrationSheetBorrowsTheFrames) {
    utility->start();
    auto& page = utility->page();
    page.openCalibration();
    ASSERT_TRUE(page.calibrationModel());
    EXPECT_TRUE(page.calibrationModel()->reading());
    EXPECT_TRUE(utility->session().isCalibrating());
    std::string sheet = ui::dumpTree(page.calibrationSheet());
    EXPECT_NE(sheet.find("Light hold 1 of 2"), std::string::npos);
    // The contact lasts 0.01, too short for a hold, so the model ignores it and records why.
    touch(0.5f, 0.5f);
    EXPECT_EQ(page.calibrationModel()->lastIgnored(), TouchCalibration::Ignored::tooShort);
    EXPECT_NE(ui::dumpTree(page.calibrationSheet()).find("That one didn't count: keep the finger down a moment longer."),
              std::string::npos);
    // Passing true saves only a finished calibration; here no step has been completed.
    page.closeCalibration(true);
    EXPECT_FALSE(utility->session().isCalibrating());
    EXPECT_FALSE(utility->settings().calibration()->has_value()) << "nothing to save yet";
}

TEST_F(TrackpadTabletUtilityTest, ClosingTheSettingsWindowEndsCalibration) {
    utility->start();
    // Satisfies the need for a frame up front, so the refusal below can come only from the open
    // calibration, and the start after closing can succeed.
    touch(0.5f, 0.5f);
    auto& page = utility->page();
    page.openCalibration();
    ASSERT_TRUE(utility->session().isCalibrating());
    EXPECT_EQ(control("drawing", {{"action", "start"}}).error().text, "Finish or close Calibrate… first.");

    utility->settingsWindowDidClose();
    EXPECT_FALSE(page.showsCalibration());
    EXPECT_FALSE(utility->session().isCalibrating());
    EXPECT_FALSE(utility->settings().calibration()->has_value()) << "closing saves nothing";
    EXPECT_EQ(member(*control("drawing", {{"action", "start"}}), {"drawing mode"}), "on");
    // The next opening starts from scratch.
    EXPECT_EQ(ui::dumpTree(utility->settingsView()).find("Light hold 1 of 2"), std::string::npos);
}

TEST_F(TrackpadTabletUtilityTest, CalibrateOpensASheetOverThePageThatEscapeClosesWithoutSaving) {
    utility->start();
    // The host calls this function to build the page, and invalidate() makes it build again, which
    // is how the sheet appears after the press and goes away after Escape.
    ui::ViewHost host([&] { return utility->settingsView(); });
    ui::ViewDriver driver(host);
    ASSERT_TRUE(driver.press("Calibrate…"));
    host.invalidate();
    ASSERT_NE(driver.presentedSheet(), nullptr) << ui::dumpTree(host.root());
    const auto dump = ui::dumpTree(host.root());
    const auto sheet = dump.find("Sheet\n");
    ASSERT_NE(sheet, std::string::npos) << dump;
    EXPECT_NE(dump.find("Light hold 1 of 2", sheet), std::string::npos) << "the steps show in the sheet, not the page";
    const auto save = dump.find("Button \"Save\"");
    ASSERT_NE(save, std::string::npos) << dump;
    // Cut out just the button's own line, so that "default" or "disabled" on another control can't
    // satisfy the checks.
    const auto saveLine = dump.substr(save, dump.find('\n', save) - save);
    EXPECT_NE(saveLine.find(" default"), std::string::npos) << saveLine;
    EXPECT_NE(saveLine.find(" disabled"), std::string::npos) << saveLine;
    EXPECT_FALSE(driver.press("Calibrate…")) << "the page behind the sheet is out of reach";
    EXPECT_FALSE(host.handleKey(ui::KeyEvent{.key = "return"})) << "Return does nothing while Save is disabled";
    EXPECT_TRUE(utility->session().isCalibrating());

    EXPECT_TRUE(host.handleKey(ui::KeyEvent{.key = "escape"}));
    host.invalidate();
    EXPECT_EQ(driver.presentedSheet(), nullptr);
    EXPECT_FALSE(utility->session().isCalibrating());
    EXPECT_FALSE(utility->settings().calibration()->has_value());
}

TEST_F(TrackpadTabletUtilityTest, ACalibrationCompletesThroughItsSheet) {
    utility->start();
    auto& page = utility->page();
    page.openCalibration();
    // Frames are 0.01 apart on this running clock, so the number of frames in a gesture sets how
    // long it lasts.
    double t = 20;
    auto frame = [&](float x, float size) {
        FrameRecords records(++frameNumber, t);
        // Size 0 adds no contact, so the frame is empty and lifts the finger.
        if (size > 0) records.add({1, 4, x, 0.5f, size, 0, size > 0.5f ? 1.0f : 0.8f});
        library->deliver(records.data(), records.count(), t, frameNumber);
        mac.dispatch.runUntilIdle();
        t += 0.01;
    };
    // 80 frames at one spot, about 0.8 of contact, which is long enough to count where a single
    // frame is not.
    auto hold = [&](float size) {
        for (int i = 0; i < 80; ++i) frame(0.5f, size);
        frame(0, 0);
    };
    // 40 frames moving from x = 0.2 to 0.2 + 0.015 × 39 = 0.785, then a lift.
    auto glide = [&](float size) {
        for (int i = 0; i < 40; ++i) frame(0.2f + 0.015f * static_cast<float>(i), size);
        frame(0, 0);
    };
    // Two takes of each step in the order light hold, light glide, firm hold, firm glide. The
    // comma operator guarantees left to right, which matters because the sheet begins with the
    // light holds.
    hold(0.25f), hold(0.25f), glide(0.3f), glide(0.3f), hold(0.7f), hold(0.7f), glide(0.8f), glide(0.8f);
    std::string sheet = ui::dumpTree(page.calibrationSheet());
    ASSERT_NE(sheet.find("Done"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("Still: pen down at size"), std::string::npos) << sheet;
    page.closeCalibration(true);
    ASSERT_TRUE(utility->settings().calibration()->has_value());
    EXPECT_NE(ui::dumpTree(utility->settingsView()).find("Calibrated to your touch."), std::string::npos);
    EXPECT_FALSE(utility->session().isCalibrating());
}

}  // namespace
}  // namespace kelvory
