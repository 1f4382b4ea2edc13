/*
 * Drives the policy that decides what a newly started copy does about other copies, with made-up
 * pids and times and no real process or signal. A poll hands next the listed copies, the lock's
 * holder, whether this copy has the lock and the current time; the answer is to start, to quit, or
 * to wait and perform some actions. The policy keeps state between polls, such as whom it asked
 * and when, so tests of a schedule call one object with rising times.
 */
#include <gtest/gtest.h>

#include "app/InstanceReplacement.hpp"

namespace kelvory {
namespace {

using Action = InstanceReplacement::Action;
using Decision = InstanceReplacement::Decision;

// A fixed instant, so no result depends on the real clock. Other times are offsets from it in
// seconds, negative for the past.
const WallTime t0 = WallTime{std::chrono::seconds(1'800'000'000)};
WallTime at(double seconds) { return t0 + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds)); }

// Started 1 s before the policy's first moment. The cases below lean on that: a copy from at(0) is
// newer than this one, a copy from at(-2) older.
const RunningInstance me{500, at(-1)};
const RunningInstance older{400, at(-60)};

InstanceReplacement fresh() { return InstanceReplacement(me, t0); }

TEST(InstanceReplacement, LoneCopyWithTheLockStartsWithoutReplacing) {
    auto policy = fresh();
    EXPECT_EQ(policy.next({}, std::nullopt, true, t0), Decision::start(false));
}

TEST(InstanceReplacement, OwnPidIsNeverAnotherCopy) {
    auto policy = fresh();
    // The second entry has this copy's pid but a later start. It is ignored too, so the pid alone
    // decides what counts as this copy; otherwise it would look newer and make this one quit.
    EXPECT_EQ(policy.next({me, RunningInstance{500, at(5)}}, std::nullopt, true, t0), Decision::start(false));
}

TEST(InstanceReplacement, NewerCopyMakesThisOneQuitAtOnce) {
    struct Case {
        RunningInstance other;
        bool quits;
    };
    // Age is compared by start time first and by pid when the times are equal. Both copies thus
    // reach the same verdict about each other, and exactly one of two gives way.
    const Case cases[] = {
        {{600, at(0)}, true},          // started later
        {{501, me.started}, true},     // same time, larger pid
        {{499, me.started}, false},    // same time, smaller pid: older
        {{10, at(-2)}, false},         // started earlier
    };
    for (const auto& c : cases) {
        auto policy = fresh();
        auto decision = policy.next({c.other}, std::nullopt, false, t0);
        EXPECT_EQ(decision == Decision::quit(false), c.quits) << c.other.pid;
        if (c.quits) {
            // Giving way to a newer copy happens before anyone has been asked to quit.
            EXPECT_TRUE(policy.firstAsked.empty());
        }
    }
}

// An older copy that ignores everything, polled every 0.1 s: asked at once and every
// 0.5 s, SIGTERM at 3 s, SIGKILL at 6 s, and this copy gives up at 9 s.
TEST(InstanceReplacement, HungOlderCopyEscalatesOnSchedule) {
    auto policy = fresh();
    std::vector<std::pair<double, Action>> performed;
    std::optional<Decision> last;
    // Runs to 10 s, past the expected end at 9 s, so a policy that never gives up leaves last
    // empty and fails below instead of looping forever.
    for (int tick = 0; tick <= 100; ++tick) {
        // Computed from the tick rather than summed, so rounding errors don't build up over the
        // polls.
        double now = tick * 0.1;
        auto decision = policy.next({older}, RunningInstance{older.pid, older.started}, false, at(now));
        if (decision.kind != Decision::Kind::wait) {
            last = decision;
            EXPECT_NEAR(now, 9.0, 1e-9);
            break;
        }
        for (const auto& action : decision.actions) performed.emplace_back(now, action);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, Decision::quit(true));

    std::vector<double> asks;
    std::vector<std::pair<double, Action>> signals;
    for (const auto& [when, action] : performed) {
        EXPECT_EQ(action.pid, older.pid);
        if (action.kind == Action::Kind::askToQuit)
            asks.push_back(when);
        else
            signals.emplace_back(when, action);
    }
    ASSERT_EQ(asks.size(), 6u);  // 0, 0.5, ... 2.5; none once SIGTERM was sent
    for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_NEAR(asks[i], 0.5 * double(i), 1e-9);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_NEAR(signals[0].first, 3.0, 1e-9);
    EXPECT_EQ(signals[0].second, Action::terminate(older.pid));
    EXPECT_NEAR(signals[1].first, 6.0, 1e-9);
    EXPECT_EQ(signals[1].second, Action::forceQuit(older.pid));
}

// The process tests run the escalation at half speed; nothing can make a copy wait longer.
TEST(InstanceReplacement, TestsMayOnlyShortenTheWaits) {
    struct Case {
        const char* text;
        double scale;
    } cases[] = {{"0.5", 0.5}, {"0.25", 0.25}, {"1", 1}, {"4", 1},    {"0", 1},  {"-0.5", 1},
                 {"nan", 1},   {"inf", 1},     {"", 1},  {"0.5s", 1}, {nullptr, 1}};
    // Only a whole number text above 0 and up to 1 is taken. Anything else, an unset variable
    // included, falls back to 1, the full waits.
    for (const auto& c : cases) EXPECT_EQ(InstanceReplacement::timeScaleFrom(c.text), c.scale) << (c.text ? c.text : "unset");
    // The constructor applies the same limit, so a scale of 3 passed directly doesn't lengthen the
    // waits either.
    EXPECT_EQ(InstanceReplacement(me, t0, 3).timeScale, 1);

    InstanceReplacement policy(me, t0, 0.5);
    EXPECT_EQ(policy.next({older}, older, false, t0), Decision::wait({Action::askToQuit(older.pid)}));
    // At half speed asks are due every 0.25 s. Several were missed since the one at 0, yet a late
    // poll brings one ask and not a backlog. The later steps halve likewise: 3, 6 and 9 s become
    // 1.5, 3 and 4.5 s.
    EXPECT_EQ(policy.next({older}, older, false, at(1.4)), Decision::wait({Action::askToQuit(older.pid)}));
    EXPECT_EQ(policy.next({older}, older, false, at(1.5)), Decision::wait({Action::terminate(older.pid)}));
    EXPECT_EQ(policy.next({older}, older, false, at(3)), Decision::wait({Action::forceQuit(older.pid)}));
    EXPECT_EQ(policy.next({older}, older, false, at(4.5)), Decision::quit(true));
    InstanceReplacement alone(me, t0, 0.5);
    // The 12 s limit for a lock that never comes free is scaled too: 12 * 0.5 = 6 s.
    EXPECT_EQ(alone.next({}, std::nullopt, false, at(5.9)), Decision::wait({}));
    EXPECT_EQ(alone.next({}, std::nullopt, false, at(6)), Decision::quit(true));
}

TEST(InstanceReplacement, OlderCopyThatQuitsLetsThisOneStartAsReplacement) {
    auto policy = fresh();
    auto first = policy.next({older}, older, false, t0);
    EXPECT_EQ(first, Decision::wait({Action::askToQuit(older.pid)}));
    // Gone from the list, lock still taken for a moment: keep waiting, ask nobody.
    EXPECT_EQ(policy.next({}, std::nullopt, false, at(0.1)), Decision::wait({}));
    // The list is empty by now, but the policy remembers that it waited for an older copy, so the
    // start counts as a replacement.
    EXPECT_EQ(policy.next({}, std::nullopt, true, at(0.2)), Decision::start(true));
}

TEST(InstanceReplacement, HeldLockStillWaitsForListedCopies) {
    auto policy = fresh();
    // Having the lock isn't enough to start: a listed older copy must go first.
    EXPECT_EQ(policy.next({older}, older, true, t0), Decision::wait({Action::askToQuit(older.pid)}));
}

TEST(InstanceReplacement, UnlistedOlderLockHolderIsAskedAndTheCopyGivesUpAt12s) {
    auto policy = fresh();
    const RunningInstance holder{300, at(-100)};
    EXPECT_EQ(policy.next({}, holder, false, t0), Decision::wait({Action::askToQuit(300)}));
    EXPECT_EQ(policy.next({}, holder, false, at(0.3)), Decision::wait({}));
    EXPECT_EQ(policy.next({}, holder, false, at(0.5)), Decision::wait({Action::askToQuit(300)}));
    // An unlisted holder is never signalled; after 12 s this copy gives up.
    auto late = policy.next({}, holder, false, at(11.9));
    EXPECT_EQ(late, Decision::wait({Action::askToQuit(300)}));
    EXPECT_EQ(policy.next({}, holder, false, at(12)), Decision::quit(true));
}

TEST(InstanceReplacement, NewerOrListedHolderIsNotAskedAsHolder) {
    auto policy = fresh();
    const RunningInstance newerHolder{900, at(3)};
    // A newer copy in the list would make this one quit. One known only as the lock's holder does
    // not: this copy waits, and asks it nothing.
    EXPECT_EQ(policy.next({}, newerHolder, false, t0), Decision::wait({}));
    // A holder that is also listed is handled once, as a listed copy.
    auto second = fresh();
    // One ask, not two, though the same copy arrives both in the list and as the holder.
    EXPECT_EQ(second.next({older}, older, false, t0), Decision::wait({Action::askToQuit(older.pid)}));
}

TEST(InstanceReplacement, LockTakenWithNoCopySeenGivesUpAfter12s) {
    auto policy = fresh();
    EXPECT_EQ(policy.next({}, std::nullopt, false, at(11.99)), Decision::wait({}));
    EXPECT_EQ(policy.next({}, std::nullopt, false, at(12)), Decision::quit(true));
}

TEST(InstanceReplacement, ReusedPidWithAnotherStartTimeIsAnotherCopy) {
    auto policy = fresh();
    // The answer isn't needed; the call is there to record that this copy was asked at t0.
    policy.next({older}, std::nullopt, false, t0);
    // Same pid, different start time, and still older than this copy. If asks were remembered by
    // pid alone, the next one would not be due before 0.5 s.
    const RunningInstance reused{older.pid, at(-30)};
    // Asked 0.1 s after the first one was: a new copy is asked at once.
    EXPECT_EQ(policy.next({reused}, std::nullopt, false, at(0.1)), Decision::wait({Action::askToQuit(older.pid)}));
}

}  // namespace
}  // namespace kelvory
