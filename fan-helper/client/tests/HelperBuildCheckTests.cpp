/*
 * Checks how a client decides, from the status a helper reports, whether to go on, restart the
 * helper, wait for a new one or ask for a reinstall, and how long it pauses between tries for an
 * answer. The first test gives one status to a fresh check per row. The second brings one check to
 * the waiting point, copies it and drives each copy down its own branch. What a step answers
 * depends on state left by earlier steps: restartAsked and the instance passed to noteRestart()
 * turn the same mismatch into a restart, a wait or a reinstall.
 */
#include <gtest/gtest.h>

#include "fan-helper/client/HelperBuildCheck.hpp"

namespace kelvory {
namespace {

using Step = HelperBuildCheck::Step;

// The defaults describe a helper that speaks protocol 5, so a test that varies only the build or
// the instance never meets the protocol rows.
HelperStatus status(std::optional<std::string> build, std::int64_t protocol = 5, std::string instance = "A") {
    HelperStatus s;
    s.protocolVersion = protocol;
    s.instance = std::move(instance);
    s.build = std::move(build);
    return s;
}

const std::string otherVersion = "The fan helper is from another version of Kelvory. Remove it and install it again.";

// Protocol 4 fails even when the builds are equal, as in 113 against 113. A differing build, 113
// against 112, gives Restart while restartAsked is false and Reinstall once it is true, which is
// what stops a restart loop.
TEST(HelperBuildCheck, DecidesOnAStatusWithNoRestartOutstanding) {
    struct Case {
        std::optional<std::string> expected;
        std::optional<std::string> build;
        std::int64_t protocol;
        bool restartAsked;
        Step step;
    } cases[] = {
        {"113", "113", 5, true, HelperBuildCheck::Proceed{}},
        {"113", "113", 4, false, HelperBuildCheck::Reinstall{otherVersion}},
        {"113", std::nullopt, 5, false,
         HelperBuildCheck::Proceed{"the helper doesn't report its build (an older helper); using it as it is"}},
        {"113", std::nullopt, 4, false, HelperBuildCheck::Reinstall{otherVersion}},
        {std::nullopt, "112", 5, false,
         HelperBuildCheck::Proceed{
             "can't read the build of the helper inside Kelvory.app; using the running helper (build 112)"}},
        {std::nullopt, "112", 4, false, HelperBuildCheck::Restart{}},
        {std::nullopt, "112", 4, true,
         HelperBuildCheck::Reinstall{HelperBuildCheck::stillRunningMessage("112", std::nullopt)}},
        {"113", "112", 5, false, HelperBuildCheck::Restart{}},
        {"113", "112", 5, true, HelperBuildCheck::Reinstall{HelperBuildCheck::stillRunningMessage("112", "113")}},
    };
    for (const auto& c : cases) {
        HelperBuildCheck check(c.expected);
        check.restartAsked = c.restartAsked;
        EXPECT_EQ(check.step(status(c.build, c.protocol)), c.step) << c.build.value_or("-") << " " << c.protocol;
    }
    // A matching build clears restartAsked, so a later mismatch gets a restart of its own.
    HelperBuildCheck same("113");
    same.restartAsked = true;
    same.step(status("113"));
    EXPECT_FALSE(same.restartAsked);
}

TEST(HelperBuildCheck, OneMismatchLeadsToOneRestart) {
    HelperBuildCheck check("113");
    EXPECT_EQ(check.step(status("112", 5, "old")), Step(HelperBuildCheck::Restart{}));
    // From here the instance decides: a status from "old" means the old helper is still answering,
    // while another instance is judged as the restarted one.
    check.noteRestart("old");
    EXPECT_EQ(check.step(status("112", 5, "old")), Step(HelperBuildCheck::WaitForNewHelper{}));

    HelperBuildCheck cameBack = check;
    EXPECT_EQ(cameBack.step(status("113", 5, "new")), Step(HelperBuildCheck::Proceed{}));
    // Equality with a newly made check shows that nothing of the finished restart is left behind.
    EXPECT_EQ(cameBack, HelperBuildCheck("113"));

    HelperBuildCheck stillOld = check;
    EXPECT_EQ(stillOld.step(status("112", 5, "new")),
              Step(HelperBuildCheck::Reinstall{
                  "The fan helper is still running another version of Kelvory (build 112; this Kelvory has build 113)."
                  " Remove the helper and install it again."}));
    // No second restart for the same mismatch.
    EXPECT_EQ(stillOld.step(status("112", 5, "newer")),
              Step(HelperBuildCheck::Reinstall{HelperBuildCheck::stillRunningMessage("112", "113")}));

    // With no expected build, 114 can be neither right nor wrong, so the check proceeds with a
    // note and drops the outstanding restart.
    HelperBuildCheck uncomparable = check;
    uncomparable.expectedBuild.reset();
    EXPECT_EQ(uncomparable.step(status("114", 5, "new")),
              Step(HelperBuildCheck::Proceed{"the restarted helper's build can't be compared (helper 114, expected unknown)"}));
    EXPECT_FALSE(uncomparable.restartAsked);

    HelperBuildCheck gaveUp = check;
    EXPECT_EQ(gaveUp.giveUpWaiting(), Step(HelperBuildCheck::Reinstall{HelperBuildCheck::didNotComeBackMessage}));
    // Once waiting is given up, the same old instance no longer puts the client back into waiting.
    EXPECT_NE(gaveUp.step(status("112", 5, "old")), Step(HelperBuildCheck::WaitForNewHelper{}));
    gaveUp.reset();
    EXPECT_EQ(gaveUp, HelperBuildCheck("113"));
}

// Index 10 still gets 2.0, so indexes past the table have a pause, and an empty table falls back
// to 1.0. Nothing is returned when the second argument reaches 15.
TEST(HelperAnswerRetry, PausesWithinTheBudget) {
    const HelperAnswerRetry fans;
    EXPECT_EQ(fans.pause(0, 0), 0.0);
    EXPECT_EQ(fans.pause(1, 3), 1.0);
    EXPECT_EQ(fans.pause(3, 11), 1.0);
    EXPECT_EQ(fans.pause(4, 15), std::nullopt);
    EXPECT_EQ(fans.pause(10, 0), 2.0);
    const HelperAnswerRetry empty{3, {}, 15};
    EXPECT_EQ(empty.pause(1, 0), 1.0);
    EXPECT_EQ(empty.pause(7, 0), 1.0);
}

}  // namespace
}  // namespace kelvory
