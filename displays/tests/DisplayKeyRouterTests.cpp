/*
 * Follows a brightness or volume key from the raw event to the displays it acts on. Events are
 * decoded into key presses; DisplayKeyRouter::decide picks an action or lets the key through, and
 * brightnessTargets or the volume display supplies the target. The router's handle adds state on
 * top: it remembers recent presses so that a copy of the same press from the other event source is
 * swallowed, and so that a key-up shares the fate of its key-down. The last test covers how an
 * audio output is matched to the display that plays it.
 */
#include <gtest/gtest.h>

#include "displays/DisplayKeyRouter.hpp"
#include "displays/DisplayVolumeTargeting.hpp"

namespace kelvory {
namespace {

using Source = DisplayMediaKeyPress::Source;
using Kind = DisplayKeyDecision::Kind;
// Single-bit masks, combined with | in the tables below.
constexpr std::uint8_t shift = DisplayKeyModifiers::shift, control = DisplayKeyModifiers::control,
                       option = DisplayKeyModifiers::option, command = DisplayKeyModifiers::command;

// The built-in display at the origin and two monitors to its right.
DisplayKeyContext laptopDocked(DisplayBrightnessKeyTarget target, CGPoint pointer) {
    // The displays cover x from 0 to 1512, 1512 to 4072 and 4072 to 5992. The flag after each
    // frame marks it external. The last two values are the frontmost window, here none, and the
    // volume display ID.
    return {target,
            {{1, {{0, 0}, {1512, 982}}, false}, {2, {{1512, 0}, {2560, 1440}}, true}, {3, {{4072, 0}, {1920, 1080}}, true}},
            pointer,
            std::nullopt,
            2};
}

// The two flags are "is down" and "is auto-repeat".
DisplayMediaKeyPress down(DisplayMediaKey key, Source source) { return {key, true, false, source}; }
DisplayMediaKeyPress up(DisplayMediaKey key, Source source) { return {key, false, false, source}; }

TEST(DisplayKeyRouter, TheSecondCopyOfAPressIsSwallowedOnlyWithinTheWindow) {
    const auto context = laptopDocked(DisplayBrightnessKeyTarget::pointer, {2000, 500});
    const auto key = DisplayMediaKey::brightnessUp;
    DisplayKeyRouter router;
    EXPECT_EQ(router.handle(down(key, Source::systemDefined), {}, context, 10.0).kind, Kind::brightness);
    // The same press arrives again after 30 ms through the other source, so it is consumed and the
    // brightness moves only once.
    EXPECT_EQ(router.handle(down(key, Source::keyCode), {}, context, 10.03).kind, Kind::consume);
    // Both downs were kept from the system, so both ups must be as well; an up without its down
    // would confuse other listeners.
    EXPECT_EQ(router.handle(up(key, Source::systemDefined), {}, context, 10.1).kind, Kind::consume);
    EXPECT_EQ(router.handle(up(key, Source::keyCode), {}, context, 10.1).kind, Kind::consume);
    EXPECT_EQ(router.handle(up(key, Source::keyCode), {}, context, 10.2).kind, Kind::passThrough);  // no down seen

    // Late: decided afresh and acts again.
    EXPECT_EQ(router.handle(down(key, Source::systemDefined), {}, context, 20.0).kind, Kind::brightness);
    // 60 ms is outside the window, so this counts as a new press.
    EXPECT_EQ(router.handle(down(key, Source::keyCode), {}, context, 20.06).kind, Kind::brightness);

    // Auto-repeat through one source: each is decided.
    DisplayKeyRouter repeating;
    EXPECT_EQ(repeating.handle(down(key, Source::keyCode), {}, context, 30.0).kind, Kind::brightness);
    // Only 20 ms apart, but from the same source, so it is no copy. Swallowing it would break
    // holding the key.
    EXPECT_EQ(repeating.handle(down(key, Source::keyCode), {}, context, 30.02).kind, Kind::brightness);

    // A passed key-down lets its key-up pass too.
    DisplayKeyRouter passing;
    EXPECT_EQ(passing.handle(down(key, Source::keyCode), {control}, context, 40.0).kind, Kind::passThrough);
    EXPECT_EQ(passing.handle(up(key, Source::keyCode), {control}, context, 40.1).kind, Kind::passThrough);
}

TEST(DisplayKeyRouter, Modifiers) {
    // The pointer is on display 2, so a brightness key has a target and only the modifiers decide
    // the result.
    const auto context = laptopDocked(DisplayBrightnessKeyTarget::pointer, {2000, 500});
    struct Row {
        DisplayMediaKey key;
        std::uint8_t modifiers;
        Kind kind;
        bool fine;
    };
    // Two modifier states are handled: none for a normal step, and exactly shift + option for a
    // fine one. One of the two alone, or a further modifier, lets the key through. Mute has no
    // fine form, so shift + option passes there as well.
    const std::vector<Row> table{
        {DisplayMediaKey::brightnessUp, 0, Kind::brightness, false},
        {DisplayMediaKey::brightnessDown, shift | option, Kind::brightness, true},
        {DisplayMediaKey::volumeUp, shift | option, Kind::volume, true},
        {DisplayMediaKey::mute, 0, Kind::volume, false},
        {DisplayMediaKey::mute, shift | option, Kind::passThrough, false},
        {DisplayMediaKey::brightnessUp, shift | option | control, Kind::passThrough, false},
        {DisplayMediaKey::brightnessUp, shift, Kind::passThrough, false},
        {DisplayMediaKey::brightnessUp, option, Kind::passThrough, false},
        {DisplayMediaKey::volumeDown, command, Kind::passThrough, false},
    };
    for (const auto& row : table) {
        const auto decision = DisplayKeyRouter::decide(row.key, {row.modifiers}, context);
        EXPECT_EQ(decision.kind, row.kind) << toString(row.key) << " " << int(row.modifiers);
        // The action carries meaning only when the key is handled.
        if (row.kind != Kind::passThrough) {
            EXPECT_EQ(decision.action.fine, row.fine);
        }
    }
    const auto mute = DisplayKeyRouter::decide(DisplayMediaKey::mute, {}, context);
    EXPECT_EQ(mute.action.kind, DisplayKeyAction::Kind::toggleMute);
    EXPECT_EQ(mute.displayIDs, std::vector<std::uint32_t>{2});
    auto silent = context;
    // Without a volume display there is nothing to control, so the key is left to the system.
    silent.volumeDisplayID.reset();
    EXPECT_EQ(DisplayKeyRouter::decide(DisplayMediaKey::volumeUp, {}, silent).kind, Kind::passThrough);
}

TEST(DisplayKeyRouter, BrightnessTargets) {
    using T = DisplayBrightnessKeyTarget;
    using IDs = std::vector<std::uint32_t>;
    struct Row {
        T target;
        CGPoint pointer;
        std::optional<CGRect> window;
        IDs expected;
    };
    // allExternal still depends on the pointer: over the built-in display it yields nothing, over
    // an external one it yields both monitors. For frontmostWindow the largest overlap wins: a
    // window from x 3072 to 5072 covers 1000 points of display 2 and 1000 of display 3. A window
    // that touches no display, or no window at all, falls back to the pointer.
    const std::vector<Row> table{
        {T::pointer, {2000, 500}, {}, {2}},
        {T::pointer, {4072, 500}, {}, {3}},  // the right edge of 2 is out
        {T::pointer, {2000, 1440}, {}, {}},  // the bottom edge is out
        {T::pointer, {100, 100}, {}, {}},    // the built-in display is macOS's
        {T::allExternal, {100, 100}, {}, {}},
        {T::allExternal, {4100, 100}, {}, {2, 3}},
        {T::frontmostWindow, {100, 100}, CGRect{{3072, 0}, {2000, 500}}, {2}},  // equal overlaps: the earlier
        {T::frontmostWindow, {4100, 100}, CGRect{{9000, 9000}, {10, 10}}, {3}},
        {T::frontmostWindow, {2000, 100}, std::nullopt, {2}},
    };
    for (const auto& row : table) {
        auto context = laptopDocked(row.target, row.pointer);
        context.frontmostWindow = row.window;
        EXPECT_EQ(brightnessTargets(context), row.expected) << toString(row.target) << " " << row.pointer.x;
    }
}

TEST(DisplayMediaKeyDecoding, SystemDefinedAndKeyCodeEvents) {
    using K = DisplayMediaKey;
    struct Row {
        std::int64_t subtype;
        std::int64_t data1;
        std::optional<DisplayMediaKeyPress> expected;
    };
    // In data1 the key code sits from bit 16 up, the next byte is 0x0A for down or 0x0B for up,
    // and bit 0 marks a repeat. So 0x020A01 is key 2, down, repeating. Bits above 31 are ignored,
    // but bit 19 belongs to the code: masking it off would turn key 10 into key 2. Subtypes other
    // than 8 are refused.
    const std::vector<Row> table{
        {8, 0x020A00, DisplayMediaKeyPress{K::brightnessUp, true, false, Source::systemDefined}},
        {8, 0x020A01, DisplayMediaKeyPress{K::brightnessUp, true, true, Source::systemDefined}},
        {8, 0x070B01, DisplayMediaKeyPress{K::mute, false, false, Source::systemDefined}},
        {8, 0x010AFE, DisplayMediaKeyPress{K::volumeDown, true, false, Source::systemDefined}},  // bits 1-7 ignored
        {8, std::int64_t(0xFFFFFFFF00030A00), DisplayMediaKeyPress{K::brightnessDown, true, false, Source::systemDefined}},
        {8, 0x040A00, std::nullopt},
        {8, 0x0A0A00, std::nullopt},  // bit 19
        {8, 0x020C00, std::nullopt},
        {7, 0x020A00, std::nullopt},
    };
    for (const auto& row : table) EXPECT_EQ(decodeSystemDefined(row.subtype, row.data1), row.expected) << std::hex << row.data1;
    // Event types 10 and 11 are key-down and key-up in Core Graphics; 12 is a modifier change and
    // is refused. The last argument is the auto-repeat flag.
    EXPECT_EQ(decodeKeyEvent(10, 144, 1), (DisplayMediaKeyPress{K::brightnessUp, true, true, Source::keyCode}));
    EXPECT_EQ(decodeKeyEvent(11, 145, 0), (DisplayMediaKeyPress{K::brightnessDown, false, false, Source::keyCode}));
    EXPECT_EQ(decodeKeyEvent(10, 146, 0), std::nullopt);
    EXPECT_EQ(decodeKeyEvent(12, 144, 0), std::nullopt);
}

TEST(DisplayVolumeTargeting, OutputToDisplay) {
    using namespace DisplayVolumeTargeting;
    using Candidates = std::vector<Candidate>;
    // Spaces and punctuation are dropped and letters lowered, beyond ASCII too, so that two
    // spellings of one name compare equal.
    EXPECT_EQ(normalizedName("Office Monitor 27 (2)"), "officemonitor272");
    EXPECT_EQ(normalizedName("ÉCRAN–Büro"), "écranbüro");
    // The codes are four ASCII characters packed into an integer: 'hdmi' here and 'dprt' below.
    EXPECT_EQ(transportFromCode(0x68646D69), Transport::hdmi);
    EXPECT_EQ(transportFromCode(0x64707274), Transport::displayPort);
    EXPECT_EQ(transportFromCode(0), Transport::other);
    EXPECT_EQ(transportFromCode(0x75736220), Transport::other);  // 'usb '

    struct Row {
        std::optional<Output> output;
        Candidates candidates;
        std::optional<std::uint32_t> expected;
    };
    const Candidates office{{2, "Office Monitor"}, {3, "Office Monitor (2)"}};
    // Only HDMI and DisplayPort outputs can have a target. A name must fit exactly one candidate;
    // containment counts, so "Office Monitor" also fits "Office Monitor (2)" and stays undecided.
    // If no name fits, a lone candidate is taken. "—" normalizes to an empty name. Output's last
    // field, when true, rules out a target even for an exact name.
    const std::vector<Row> table{
        {Output{"Office Monitor", Transport::hdmi, false}, office, std::nullopt},  // both match
        {Output{"Office Monitor (2)", Transport::hdmi, false}, {{2, "Studio"}, {3, "office monitor 2"}}, 3},
        {Output{"Speakers", Transport::displayPort, false}, {{5, "Monitor"}}, 5},  // the lone candidate
        {Output{"Speakers", Transport::displayPort, false}, {{5, "Monitor"}, {6, "Other"}}, std::nullopt},
        {Output{"—", Transport::hdmi, false}, {{5, "Monitor"}}, 5},
        {Output{"—", Transport::hdmi, false}, {{5, "Monitor"}, {6, ""}}, std::nullopt},  // empty names match nothing
        {Output{"LG HDR 4K", Transport::hdmi, false}, {{5, "LG HDR 4K"}, {6, ""}}, 5},
        {Output{"Office Monitor", Transport::hdmi, true}, {{2, "Office Monitor"}}, std::nullopt},
        {Output{"Office Monitor", Transport::other, false}, {{2, "Office Monitor"}}, std::nullopt},
        {std::nullopt, {{2, "Office Monitor"}}, std::nullopt},
    };
    for (const auto& row : table) EXPECT_EQ(target(row.output, row.candidates), row.expected) << (row.output ? row.output->name : "none");
}

}  // namespace
}  // namespace kelvory
