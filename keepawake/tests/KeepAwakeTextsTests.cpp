/*
 * Checks the wording users read about sessions, pauses and power, and how the words of a typed
 * command are parsed. The text functions take the time format as an argument, so the expected
 * strings don't depend on locale or time zone. The parsing functions give either a value or an
 * error with its full message, and length() reports bad minutes and times in the same words as the
 * functions for those parts.
 */
#include <gtest/gtest.h>

#include "keepawake/KeepAwakeControlInput.hpp"
#include "keepawake/KeepAwakeTexts.hpp"

namespace kelvory::KeepAwake {
namespace {

using namespace std::chrono_literals;

const WallTime t0 = WallTime(std::chrono::seconds(1'800'000'000));
// Ignores the moment it is given, so the tests below check where a time appears in a text, not
// which time it is.
const TimeFormat fixed = [](WallTime) { return std::string("18:30"); };

TEST(KeepAwakeTexts, Durations) {
    // Anything under 60 seconds, negative or NaN has one text, so 59.9 isn't rounded up to a
    // minute. From there on, part minutes round up: 60.5 gives 2 min, and 3599 gives 60 minutes,
    // shown as 1 h. There is no unit above hours, so a day reads 24 h.
    const std::pair<double, const char*> cases[] = {
        {0, "under a minute"}, {59.9, "under a minute"}, {-3, "under a minute"}, {std::nan(""), "under a minute"},
        {60, "1 min"},         {60.5, "2 min"},          {61, "2 min"},          {3599, "1 h"},
        {5400, "1 h 30 min"},  {7200, "2 h"},            {86400, "24 h"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(durationText(seconds), text) << seconds;
    // Far beyond any whole-minute count, still a text and no undefined conversion.
    EXPECT_FALSE(durationText(1e300).empty());
    EXPECT_FALSE(durationText(std::numeric_limits<double>::infinity()).empty());
}

TEST(KeepAwakeTexts, LengthTitles) {
    // Zero minutes stands for no limit. Hours are used only when they come out whole, so 90 stays
    // in minutes while 120 becomes 2 Hours.
    EXPECT_EQ(lengthTitle(0), "Indefinitely");
    EXPECT_EQ(lengthTitle(60), "1 Hour");
    EXPECT_EQ(lengthTitle(120), "2 Hours");
    EXPECT_EQ(lengthTitle(90), "90 Minutes");
    EXPECT_EQ(lengthTitle(1440), "24 Hours");
}

TEST(KeepAwakeTexts, ReasonsAndPauses) {
    EXPECT_EQ(endedText(EndReason::appQuit("Xcode")), "Xcode quit, so your Mac can sleep again.");
    EXPECT_EQ(endedText(EndReason::batteryLow(20)), "The battery dropped below 20%, so your Mac can sleep again.");
    // Time running out and the Mac sleeping end a session but don't explain why one can't start,
    // so both fall back to a general sentence.
    EXPECT_EQ(refusalText(EndReason::timeUp()), "The session couldn't start.");
    EXPECT_EQ(refusalText(EndReason::macSlept()), "The session couldn't start.");
    EXPECT_EQ(refusalText(EndReason::unplugged()), "Keep Awake is set to work only on the power adapter.");
    EXPECT_EQ(pauseText(AutomaticPause::batteryLow(15)), "Paused: the battery is below 15%.");
    EXPECT_EQ(powerText({false, 57}), "Battery · 57%");
    // Without a known charge level the text names only the source and leaves out the percentage.
    EXPECT_EQ(powerText({true, std::nullopt}), "Power adapter");
}

TEST(KeepAwakeTexts, SummariesAndUntilTexts) {
    const Session indefinite{Length::indefinitely(), t0, std::nullopt};
    const Session timed{Length::duration(1800), t0, t0 + 30min};
    const Session app{Length::untilAppQuits({"x", "Xcode"}), t0, std::nullopt};
    EXPECT_EQ(holdSummary(std::nullopt, {}, fixed), "Keep Awake");
    // The verb follows the number of apps, "run" for two and "runs" for one. The part about apps
    // starts in lower case after a session and with a capital when it stands alone.
    EXPECT_EQ(holdSummary(indefinite, {{"a", "A", false}, {"b", "B", true}}, fixed), "Indefinitely; while A, B run");
    EXPECT_EQ(holdSummary(timed, {{"x", "Xcode", false}}, fixed), "Until 18:30; while Xcode runs");
    EXPECT_EQ(holdSummary(std::nullopt, {{"x", "Xcode", false}}, fixed), "While Xcode runs");
    EXPECT_EQ(untilText(app, t0, fixed), "Until Xcode quits");
    EXPECT_EQ(untilText(indefinite, t0, fixed), "Until you stop it");
    EXPECT_EQ(untilText(timed, t0, fixed), "Until 18:30 · 30 min left");
    // This is half an hour past the end. The negative remainder reads as under a minute, by the
    // same rule as in the durations above.
    EXPECT_EQ(untilText(timed, t0 + 1h, fixed), "Until 18:30 · under a minute left");
}

TEST(KeepAwakeControlInput, Minutes) {
    // The whole text must be a number, so spaces, fractions and digits of other scripts fail, as
    // does a value too long for an integer. The message quotes the input exactly as typed, spaces
    // included.
    for (const char* bad : {"0", "1441", "1.5", "", " 30", "30 ", "99999999999999999999", "٣٠"})
        EXPECT_EQ(ControlInput::minutes(std::string(bad), "for").error().message,
                  std::string("'") + bad + "' isn't a number of minutes from 1 to 1440.");
    // A leading plus sign is accepted.
    EXPECT_EQ(ControlInput::minutes(std::string("+30"), "for"), 30);
    // The second argument is the command's own word. It is used in the message and its example
    // when no value was given.
    EXPECT_EQ(ControlInput::minutes(std::nullopt, "extend").error().message,
              "'extend' needs a number of minutes, e.g. extend 30.");
}

TEST(KeepAwakeControlInput, Times) {
    // The hour may have one or two digits, but the minutes need exactly two: 7:05 passes while 7:5
    // and 7:005 don't. Anything before or after the time, such as a space or seconds, is refused
    // too.
    EXPECT_EQ(ControlInput::time("7:05"), (std::pair{7, 5}));
    EXPECT_EQ(ControlInput::time("07:05"), (std::pair{7, 5}));
    EXPECT_EQ(ControlInput::time("23:59"), (std::pair{23, 59}));
    for (const char* bad : {"24:00", "7:5", "7:005", "18:30:00", ":30", " 7:05", "7:60", "", "::"})
        EXPECT_FALSE(ControlInput::time(bad)) << bad;
}

TEST(KeepAwakeControlInput, Lengths) {
    const std::vector<App> running{{"com.apple.TextEdit", "TextEdit"}};
    EXPECT_EQ(ControlInput::length("for", "30", running), Length::duration(1800));
    EXPECT_EQ(ControlInput::length("until", "7:05", running), Length::until(7, 5));
    // The bundle id is matched without regard to case, and the result takes the spelling and name
    // of the running app rather than what was typed.
    EXPECT_EQ(ControlInput::length("until-app", "COM.APPLE.TEXTEDIT", running),
              Length::untilAppQuits({"com.apple.TextEdit", "TextEdit"}));
    EXPECT_EQ(ControlInput::length("indefinitely", std::nullopt, running), Length::indefinitely());
    // A missing value and an empty one are not the same here. An empty text after "indefinitely"
    // still counts as a value and is refused, while after "until-app" it gets the message that a
    // bundle id is needed.
    const std::pair<std::pair<const char*, std::optional<std::string>>, const char*> errors[] = {
        {{"indefinitely", ""}, "'indefinitely' takes no value."},
        {{"for", std::nullopt}, "'for' needs a number of minutes, e.g. for 30."},
        {{"for", "1441"}, "'1441' isn't a number of minutes from 1 to 1440."},
        {{"until", std::nullopt}, "'until' needs a time, e.g. until 18:30."},
        {{"until", "7:5"}, "'7:5' isn't a time. Use HH:MM on a 24-hour clock, e.g. 18:30."},
        {{"until-app", ""}, "'until-app' needs a bundle id, e.g. until-app com.apple.TextEdit."},
        {{"until-app", "com.x"},
         "No running app with bundle id 'com.x'. Only apps with a Dock icon can be chosen, as in Settings."},
        {{"soon", std::nullopt}, "Unknown kind 'soon'. One of: indefinitely, for, until, until-app."},
    };
    for (const auto& [input, message] : errors)
        EXPECT_EQ(ControlInput::length(std::string(input.first), input.second, running).error().message, message);
}

}  // namespace
}  // namespace kelvory::KeepAwake
