/*
 * Pins down how words typed after the program become a checked command, and the exact texts for
 * usage, errors and help. The tests share a few hand-written specs: kProbe alone serves the word
 * walk in validate(), while catalog() combines the others with three utilities for resolve() and
 * help(). The two table-driven suites hold either the expected value or the expected error text in
 * a variant, and whichever is present decides what the test demands. Since texts are compared
 * whole, changed wording or punctuation in the catalogue has to be changed here too.
 */
#include "control/ControlCatalog.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace kelvory {

// GoogleTest finds PrintTo by the namespace of its argument, so this one must stay in kelvory
// itself. Inside the unnamed namespace below it would not be found for ControlError.
void PrintTo(const ControlError& error, std::ostream* out) { *out << error.text; }

namespace {

using Spec = ControlCommandSpec;
using Argument = ControlCommandSpec::Argument;
using Option = ControlCommandSpec::Option;
using Words = std::vector<std::string>;

// An argument is required unless its third value is true, and a list of choices may follow. The
// last value of the spec marks a command that changes something: help then calls it an "action",
// otherwise "read-only".
const Spec kUtility{"utility",
                    "Show or switch a utility",
                    {Argument{"id", "the utility's id"}, Argument{"action", "what to do", true, {"on", "off", "status"}}},
                    {},
                    true};
const Spec kStatus{"status", "What runs and why", {}, {}, false};
// Covers the two shapes kUtility lacks: a required argument with a fixed choice, shown as
// <settings>, and an optional one without choices, shown as [page].
const Spec kScreenshot{"screenshot",
                       "PNG of a window",
                       {Argument{"window", "which window", false, {"settings"}}, Argument{"page", "the page", true}},
                       {Option{"appearance", "light or dark", true, {"light", "dark"}}, Option{"plain", "no frame"}},
                       false};
// A declaration for the word walk: one required and one optional argument, valued options with and
// without choices, a flag.
const Spec kProbe{"probe",
                  "Probe something",
                  {Argument{"target", "what to probe"}, Argument{"speed", "how fast", true, {"fast", "slow"}}},
                  {Option{"a", "first", true}, Option{"b", "second", true}, Option{"c", "a flag"},
                   Option{"pick", "one of two", true, {"x", "y"}}},
                  false};

// Builds a new catalogue on each call, so no test can affect another. The utility "status"
// deliberately has the id of a core command: resolve() must prefer the core one, which leaves
// "status x" out of reach.
ControlCatalog catalog() {
    ControlCatalog result;
    result.core = {kStatus, kUtility, kScreenshot};
    result.utilities = {
        {"fans", "Fans",
         {Spec{"speed", "Hold every fan at a speed", {Argument{"rpm", "the speed"}}, {}, true},
          Spec{"auto", "Give the fans back", {}, {Option{"quiet", "say nothing"}}, true}}},
        {"status", "Status Shadow", {Spec{"x", "never reached", {}, {}, false}}},
        {"tablet", "Trackpad Tablet", {Spec{"map", "Map an area", {}, {}, true}}},
    };
    return result;
}

// Angle brackets mean required and square brackets optional. Choices replace the name where there
// are some, so "action" turns into [on|off|status]. An option's value without choices is named
// after the option, as in --a <a>, and a flag stands alone.
TEST(ControlCommandSpecTest, UsageLines) {
    EXPECT_EQ(kUtility.usage(), "utility <id> [on|off|status]");
    EXPECT_EQ(kStatus.usage(), "status");
    EXPECT_EQ(kScreenshot.usage(), "screenshot <settings> [page] [--appearance <light|dark>] [--plain]");
    // The prefix goes in front with a space. Utilities use it for their id, as in "fans speed
    // <rpm>".
    EXPECT_EQ(kProbe.usage("tool"), "tool probe <target> [fast|slow] [--a <a>] [--b <b>] [--c] [--pick <x|y>]");
}

// Follows every error text of validate() for kProbe. There is no prefix, matching the nullopt
// passed in the test, and the expected texts in the table end with a space so that the two join
// properly.
constexpr const char* kProbeUsage = "Usage: probe <target> [fast|slow] [--a <a>] [--b <b>] [--c] [--pick <x|y>]";

struct ValidateCase {
    const char* label;
    Words words;
    std::variant<ControlArguments, std::string> expected;  // the values, or the usage text before the suffix
};

// Makes a failing case show its label. It sits in the unnamed namespace because ValidateCase does,
// which is where the lookup by argument searches.
void PrintTo(const ValidateCase& c, std::ostream* out) { *out << c.label; }

class ControlValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ControlValidateTest, WalksTheWords) {
    const auto& c = GetParam();
    const auto result = ControlCatalog::validate(c.words, kProbe, std::nullopt);
    // The alternative held by expected picks the branch: ControlArguments demands success, a
    // string demands a usage error.
    if (const auto* values = std::get_if<ControlArguments>(&c.expected)) {
        ASSERT_TRUE(result) << c.label << ": " << result.error().text;
        EXPECT_EQ(*result, *values) << c.label;
    } else {
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error(), ControlError::usage(std::get<std::string>(c.expected) + kProbeUsage)) << c.label;
    }
}

// The order of faults matters as much as the texts. Words are walked from left to right and the
// first fault met wins, so --zzz is reported although too many words and an incomplete --a follow.
// An argument's choices are checked after the walk: for "t medium extra" the surplus word is
// reported, not the bad "medium". A valued option without "=" takes the next word whatever it is,
// so "--a --b" sets a to "--b". A "=" counts as a value even with nothing behind it: "--a=" stores
// an empty string, while "--c=" is an error for a flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlValidateTest,
    ::testing::Values(
        ValidateCase{"required only", {"t"}, ControlArguments{{{"target", "t"}}, {}, {}}},
        ValidateCase{"both arguments", {"t", "slow"}, ControlArguments{{{"target", "t"}, {"speed", "slow"}}, {}, {}}},
        ValidateCase{"lone double dash is positional", {"--"}, ControlArguments{{{"target", "--"}}, {}, {}}},
        ValidateCase{"single dash is positional", {"-x"}, ControlArguments{{{"target", "-x"}}, {}, {}}},
        ValidateCase{"options anywhere", {"--c", "t", "--a", "1", "fast"},
                     ControlArguments{{{"target", "t"}, {"speed", "fast"}}, {{"a", "1"}}, {"c"}}},
        ValidateCase{"inline value split at the first =", {"t", "--a=b=c"},
                     ControlArguments{{{"target", "t"}}, {{"a", "b=c"}}, {}}},
        ValidateCase{"empty inline value", {"t", "--a="}, ControlArguments{{{"target", "t"}}, {{"a", ""}}, {}}},
        ValidateCase{"next word taken whatever it looks like", {"t", "--a", "--b"},
                     ControlArguments{{{"target", "t"}}, {{"a", "--b"}}, {}}},
        ValidateCase{"repeated option keeps the last", {"t", "--a", "1", "--a=2"},
                     ControlArguments{{{"target", "t"}}, {{"a", "2"}}, {}}},
        ValidateCase{"repeated flag is one flag", {"t", "--c", "--c"}, ControlArguments{{{"target", "t"}}, {}, {"c"}}},
        ValidateCase{"choice accepted", {"t", "--pick=y"}, ControlArguments{{{"target", "t"}}, {{"pick", "y"}}, {}}},
        ValidateCase{"missing argument", {}, std::string("Missing <target>. ")},
        ValidateCase{"unknown option", {"t", "--zzz"}, std::string("Unknown option --zzz. ")},
        ValidateCase{"unknown option before a later fault", {"--zzz", "t", "x", "y", "--a"},
                     std::string("Unknown option --zzz. ")},
        ValidateCase{"three dashes", {"---a"}, std::string("Unknown option ---a. ")},
        ValidateCase{"options are case-sensitive", {"t", "--A=1"}, std::string("Unknown option --A. ")},
        ValidateCase{"valued option at the end", {"t", "--a"}, std::string("--a needs a value. ")},
        ValidateCase{"flag with a value", {"t", "--c=1"}, std::string("--c takes no value. ")},
        ValidateCase{"flag with an empty value", {"t", "--c="}, std::string("--c takes no value. ")},
        ValidateCase{"option outside its choices", {"t", "--pick", "z"},
                     std::string("--pick must be one of x, y, not 'z'. ")},
        ValidateCase{"empty value outside the choices", {"t", "--pick="},
                     std::string("--pick must be one of x, y, not ''. ")},
        ValidateCase{"too many before a bad choice", {"t", "medium", "extra"},
                     std::string("Unexpected argument 'extra'. ")},
        ValidateCase{"argument outside its choices", {"t", "FAST"},
                     std::string("<speed> must be one of fast, slow, not 'FAST'. ")}));

// Unlike ValidateCase, the string here is the complete text, because the usage line at its end
// differs with the command or is absent.
struct ResolveCase {
    const char* label;
    Words words;
    std::variant<ControlCatalog::Resolved, std::string> expected;  // the command, or the whole usage text
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.label; }

class ControlResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ControlResolveTest, FindsTheCommand) {
    const auto& c = GetParam();
    // The catalogue is a temporary that is gone after this statement, so the result must own its
    // spec and values. A Resolved that pointed into the catalogue would dangle in the comparisons
    // below.
    const auto result = catalog().resolve(c.words);
    if (const auto* resolved = std::get_if<ControlCatalog::Resolved>(&c.expected)) {
        ASSERT_TRUE(result) << c.label << ": " << result.error().text;
        EXPECT_EQ(*result, *resolved) << c.label;
    } else {
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error(), ControlError::usage(std::get<std::string>(c.expected))) << c.label;
    }
}

// Has to stay below the specs: catalog() copies kStatus, kUtility and kScreenshot, and globals of
// one source file are initialised from top to bottom.
const Spec kSpeed = catalog().utilities[0].commands[0];
using Resolved = ControlCatalog::Resolved;

// The first word is looked up among the core commands, then among the utility ids; for a utility
// the second word selects the command. The rest goes through the same checks as in the table
// above, so "fans speed 2400" yields the utility "fans", its speed spec and rpm set to "2400". A
// core command has an empty utility id, and its usage line has no prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlResolveTest,
    ::testing::Values(
        ResolveCase{"no words", {}, std::string("No command. Run 'help' for the list.")},
        ResolveCase{"unknown", {"nonsense"}, std::string("Unknown command 'nonsense'. Run 'help' for the list.")},
        ResolveCase{"case-sensitive", {"Fans"}, std::string("Unknown command 'Fans'. Run 'help' for the list.")},
        ResolveCase{"utility alone", {"fans"},
                    std::string("Which Fans command? One of: speed, auto. Run 'help fans'.")},
        ResolveCase{"unknown utility command", {"fans", "loud"},
                    std::string("Fans has no command 'loud'. One of: speed, auto.")},
        ResolveCase{"utility usage carries the prefix", {"fans", "speed"},
                    std::string("Missing <rpm>. Usage: fans speed <rpm>")},
        ResolveCase{"core usage", {"utility"}, std::string("Missing <id>. Usage: utility <id> [on|off|status]")},
        ResolveCase{"core command", {"utility", "tablet", "on"},
                    Resolved{Resolved::Kind::core, "", kUtility, {{{"id", "tablet"}, {"action", "on"}}, {}, {}}}},
        ResolveCase{"core wins over a utility id", {"status"}, Resolved{Resolved::Kind::core, "", kStatus, {}}},
        ResolveCase{"utility command", {"fans", "speed", "2400"},
                    Resolved{Resolved::Kind::utility, "fans", kSpeed, {{{"rpm", "2400"}}, {}, {}}}},
        ResolveCase{"utility flag", {"fans", "auto", "--quiet"},
                    Resolved{Resolved::Kind::utility, "fans", catalog().utilities[0].commands[1], {{}, {}, {"quiet"}}}}));

TEST(ControlHelpTest, EverythingWithoutWords) {
    // Without words help lists everything, one key per group: the core commands, the client's own
    // options, then each utility as "id (title)". The client options are listed although the
    // client takes them out before it sends a request. "status x" appears as well, even though
    // resolve() never gets to it.
    const auto help = catalog().help({});
    ASSERT_TRUE(help);
    EXPECT_EQ(*help,
              ControlValue::object({
                  {"core", ControlValue::array({
                               "status: What runs and why",
                               "utility <id> [on|off|status]: Show or switch a utility (action)",
                               "screenshot <settings> [page] [--appearance <light|dark>] [--plain]: PNG of a window",
                           })},
                  {"client options", ControlValue::array({"--json: print the result as JSON",
                                                          "--out <path>: where to save a file the command returns "
                                                          "(screenshots)"})},
                  {"fans (Fans)", ControlValue::array({"fans speed <rpm>: Hold every fan at a speed (action)",
                                                       "fans auto [--quiet]: Give the fans back (action)"})},
                  {"status (Status Shadow)", ControlValue::array({"status x: never reached"})},
                  {"tablet (Trackpad Tablet)", ControlValue::array({"tablet map: Map an area (action)"})},
              }));
}

TEST(ControlHelpTest, OneCoreCommandIgnoresASecondWord) {
    // Parts the command lacks are left out instead of being shown empty: kUtility has no options,
    // so there is no "options" key.
    const auto expected = ControlValue::object({
        {"usage", "utility <id> [on|off|status]"},
        {"summary", "Show or switch a utility"},
        {"kind", "action"},
        {"arguments", ControlValue::array({"id: the utility's id", "action: what to do (optional)"})},
    });
    // value_or(nullptr) turns an error into a null value, which differs from expected. A failure
    // is thus reported as a mismatch, with no access to a missing value.
    EXPECT_EQ(catalog().help(Words{"utility"}).value_or(nullptr), expected);
    EXPECT_EQ(catalog().help(Words{"utility", "whatever"}).value_or(nullptr), expected);
}

TEST(ControlHelpTest, UtilityLinesAndOneUtilityCommand) {
    // The shape depends on the number of words: a utility alone gives a list of lines, the same as
    // in the full help, while a utility with a command gives an object describing that command.
    EXPECT_EQ(catalog().help(Words{"tablet"}).value_or(nullptr),
              ControlValue::array({"tablet map: Map an area (action)"}));
    EXPECT_EQ(catalog().help(Words{"fans", "auto"}).value_or(nullptr),
              ControlValue::object({{"usage", "fans auto [--quiet]"},
                                    {"summary", "Give the fans back"},
                                    {"kind", "action"},
                                    {"options", ControlValue::array({"--quiet: say nothing"})}}));
}

TEST(ControlHelpTest, UnknownWordsAreUsageErrors) {
    const auto unknown = catalog().help(Words{"nope"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ControlError::usage("No help for 'nope'. Run 'help' for the list."));
    const auto unknownCommand = catalog().help(Words{"fans", "loud"});
    ASSERT_FALSE(unknownCommand);
    // Shorter than the error from resolve() for the same words, which goes on with "One of: speed,
    // auto."
    EXPECT_EQ(unknownCommand.error(), ControlError::usage("Fans has no command 'loud'."));
}

TEST(ControlHelpTest, BareCommandDescribesItselfInThreeKeys) {
    // The smallest description: neither arguments nor options, so both keys are absent, and no
    // prefix since this is a core command.
    EXPECT_EQ(ControlCatalog::describe(kStatus, std::nullopt),
              ControlValue::object({{"usage", "status"}, {"summary", "What runs and why"}, {"kind", "read-only"}}));
}

}  // namespace
}  // namespace kelvory
