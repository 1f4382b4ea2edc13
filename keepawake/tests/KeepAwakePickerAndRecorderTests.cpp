/*
 * Checks how a list of running applications becomes the picker's choices, and how key presses
 * become a stored shortcut. The recorder cases mostly pass key codes and modifier flags straight
 * to handle() and read the result through a binding to a local value. The last case goes the long
 * way round: a key is typed on a simulated Mac, reaches the recorder through its event monitors,
 * and lands in the binding once the dispatch queue has run.
 */
#include <gtest/gtest.h>

#include "keepawake/KeepAwakeAppPicker.hpp"
#include "keepawake/KeepAwakeShortcutRecorder.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/cg/NSEvent.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/LocalSimmac.hpp"

namespace kelvory {
namespace {

using KeepAwake::App;
using KeepAwake::Shortcut;

// The policy defaults to regular, so a case names one only when the policy is the reason the
// application must be left out.
RunningApplicationInfo running(std::string bundle, std::string name, ActivationPolicy policy = ActivationPolicy::regular) {
    RunningApplicationInfo info;
    info.bundleIdentifier = std::move(bundle);
    info.localizedName = std::move(name);
    info.activationPolicy = policy;
    return info;
}

TEST(KeepAwakeAppPicker, OrdinaryAppsOncePerBundleSortedAsFinderSorts) {
    const std::vector<RunningApplicationInfo> apps{
        running("com.pomerind.kelvory", "Kelvory"),
        running("com.example.ten", "App 10"),
        running("com.example.beta", "Beta"),
        running("com.example.nine", "app 9"),
        running("com.example.ten", "App 10 (second copy)"),
        running("com.example.menu", "Menu Thing", ActivationPolicy::accessory),
        running("com.example.agent", "Agent", ActivationPolicy::prohibited),
        running("", "No Bundle"),
        running("com.example.nameless", ""),
    };
    // Nine entries come down to four. Kelvory itself goes because its bundle id is the second
    // argument, and the second com.example.ten, the accessory, the prohibited one and the one
    // without a bundle id go too. Digits compare as numbers and case is ignored, so "app 9"
    // precedes "App 10"; byte order would put "App 10" first. An application without a name is
    // listed, and sorted, by its bundle id.
    EXPECT_EQ(KeepAwakeAppPicker::runningAppsFrom(apps, std::string("com.pomerind.kelvory")),
              (std::vector<App>{{"com.example.nine", "app 9"},
                                {"com.example.ten", "App 10"},
                                {"com.example.beta", "Beta"},
                                {"com.example.nameless", "com.example.nameless"}}));
    EXPECT_EQ(KeepAwakeAppPicker::displayName("Xcode.app"), "Xcode");
    EXPECT_EQ(KeepAwakeAppPicker::displayName("Xcode"), "Xcode");
}

// The recorder's closures capture this and use shortcut and heard, so those two are declared
// before it: they exist when it is built and outlive it on destruction. The null last argument
// means no event monitors, which is why these tests call handle() themselves.
struct RecorderTest : ::testing::Test {
    // Starts out filled, so a test can tell a refused or cancelled recording, which leaves it
    // alone, from one that replaces or removes it.
    std::optional<Shortcut> shortcut = Shortcut{40, {3}, "k"};
    std::vector<bool> heard;
    std::shared_ptr<KeepAwakeShortcutRecorder> recorder = std::make_shared<KeepAwakeShortcutRecorder>(
        KeepAwakeShortcutRecorder::Binding{[this] { return shortcut; }, [this](std::optional<Shortcut> s) { shortcut = s; }},
        [this](bool recording) { heard.push_back(recording); }, nullptr);

    static constexpr std::uint64_t control = KeepAwakeShortcutRecorder::controlFlag, option = KeepAwakeShortcutRecorder::optionFlag,
                                   shift = KeepAwakeShortcutRecorder::shiftFlag, command = KeepAwakeShortcutRecorder::commandFlag,
                                   capsLock = 0x10000;
};

TEST_F(RecorderTest, AcceptsCommandOrControlOrAFunctionKeyAndRefusesTheRest) {
    recorder->start();
    EXPECT_EQ(recorder->hint(), KeepAwakeShortcutRecorder::recordingHint);
    // Shift or Option alone isn't enough for a letter. A refusal only changes the hint: recording
    // goes on and the old shortcut stays, so the user can try again at once.
    recorder->handle(40, shift, "k");
    EXPECT_EQ(recorder->hint(), "⇧K can't be used. Add ⌘ or ⌃.");
    recorder->handle(40, option, "k");
    EXPECT_EQ(recorder->hint(), "⌥K can't be used. Add ⌘ or ⌃.");
    EXPECT_TRUE(recorder->recording());
    EXPECT_EQ(shortcut, (Shortcut{40, {3}, "k"}));

    // The Caps Lock bit must not reach the stored modifiers, or a shortcut recorded with the lock
    // on would differ from the same keys without it. The {10} here is also what Command and Option
    // give in the monitor test below.
    recorder->handle(40, command | option | capsLock, "k");
    EXPECT_EQ(shortcut, (Shortcut{40, {10}, "k"}));
    EXPECT_FALSE(recorder->recording());
    EXPECT_FALSE(recorder->hint());
    // The two refused keys add nothing here: the listener hears one true from start() and one
    // false when a key is accepted.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));

    // A function key needs no Command or Control, so the Shift and Option that were refused with a
    // letter pass here, as does no modifier at all.
    for (auto flags : {std::uint64_t{0}, shift, option}) {
        recorder->start();
        recorder->handle(96, flags, "");
        EXPECT_FALSE(recorder->recording());
        EXPECT_EQ(shortcut->keyCode, 96);
    }
    recorder->start();
    recorder->handle(49, control, " ");
    EXPECT_EQ(shortcut->displayText(), "⌃Space");
}

TEST_F(RecorderTest, EscapeCancelsDeleteRemovesAndWithModifiersBothAreOrdinaryKeys) {
    recorder->start();
    recorder->handle(53, 0, "");
    EXPECT_FALSE(recorder->recording());
    EXPECT_EQ(shortcut, (Shortcut{40, {3}, "k"}));
    recorder->start();
    // With a modifier held, the Escape that cancelled above is recorded like another key.
    recorder->handle(53, command, "");
    EXPECT_EQ(shortcut->displayText(), "⌘⎋");
    recorder->start();
    recorder->handle(51, control, "");
    EXPECT_EQ(shortcut->displayText(), "⌃⌫");
    for (std::uint16_t key : {51, 117}) {
        // Set again on each pass, because the pass before removed it and the check below would
        // otherwise hold without the key doing anything.
        shortcut = Shortcut{40, {3}, "k"};
        recorder->start();
        recorder->handle(key, 0, "");
        EXPECT_FALSE(shortcut);
        EXPECT_FALSE(recorder->recording());
    }
    // The recordings above have already filled the list, so it is emptied to count only the calls
    // below. The second toggle() ends the recording, which leaves stop() with nothing to report.
    heard.clear();
    recorder->toggle();
    recorder->toggle();
    recorder->stop();
    EXPECT_EQ(heard, (std::vector<bool>{true, false})) << "false is heard once, and only after recording";
}

TEST(KeepAwakeShortcutRecorderMonitor, RecordsAKeyTypedOnTheMacWithWhatItTypesAndSwallowsIt) {
    TestDispatch dispatch;
    simmac::LocalMachine machine{dispatch.clock()};
    machine.with([](simmac::Machine& m) { m.loadProfile(simmac::Machine::readProfile("laptop-14")); });
    // Two clients of the same machine: this one plays the user and types, while the next one is
    // Kelvory, whose monitors listen.
    auto tool = machine.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
    std::shared_ptr<simmac::MachineAccess> access = machine.connect({.pid = 4242, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    auto app = Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory",
                                             .name = "Kelvory",
                                             .bundlePath = "/Applications/Kelvory.app",
                                             .executablePath = "/Applications/Kelvory.app/Contents/MacOS/Kelvory",
                                             .activationPolicy = ActivationPolicy::regular,
                                             .arguments = {"Kelvory"}})
                   .value_or(nullptr);
    ASSERT_TRUE(app);
    // Kelvory is made the active application before the key is typed, so that the key goes to it.
    ASSERT_TRUE(tool->request({{"op", "app.activate"}, {"bundleIdentifier", "com.pomerind.kelvory"}}));
    // Empty at first, so a value found at the end can only come from the typed key.
    std::optional<Shortcut> shortcut;
    auto recorder = std::make_shared<KeepAwakeShortcutRecorder>(
        KeepAwakeShortcutRecorder::Binding{[&] { return shortcut; }, [&](std::optional<Shortcut> s) { shortcut = s; }},
        [](bool) {}, std::make_shared<NSEventMonitors>(access, dispatch.mainQueue()));
    recorder->start();
    auto typed = tool->request({{"op", "input.key"}, {"key", "cmd+opt+k"}});
    ASSERT_TRUE(typed) << typed.error().message;
    // The monitors were given this dispatcher's main queue, so the shortcut is checked only after
    // the queued work has run.
    dispatch.runUntilIdle();
    ASSERT_TRUE(shortcut);
    // The stored text is the plain "k", not the special character that Option can make of a letter
    // key.
    EXPECT_EQ(*shortcut, (Shortcut{40, {10}, "k"}));
    EXPECT_EQ(shortcut->displayText(), "⌥⌘K");
    EXPECT_FALSE(recorder->recording());
}

}  // namespace
}  // namespace kelvory
