// Process activities as the simulated Mac records them: begun and ended by their process, gone
// with it, and requests that name no known option, no reason or another's activity refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/appkit/ProcessActivity.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
using Option = ProcessActivities::Option;

// Two processes share one simulated machine: app, pid 4242, owns the activities, and tool, pid
// 900, looks at them from outside. Both connections come from machine, so it is declared before
// them and destroyed after them.
struct ProcessActivityTest : ::testing::Test {
    VirtualClock clock;
    simmac::LocalMachine machine{clock};
    std::unique_ptr<simmac::MachineAccess> tool = machine.connect({.pid = 900, .name = "simmac"});
    std::shared_ptr<simmac::MachineAccess> app{machine.connect({.pid = 4242, .name = "Kelvory"})};

    // A refused request turns into JSON null, whose size() is 0, so a size check fails plainly
    // instead of reading a missing value.
    json recorded() { return tool->request({{"op", "activities"}}).value_or(json(nullptr)); }
};

TEST_F(ProcessActivityTest, BegunUntilEndedOrTheProcessEnds) {
    auto owned = std::make_unique<ProcessActivities>(app);
    ProcessActivities& activities = *owned;
    const auto drawing = activities.begin({Option::latencyCritical, Option::userInitiatedAllowingIdleSystemSleep}, "Drawing");
    const auto other = activities.begin({Option::background}, "Tidying");
    ASSERT_TRUE(drawing.id && other.id);
    auto list = recorded();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["pid"], 4242);
    EXPECT_EQ(list[0]["reason"], "Drawing");
    // JSON arrays compare element by element, so the order of the option names counts as well as
    // the names.
    EXPECT_EQ(list[0]["options"], json({"latencyCritical", "userInitiatedAllowingIdleSystemSleep"}));

    // Another process can't end it.
    EXPECT_FALSE(tool->request({{"op", "activity.end"}, {"activity", *drawing.id}}).has_value());
    activities.end(drawing);
    list = recorded();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["reason"], "Tidying");
    activities.end(drawing);  // twice is harmless
    EXPECT_EQ(recorded().size(), 1u);

    // "Tidying" is still running here. The activities object goes before the connection it was
    // built on, and tool keeps its own connection, so the record can still be read after both are
    // gone.
    owned.reset();
    app.reset();  // the process ends
    EXPECT_TRUE(recorded().empty());
}

TEST_F(ProcessActivityTest, BadRequestsAreRefused) {
    // These go out as raw requests because the Option enum could not spell most of them. The first
    // seven spoil a begin: options missing, empty, unknown, a number or bare text, then the reason
    // missing or empty. The last two name an activity by text and by a number while none is
    // running.
    const json bad[] = {
        {{"op", "activity.begin"}, {"reason", "x"}},
        {{"op", "activity.begin"}, {"options", json::array()}, {"reason", "x"}},
        {{"op", "activity.begin"}, {"options", {"fast"}}, {"reason", "x"}},
        {{"op", "activity.begin"}, {"options", {1}}, {"reason", "x"}},
        {{"op", "activity.begin"}, {"options", "background"}, {"reason", "x"}},
        {{"op", "activity.begin"}, {"options", {"background"}}},
        {{"op", "activity.begin"}, {"options", {"background"}}, {"reason", ""}},
        {{"op", "activity.end"}, {"activity", "1"}},
        {{"op", "activity.end"}, {"activity", 99}},
    };
    for (const auto& request : bad) EXPECT_FALSE(app->request(request).has_value()) << request.dump();
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace kelvory

TEST(ProcessActivityReplyTest, OnlyAnIdSimmacCanGiveIsKept) {
    // An id is kept from 1 up to 2147483647, the largest 32-bit int. One more would narrow to a
    // negative number, and 18446744073709551615, which is 2^64 - 1, would narrow to -1, so the
    // range has to be checked before the conversion.
    const std::pair<const char*, std::optional<int>> replies[] = {
        {R"({"activity":1})", 1},
        {R"({"activity":2147483647})", 2147483647},
        {R"({"activity":2147483648})", std::nullopt},  // wrapped to another activity's id
        {R"({"activity":18446744073709551615})", std::nullopt},
        {R"({"activity":0})", std::nullopt},
        {R"({"activity":-3})", std::nullopt},
        {R"({"activity":"1"})", std::nullopt},
        {R"({"activity":1.5})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    // Parsing from text gives the numbers the types a real reply would have: unsigned for the
    // large ones, signed for -3 and floating point for 1.5.
    for (const auto& [text, expected] : replies)
        EXPECT_EQ(kelvory::ProcessActivities::activityFromReply(nlohmann::json::parse(text)), expected) << text;
}
