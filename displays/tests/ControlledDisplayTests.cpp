/*
 * Checks what a ControlledDisplay reports about itself: its brightness method, DDC state, status
 * text, volume notes and shown levels. A test builds a Display helper from a kind, a connection,
 * an optional channel and a dimming choice, then sets the display's observable fields by hand as a
 * read would and compares the derived answers. No message goes over a bus, since the channel is
 * built with null functions and the dispatch is not run here. Several tests take one display
 * through a series of states, so their steps depend on the ones before.
 */
#include <gtest/gtest.h>

#include "displays/ControlledDisplay.hpp"
#include "displays/DDCChannel.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

using enum DisplayDDCState;
using Support = DDCControlSupport;

// The dispatch is declared before the display because the channel keeps a pointer to it: members
// are destroyed in reverse order, so the display goes first.
struct Display {
    TestDispatch dispatch;
    std::unique_ptr<ControlledDisplay> display;

    // The defaults describe a display on DisplayPort with a channel and automatic dimming, so a
    // test names just what differs.
    explicit Display(DisplayKind kind, DisplayConnection connection = DisplayConnection::displayPort, bool channel = true,
                     DisplayDimmingChoice choice = DisplayDimmingChoice::automatic) {
        DisplayInfo info;
        info.identity.displayID = 2;
        info.kind = kind;
        info.connection = connection;
        DisplayPreferences preferences;
        preferences.dimming = choice;
        display = std::make_unique<ControlledDisplay>(info, preferences);
        // Leaving the channel null is how a test gets a display that DDC can't reach, whatever its
        // kind or connection.
        if (channel) display->channel = DDCChannel::make(2, "fb", 0x37, 1, DDCTiming::standard, {&dispatch, nullptr, nullptr});
    }
    // Stands in for a finished read. The support map is set before hasRead, so whoever reacts to
    // hasRead finds the answers already there.
    void read(std::map<VCPCode, Support> support) {
        display->support.set(std::move(support));
        display->hasRead.set(true);
    }
};

// Both displays here do have a channel, so the kind alone must keep them off DDC: the built-in one
// gets no method at all, the virtual one an overlay.
TEST(ControlledDisplayTest, KindsOtherThanExternalAreNotTheUtilitysToDim) {
    Display builtIn(DisplayKind::builtIn);
    EXPECT_EQ(builtIn.display->brightnessMethod(), DisplayBrightnessMethod::none);
    EXPECT_EQ(builtIn.display->ddcState(), macos);
    EXPECT_EQ(builtIn.display->shownBrightness(), std::nullopt);
    EXPECT_EQ(builtIn.display->statusText(), "Built-in display: macOS controls it.");
    Display virtualScreen(DisplayKind::virtualDisplay);
    EXPECT_EQ(virtualScreen.display->brightnessMethod(), DisplayBrightnessMethod::overlay);
    EXPECT_EQ(virtualScreen.display->ddcState(), softwareOnly);
}

// Without a channel the hardware choice can't be met and gives gamma, just as automatic does,
// while an overlay choice is kept. The state and the volume note are the same for the three
// choices.
TEST(ControlledDisplayTest, AnExternalDisplayWithoutAChannelDimsInSoftware) {
    for (auto [choice, method] : std::vector<std::pair<DisplayDimmingChoice, DisplayBrightnessMethod>>{
             {DisplayDimmingChoice::automatic, DisplayBrightnessMethod::gamma},
             {DisplayDimmingChoice::hardware, DisplayBrightnessMethod::gamma},
             {DisplayDimmingChoice::overlay, DisplayBrightnessMethod::overlay}}) {
        Display d(DisplayKind::external, DisplayConnection::displayPort, false, choice);
        EXPECT_EQ(d.display->brightnessMethod(), method);
        EXPECT_EQ(d.display->ddcState(), noPath);
        EXPECT_EQ(d.display->volumeNote(),
                  "Kelvory can't reach this display over DDC, so it can't change its volume. macOS has no volume control for "
                  "HDMI or DisplayPort audio, so use the display's own buttons or remote.");
    }
}

// The same missing brightness reply leads two ways: automatic dimming gives up on DDC and uses
// gamma, while the hardware choice keeps DDC and sends values blind.
TEST(ControlledDisplayTest, ASilentDisplayFallsBackUnlessTheUserChoseHardware) {
    Display automatic(DisplayKind::external, DisplayConnection::hdmi);
    automatic.read({{VCPCode::brightness, Support::noReply}, {VCPCode::volume, Support::noReply}});
    EXPECT_EQ(automatic.display->brightnessMethod(), DisplayBrightnessMethod::gamma);
    EXPECT_EQ(automatic.display->ddcState(), silent);
    EXPECT_EQ(automatic.display->statusText(),
              "No DDC answer from this display over this HDMI connection, so brightness uses software dimming. Check that DDC/CI is "
              "on in the display's own menu, then try again. Choose “Display hardware (DDC)” if it accepts DDC without answering.");
    EXPECT_EQ(automatic.display->volumeAvailability(), DisplayVolumeAvailability::silent);
    EXPECT_EQ(automatic.display->volumeNote(),
              "This display doesn't answer DDC over this HDMI connection, so Kelvory can't change its volume. macOS has no volume "
              "control for HDMI audio, so use the display's own buttons or remote, or connect it with a USB-C to DisplayPort cable.");

    Display hardware(DisplayKind::external, DisplayConnection::displayPort, true, DisplayDimmingChoice::hardware);
    // Volume has no entry in this map, and it must still count as available: a display that is
    // written to without answers keeps its volume row.
    hardware.read({{VCPCode::brightness, Support::noReply}});
    EXPECT_EQ(hardware.display->brightnessMethod(), DisplayBrightnessMethod::ddc);
    EXPECT_EQ(hardware.display->ddcState(), writeOnly);
    EXPECT_EQ(hardware.display->statusText(), "The display doesn't answer DDC reads; Kelvory sends values without reading them back.");
    EXPECT_EQ(hardware.display->volumeAvailability(), DisplayVolumeAvailability::available);
    EXPECT_TRUE(hardware.display->volumeRowAvailable());
}

TEST(ControlledDisplayTest, StatusFollowsTheRead) {
    Display d(DisplayKind::external, DisplayConnection::builtInHDMIPort);
    // The observable is changed as a whole: copy the info, edit the copy, set it back. The missing
    // match alters the status text, but the state stays notChecked rather than noPath because the
    // channel is still there.
    d.display->info.set([&] {
        auto info = *d.display->info;
        info.match = DisplayScreenMatch::none();
        return info;
    }());
    EXPECT_EQ(d.display->ddcState(), notChecked);
    EXPECT_EQ(d.display->statusText(), "No framebuffer found for this display, so no DDC.");
    // A read in progress takes precedence over both the unchecked state and the text about the
    // framebuffer.
    d.display->isReading.set(true);
    EXPECT_EQ(d.display->ddcState(), reading);
    EXPECT_EQ(d.display->statusText(), "Asking the display for its values…");
    d.display->isReading.set(false);
    // Brightness decides the overall state, so an unsupported volume still gives ok and shows up
    // in the volume note instead. The match is still none, yet its text gives way once the display
    // has answered.
    d.read({{VCPCode::brightness, Support::supported}, {VCPCode::contrast, Support::supported}, {VCPCode::volume, Support::unsupported}});
    EXPECT_EQ(d.display->ddcState(), ok);
    EXPECT_EQ(d.display->statusText(), "Controlled over DDC/CI over the Mac's HDMI port.");
    EXPECT_TRUE(d.display->canSetContrast());
    EXPECT_EQ(d.display->volumeNote(), "This display has no volume control over DDC. Use its own buttons or remote.");
    // Failing writes outrank the good read, whose support map still stands.
    d.display->writesFailing.set(true);
    EXPECT_EQ(d.display->ddcState(), failing);
    EXPECT_EQ(d.display->statusText(), "DDC messages are failing. The display may be asleep or the connection may not pass DDC.");
    d.display->writesFailing.set(false);
    // The new map replaces the old one and says brightness is unsupported. That is an answer, not
    // silence, so the state is unsupported while automatic dimming falls back to gamma.
    d.read({{VCPCode::brightness, Support::unsupported}});
    EXPECT_EQ(d.display->ddcState(), unsupported);
    EXPECT_EQ(d.display->brightnessMethod(), DisplayBrightnessMethod::gamma);
    EXPECT_EQ(d.display->statusText(), "The display has no DDC brightness control; brightness uses software dimming.");
}

TEST(ControlledDisplayTest, ShownLevels) {
    Display d(DisplayKind::external);
    EXPECT_EQ(d.display->shownBrightness(), std::nullopt);
    // A finished read without a brightness value shows full brightness, where an unread display
    // shows none.
    d.display->hasRead.set(true);
    EXPECT_EQ(d.display->shownBrightness(), 1.0);
    d.display->brightness.set(0.4);
    EXPECT_EQ(d.display->shownBrightness(), 0.4);
    // No volume is stored in the preferences yet, so the level shown is the default of 0.125.
    EXPECT_EQ(d.display->shownVolume(), (DisplayVolumeState{0.125, false}));
    auto preferences = *d.display->preferences;
    preferences.volume = 0.3;
    // With gamma chosen, the shown brightness comes from softwareLevel, 0.7, even though the
    // hardware brightness set above is still 0.4.
    preferences.dimming = DisplayDimmingChoice::gamma;
    preferences.softwareLevel = 0.7;
    d.display->preferences.set(preferences);
    EXPECT_EQ(d.display->shownVolume(), (DisplayVolumeState{0.3, false}));
    EXPECT_EQ(d.display->shownBrightness(), 0.7);
}

TEST(ControlledDisplayTest, ObserversHearRealChangesAndWaitersRunOnce) {
    Display d(DisplayKind::external);
    int heard = 0;
    auto token = d.display->brightness.observe([&](const auto&) { ++heard; });
    // Brightness starts empty, so setting it to empty is no change and the observer stays quiet.
    // Likewise the second 0.5 below adds no call.
    d.display->brightness.set(std::nullopt);
    EXPECT_EQ(heard, 0);
    d.display->brightness.set(0.5);
    d.display->brightness.set(0.5);
    EXPECT_EQ(heard, 1);

    std::vector<int> calls;
    // A waiter may add another while the waiters run. The new one, 3, has to wait for the next
    // run; looping over the live vector would be undefined once push_back reallocates it.
    d.display->readWaiters.push_back([&] {
        calls.push_back(1);
        d.display->readWaiters.push_back([&] { calls.push_back(3); });
    });
    d.display->readWaiters.push_back([&] { calls.push_back(2); });
    d.display->runReadWaiters();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    d.display->runReadWaiters();
    // The third run finds nothing left, which shows that a waiter is dropped once it has run.
    d.display->runReadWaiters();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvory
