/*
 * Checks how a client reads the helper's replies when the fans go back to macOS. It covers the
 * verdict on one reply, the loop that polls until the hand-back is confirmed, the outer loop that
 * asks again after no answer, and the text shown for a problem. The loops get their clock, pause
 * and questions as callables, so Time can run them without real waiting and record what they did.
 * A reply that is still checking is what makes the confirmation loop pause and ask again.
 */
#include <gtest/gtest.h>

#include "fan-helper/client/HelperReplyReading.hpp"

namespace kelvory {
namespace {

using namespace HelperReplyReading;

// Fans are numbered from 0 in the order given, and protocol 5 keeps the version text out of the
// way.
HelperStatus fans(std::initializer_list<HelperFanControl> controls) {
    HelperStatus s;
    s.protocolVersion = 5;
    s.instance = "I";
    std::int64_t index = 0;
    for (auto control : controls) s.fans.push_back(HelperFanStatus{.index = index++, .control = control});
    return s;
}

// The one fan already reads automatic, so a verdict other than confirmed comes from the
// unconfirmed flag and the number of checks, not from the fan's mode.
HelperStatus checking(std::optional<std::int64_t> checks) {
    auto s = fans({HelperFanControl::automatic});
    s.releaseUnconfirmed = true;
    s.releaseChecks = checks;
    return s;
}

// The limit lies between 2 and 3 checks: at 2 the hand-back is still being checked, even with a
// write error, and at 3 it counts as not confirmed. One manual fan among automatic ones is enough
// to deny confirmation.
TEST(HelperReplyReading, Verdicts) {
    EXPECT_EQ(handBackVerdict(HelperReply{std::nullopt, HelperError::busy}), HandBackVerdict::notConfirmed);
    EXPECT_EQ(handBackVerdict(HelperReply{checking(2), HelperError::writeFailed}), HandBackVerdict::stillChecking);
    EXPECT_EQ(handBackVerdict(HelperReply{checking(3), std::nullopt}), HandBackVerdict::notConfirmed);
    EXPECT_EQ(handBackVerdict(HelperReply{fans({HelperFanControl::automatic, HelperFanControl::automatic}), {}}),
              HandBackVerdict::confirmed);
    EXPECT_EQ(handBackVerdict(HelperReply{fans({HelperFanControl::automatic, HelperFanControl::manual}), {}}),
              HandBackVerdict::notConfirmed);
}

// A clock that moves only when the loop pauses or sleeps.
struct Time {
    double now = 0;
    std::vector<double> pauses;
    // Both callables hold a pointer to this object, so it must outlive the loop that uses them.
    std::function<double()> clock() {
        return [this] { return now; };
    }
    std::function<void(double)> pause() {
        return [this](double d) {
            pauses.push_back(d);
            now += d;
        };
    }
};

TEST(HelperReplyReading, ConfirmationLoop) {
    const HelperReply confirmed{fans({HelperFanControl::automatic}), {}};
    {
        // A budget of 0 is spent before the first question, so the helper isn't asked at all.
        Time t;
        int asked = 0;
        EXPECT_EQ(handBackOutcome([&] { ++asked; return std::optional(confirmed); }, [] { return std::nullopt; },
                                  t.pause(), 0, 0.5, t.clock()),
                  HandBackOutcome::noAnswer);
        EXPECT_EQ(asked, 0);
    }
    {
        // The status alone would read as confirmed; the busy error must win over it.
        Time t;
        EXPECT_EQ(handBackOutcome([&] { return std::optional(HelperReply{confirmed.status, HelperError::busy}); },
                                  [] { return std::nullopt; }, t.pause(), 5, 0.5, t.clock()),
                  HandBackOutcome::refusedBusy);
    }
    {
        // The first callable's reply is still checking, so the loop pauses once for 0.5 s and
        // takes its next reply from the second callable.
        Time t;
        EXPECT_EQ(handBackOutcome([] { return std::optional(HelperReply{checking(1), {}}); },
                                  [&] { return std::optional(confirmed); }, t.pause(), 5, 0.5, t.clock()),
                  HandBackOutcome::confirmed);
        EXPECT_EQ(t.pauses, std::vector<double>{0.5});
    }
    {
        // Silence after a first reply ends as noAnswer; the earlier reply isn't used as the
        // result.
        Time t;
        EXPECT_EQ(handBackOutcome([] { return std::optional(HelperReply{checking(1), {}}); },
                                  [] { return std::nullopt; }, t.pause(), 5, 0.5, t.clock()),
                  HandBackOutcome::noAnswer);
    }
    {
        // The ask itself outlasts the budget: no further pause.
        Time t;
        EXPECT_EQ(handBackOutcome(
                      [&] {
                          // The clock jumps to 2 with a budget of 1, so a reply that is still
                          // checking ends as not confirmed.
                          t.now += 2;
                          return std::optional(HelperReply{checking(1), {}});
                      },
                      [] { return std::nullopt; }, t.pause(), 1, 0.5, t.clock()),
                  HandBackOutcome::notConfirmed);
        EXPECT_TRUE(t.pauses.empty());
    }
}

// The gaps are 1 s three times and then 2 s, which puts the questions at 0, 1, 2, 3, 5, 7 and 9;
// the next would fall at 11, past the budget of 10. The drop count has grown by one at each pause,
// so no pause begins before its drop.
TEST(HelperReplyReading, AwaitHandBackFollowsTheScheduleAndDropsBeforeEachPause) {
    Time t;
    std::vector<double> asks;
    int drops = 0;
    std::vector<int> dropsBeforePause;
    auto outcome = awaitHandBack(
        HelperAnswerRetry{}, true,
        [&](double) {
            asks.push_back(t.now);
            return HandBackOutcome::noAnswer;
        },
        [&] { ++drops; }, 10, 0,
        [&](double d) {
            dropsBeforePause.push_back(drops);
            t.now += d;
        },
        t.clock());
    EXPECT_EQ(outcome, HandBackOutcome::noAnswer);
    EXPECT_EQ(asks, (std::vector<double>{0, 1, 2, 3, 5, 7, 9}));
    EXPECT_EQ(dropsBeforePause, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(HelperReplyReading, AwaitHandBackEndsEarly) {
    Time t;
    // Only 0.04 s of the 10 s is left, too little for a question, so the result is noAnswer and
    // ask never runs.
    t.now = 9.96;
    int asked = 0;
    auto ask = [&](double) {
        ++asked;
        return HandBackOutcome::refusedBusy;
    };
    EXPECT_EQ(awaitHandBack({}, true, ask, [] {}, 10, 0, t.pause(), t.clock()), HandBackOutcome::noAnswer);
    EXPECT_EQ(asked, 0);
    t.now = 0;
    // With the flag false, the first answer is returned as it is, without a pause.
    EXPECT_EQ(awaitHandBack({}, false, ask, [] {}, 10, 0, t.pause(), t.clock()), HandBackOutcome::refusedBusy);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(t.pauses.empty());
}

// The rows fix which problem wins. A protocol mismatch hides the SMC error, and an invalid fan is
// named even while a release is being checked. A write error during checking gives no text,
// because the outcome is still open; an unconfirmed release with no check count does give one.
TEST(HelperReplyReading, ProblemTexts) {
    auto smc = checking(1);
    smc.smcError = "read F0Md failed";
    auto old = fans({});
    old.protocolVersion = 4;
    struct Case {
        HelperReply reply;
        std::optional<std::string> text;
    } cases[] = {
        {{smc, HelperError::protocolMismatch},
         "The fan helper is from another version of Kelvory. Remove it and install it again."},
        {{old, HelperError::badRequest}, std::nullopt},
        {{smc, std::nullopt}, "The helper can't read the fans: read F0Md failed"},
        {{checking(1), HelperError::writeFailed}, std::nullopt},
        {{checking(1), HelperError::invalidFan}, "That fan doesn't exist."},
        {{checking(std::nullopt), std::nullopt},
         "The helper still hasn't confirmed that the fans are back under macOS's control. It keeps checking on its own."},
        {{std::nullopt, HelperError::busy}, "Another copy of Kelvory is controlling the fans."},
        {{std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(problemText(c.reply), c.text) << c.text.value_or("-");
}

}  // namespace
}  // namespace kelvory
