/*
 * Checks the objects built for scripts: the rounding of percents, the keys of a built-in display
 * and of a monitor, the short texts for matches and pairings, and the reply while Displays is off.
 * Two hand-made infos serve as input, and expected values are compared member by member. The test
 * of a controlled display changes one display in stages and builds its reply again after each, so
 * the order of its steps matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "displays/control/DisplaysReplies.hpp"

namespace kelvory {
namespace {

// No pairing is set here, nor in the monitor below, so a difference between their replies can't
// come from one.
DisplayInfo builtIn() {
    DisplayInfo info;
    info.identity = {.displayID = 1, .name = "Built-in Display", .vendorID = 0x610, .isBuiltin = true};
    info.kind = DisplayKind::builtIn;
    info.key = "0610-0000-00000000";
    info.connection = DisplayConnection::unknown;
    return info;
}

// With neither a match nor a pairing set, both are expected to be summarised as "none".
DisplayInfo unpairedMonitor() {
    DisplayInfo info;
    info.identity = {.displayID = 2, .name = "DELL U2723QE", .vendorID = 0x10AC, .productID = 0x42};
    info.kind = DisplayKind::external;
    info.key = "10AC-0042-00000000";
    info.connection = DisplayConnection::hdmi;
    return info;
}

// The value must be an object, since the result of objectValue is used without a check. A set
// makes the comparison independent of the order of the keys.
std::set<std::string> keys(const ControlValue& value) {
    std::set<std::string> out;
    for (const auto& [k, v] : *value.objectValue()) out.insert(k);
    return out;
}

TEST(DisplaysReplies, PercentsRoundHalvesAwayAndClamp) {
    // 0.125 is exact in binary, so it gives a true half, 12.5: rounding away from zero makes 13,
    // where rounding to even would make 12. 1.2 is cut to 100, and NaN must come out as 0.
    const std::pair<double, int> cases[] = {{0.004, 0}, {0.005, 1}, {0.5, 50}, {1.2, 100}, {NAN, 0}, {-0.3, 0}, {0.125, 13}};
    for (const auto& [level, percent] : cases) EXPECT_EQ(DisplaysReplies::percentOf(level), percent) << level;
}

TEST(DisplaysReplies, ABuiltInDisplayHasTheSevenScanKeysAndAMonitorTwoMore) {
    // Comparing whole sets fails on an extra key as well as on a missing one, so a key added for
    // built-in displays has to be added here too.
    EXPECT_EQ(keys(DisplaysReplies::controlValue(builtIn())),
              (std::set<std::string>{"id", "name", "kind", "connection", "key", "framebuffer", "ddcPath"}));
    const auto monitor = DisplaysReplies::controlValue(unpairedMonitor());
    EXPECT_EQ(*monitor.member("pairing")->stringValue(), "none");
    EXPECT_EQ(*monitor.member("chipAddress")->stringValue(), "0x37");
    EXPECT_EQ(*monitor.member("framebuffer")->stringValue(), "none");
}

TEST(DisplaysReplies, MatchesAndPairingsSummariseTheirNodesParent) {
    // The path is filled in as well, but the expected texts show only the parent name.
    DisplayRegistryNode node{.path = "IOService:/a/b", .parentName = "dispext0@31200000"};
    EXPECT_EQ(DisplaysReplies::summary(DisplayScreenMatch::byLocation(node)), "IODisplayLocation \u2192 dispext0@31200000");
    EXPECT_EQ(DisplaysReplies::summary(DisplayScreenMatch::byEDID(node)), "EDID fields \u2192 dispext0@31200000");
    EXPECT_EQ(DisplaysReplies::summary(DisplayScreenMatch::ambiguous(2)), "ambiguous (2)");
    EXPECT_EQ(DisplaysReplies::summary(DisplayProxyPairing::byName(node)), "node name \u2192 dispext0@31200000");
    EXPECT_EQ(DisplaysReplies::summary(DisplayProxyPairing::byOrder(node)), "registry order \u2192 dispext0@31200000");
    EXPECT_EQ(DisplaysReplies::summary(DisplayProxyPairing::none()), "none");
}

TEST(DisplaysReplies, TheMacsOwnSpeakersAreNotADisplay) {
    const auto value = DisplaysReplies::controlValue(
        DisplayVolumeTargeting::Output{.name = "MacBook Pro Speakers", .transport = DisplayVolumeTargeting::Transport::other, .hasSystemVolume = true});
    // The real name must not come through, while the transport and the volume flag are passed on.
    EXPECT_EQ(*value.member("name")->stringValue(), "not a display");
    EXPECT_EQ(*value.member("transport")->stringValue(), "other");
    EXPECT_EQ(value.member("macOSVolume")->boolValue(), true);
}

TEST(DisplaysReplies, AControlledDisplayFallsBackToSavedLevelsAndHasNoChannelKeyWithoutAChannel) {
    // Three stages follow: no levels at all, then saved levels only, then live levels that differ
    // from the saved ones.
    auto preferences = DisplayPreferences::defaults;
    ControlledDisplay display(unpairedMonitor(), preferences);
    auto value = DisplaysReplies::controlValue(display);
    EXPECT_FALSE(value.member("ddcChannel"));
    EXPECT_TRUE(value.member("contrast")->isNull());
    EXPECT_TRUE(value.member("muted")->isNull());
    EXPECT_EQ(*value.member("ddc")->stringValue(), "no-path");
    EXPECT_EQ(*value.member("support")->member("mute")->stringValue(), "unknown");
    // A volume note always means the volume is not available, and says why.
    ASSERT_TRUE(value.member("volumeNote")->stringValue());
    EXPECT_EQ(value.member("volumeAvailable")->boolValue(), false);

    // With no live value the saved one is used: 0.5 gives 50, and the saved mute gives true.
    preferences.contrast = 0.5;
    preferences.muted = true;
    display.preferences.set(preferences);
    value = DisplaysReplies::controlValue(display);
    EXPECT_EQ(value.member("contrast")->numberValue(), 50);
    EXPECT_EQ(value.member("muted")->boolValue(), true);
    // Live values now win over saved ones: 0.25 gives 25, not 50. A live mute of false must also
    // beat the saved true, so false can't be treated as a missing value.
    display.contrast.set(0.25);
    display.volume.set(DisplayVolumeState{0.3, false});
    value = DisplaysReplies::controlValue(display);
    EXPECT_EQ(value.member("contrast")->numberValue(), 25);
    EXPECT_EQ(value.member("volume")->numberValue(), 30);
    EXPECT_EQ(value.member("muted")->boolValue(), false);
}

TEST(DisplaysReplies, TheOffListCarriesItsNoteAndTheScannedObjects) {
    // An empty scan must still give a displays member holding an empty array, not leave it out.
    const auto value = DisplaysReplies::offList({});
    EXPECT_EQ(value.member("running")->boolValue(), false);
    EXPECT_EQ(*value.member("note")->stringValue(), DisplaysReplies::offNote);
    EXPECT_TRUE(value.member("displays")->arrayValue()->empty());
}

}  // namespace
}  // namespace kelvory
