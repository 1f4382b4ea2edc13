/*
 * Checks that queues, timers and semaphores tied to a TestDispatch run their work on the test's
 * own thread in virtual time. A test first queues work or arms timers, then drives env:
 * fastForwardBy moves the clock and runs what falls due, while runUntilIdle runs what is ready and
 * moves time where work blocks. Work notes its name and uptime in the fixture's events, which the
 * test compares with the expected list. A wait that nothing can end, or an exception in work,
 * comes out of the driving call.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/dispatch/TimerSource.hpp"

namespace kelvory {
namespace {

struct Event {
    std::string what;
    double at;  // seconds of uptime since the test began
    // Compares times exactly, so tests using it keep to times a double holds exactly, such as 0.5,
    // 0.75 or whole seconds.
    bool operator==(const Event&) const = default;
};

class TestDispatchTest : public ::testing::Test {
protected:
    double elapsed() const { return toSeconds(env.clock().uptime() - start); }
    std::function<void()> record(std::string what) {
        // The time is read when the work runs, not when it is scheduled. The name is copied into
        // the closure because the parameter is gone by then.
        return [this, what] { events.push_back({what, elapsed()}); };
    }

    TestDispatch env;
    // Initialized from env, so it must stay declared after it.
    Nanoseconds start = env.clock().uptime();
    std::vector<Event> events;
};

TEST_F(TestDispatchTest, FastForwardRunsWorkOfEveryQueueInDeadlineOrder) {
    auto a = env.makeSerialQueue("a");
    auto b = env.makeSerialQueue("b");
    auto main = env.mainQueue();
    a->asyncAfter(3, record("a3"));
    b->asyncAfter(1, record("b1"));
    main->asyncAfter(2, record("main2"));
    b->asyncAfter(2, record("b2"));  // same deadline as main2, scheduled later
    // Runs at 0.5 and adds work due at 0.5 + 0.25 = 0.75, which must still come before b1 at 1
    // although b1 was queued long before.
    a->asyncAfter(0.5, [&] {
        events.push_back({"a0.5", elapsed()});
        b->asyncAfter(0.25, record("b0.75"));  // work scheduled by due work joins in order
    });
    main->asyncAfter(10, record("main10"));

    env.fastForwardBy(5);

    std::vector<Event> expected{{"a0.5", 0.5}, {"b0.75", 0.75}, {"b1", 1}, {"main2", 2}, {"b2", 2}, {"a3", 3}};
    EXPECT_EQ(events, expected);
    EXPECT_DOUBLE_EQ(elapsed(), 5);
    // What is left is main10, due at 10 while the clock stands at 5.
    EXPECT_EQ(env.pendingCount(), 1u);
}

TEST_F(TestDispatchTest, RunUntilIdleRunsChainedWorkButNotFutureWork) {
    auto q = env.makeSerialQueue("q");
    q->async([&] {
        events.push_back({"first", elapsed()});
        env.mainQueue()->async(record("second"));
        // A zero delay counts as ready now, but queues behind "second", which was added before it.
        env.mainQueue()->asyncAfter(0, record("zero delay"));
        env.mainQueue()->asyncAfter(1, record("later"));
    });
    // Three items ran: "first", "second" and "zero delay". "later" is due at 1, and an idle run
    // doesn't move the clock to reach it.
    EXPECT_EQ(env.runUntilIdle(), 3u);
    EXPECT_EQ(events, (std::vector<Event>{{"first", 0}, {"second", 0}, {"zero delay", 0}}));
    EXPECT_EQ(env.pendingCount(), 1u);
}

TEST_F(TestDispatchTest, WorkOfADestroyedQueueNeverRuns) {
    auto q = env.makeSerialQueue("q");
    q->async(record("now"));
    q->asyncAfter(1, record("later"));
    // Gives up the test's reference with one item ready and one delayed. Both must go: the pending
    // count below drops to 0 and no event is recorded.
    q.reset();
    env.fastForwardBy(2);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(env.pendingCount(), 0u);
}

// A watchdog as the components use one: kicked by activity, fires after 60 s without.
class Watchdog {
public:
    Watchdog(DispatchQueuePtr queue, std::function<void()> onTimeout)
        : timer_(TimerSource::make(std::move(queue))) {
        // The handler is in place before resume, so the timer is never active without one.
        timer_->setEventHandler(std::move(onTimeout));
        // No interval is given, so this fires once. A later schedule from kick replaces the
        // deadline instead of adding a second one.
        timer_->schedule(60);
        timer_->resume();
    }
    // The handler may refer to locals of the owner, as in the test below, so it must not fire once
    // the watchdog is gone.
    ~Watchdog() { timer_->cancel(); }
    void kick() { timer_->schedule(60); }

private:
    std::shared_ptr<TimerSource> timer_;
};

TEST_F(TestDispatchTest, SixtySecondWatchdogRunsInVirtualTime) {
    auto realStart = std::chrono::steady_clock::now();
    int timeouts = 0;
    Watchdog dog(env.mainQueue(), [&] { ++timeouts; });
    env.fastForwardBy(59.999);
    EXPECT_EQ(timeouts, 0);
    // The clock is at 59.999, so the deadline moves from 60 to 119.999. The next step ends at
    // 119.998, just short of it, and the last 0.001 reaches it.
    dog.kick();
    env.fastForwardBy(59.999);
    EXPECT_EQ(timeouts, 0);
    env.fastForwardBy(0.001);
    EXPECT_EQ(timeouts, 1);
    env.fastForwardBy(600);
    EXPECT_EQ(timeouts, 1);  // one-shot
    // Nearly 720 virtual seconds have passed; real sleeping anywhere would break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(1));
}

TEST_F(TestDispatchTest, CancelledTimerNeverFiresEvenWhenAlreadyDue) {
    auto q = env.makeSerialQueue("q");
    auto first = TimerSource::make(q);
    auto second = TimerSource::make(q);
    int secondFires = 0;
    bool cancelHandlerRan = false;
    first->schedule(1);
    second->schedule(1);  // due at the same moment, after the first
    // Both timers are due at 1 on the same serial queue, so the first handler runs while the
    // second is due but not yet delivered. Cancelling must still hold that one back.
    first->setEventHandler([&] { second->cancel(); });
    second->setEventHandler([&] { ++secondFires; });
    second->setCancelHandler([&] { cancelHandlerRan = true; });
    first->resume();
    second->resume();

    auto before = TimerSource::make(q);
    int beforeFires = 0;
    before->schedule(0.5);
    before->setEventHandler([&] { ++beforeFires; });
    before->resume();
    before->cancel();  // cancel before fire

    env.fastForwardBy(10);
    EXPECT_EQ(secondFires, 0);
    EXPECT_EQ(beforeFires, 0);
    // Cancelling suppresses the event handler but still delivers the cancel handler.
    EXPECT_TRUE(cancelHandlerRan);
    EXPECT_TRUE(second->isCancelled());
}

TEST_F(TestDispatchTest, RepeatingTimerKeepsItsPhaseWithinTolerance) {
    struct Case {
        TestDispatch::LeewayPolicy policy;
        std::vector<double> expected;
    };
    // With a leeway of 0.2, onTime fires at the exact deadlines and latest at their far end. The
    // delay must not add up: the second late fire is at 4.2, not 4.4. The fifth would be at 10.2,
    // past the 10 seconds run, so that case expects four.
    for (auto c : {Case{TestDispatch::LeewayPolicy::onTime, {2, 4, 6, 8, 10}},
                   Case{TestDispatch::LeewayPolicy::latest, {2.2, 4.2, 6.2, 8.2}}}) {
        TestDispatch local;
        local.setLeewayPolicy(c.policy);
        auto begin = local.clock().uptime();
        std::vector<double> fires;
        auto timer = TimerSource::repeating(local.mainQueue(), 2.0, 0.2,
                                            [&] { fires.push_back(toSeconds(local.clock().uptime() - begin)); });
        local.fastForwardBy(10);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(fires.size(), c.expected.size());
        for (std::size_t i = 0; i < fires.size(); ++i) EXPECT_NEAR(fires[i], c.expected[i], 1e-9);
        timer->cancel();
    }
}

TEST_F(TestDispatchTest, SuspendedTimerMergesMissedFiresIntoOneCall) {
    auto timer = TimerSource::make(env.mainQueue());
    std::vector<std::uintptr_t> data;
    timer->schedule(1, 1);
    // Refers to the local timer by reference; a copy of the shared pointer would make the timer's
    // handler keep the timer alive.
    timer->setEventHandler([&] { data.push_back(timer->data()); });
    timer->resume();
    env.fastForwardBy(2);
    // Suspended at 2, the timer misses its fires at 3, 4 and 5. After resume they arrive as one
    // call whose data is 3, with no need to move the clock.
    timer->suspend();
    env.fastForwardBy(3);
    EXPECT_EQ(data, (std::vector<std::uintptr_t>{1, 1}));
    timer->resume();
    env.runUntilIdle();
    EXPECT_EQ(data, (std::vector<std::uintptr_t>{1, 1, 3}));
    env.fastForwardBy(1);
    // The fire at 6 reports 1 again: the count starts afresh after each delivery.
    EXPECT_EQ(data.back(), 1u);
    timer->cancel();
}

TEST_F(TestDispatchTest, ReschedulingMovesTheFireDate) {
    auto timer = TimerSource::make(env.mainQueue());
    timer->setEventHandler(record("fire"));
    timer->schedule(5);
    timer->resume();
    env.fastForwardBy(3);
    timer->schedule(1);  // now due at 4, not 5
    // Ends at 8, past the old deadline of 5 too, so a leftover first schedule would show up as a
    // second event.
    env.fastForwardBy(5);
    EXPECT_EQ(events, (std::vector<Event>{{"fire", 4}}));
}

TEST_F(TestDispatchTest, MachineSleepMovesContinuousDeadlinesOnly) {
    env.mainQueue()->asyncAfter(10, record("uptime"), TimeBase::uptime);
    env.mainQueue()->asyncAfter(10, record("continuous"), TimeBase::continuous);
    auto wallBefore = env.clock().now();
    env.sleepFor(30);
    // Recorded at 0 because elapsed measures uptime, which stands still during sleep. The
    // continuous deadline of 10 passed within the 30 seconds, while the uptime one still has its
    // full 10 to go.
    EXPECT_EQ(events, (std::vector<Event>{{"continuous", 0}}));
    EXPECT_EQ(env.clock().now() - wallBefore, std::chrono::seconds(30));
    env.fastForwardBy(10);
    EXPECT_EQ(events.back(), (Event{"uptime", 10}));
}

TEST_F(TestDispatchTest, SetWallJumpsOnlyTheCalendar) {
    auto up = env.clock().uptime();
    env.setWall(WallTime{std::chrono::seconds(42)});
    EXPECT_EQ(env.clock().now(), WallTime{std::chrono::seconds(42)});
    EXPECT_EQ(env.clock().uptime(), up);
}

TEST_F(TestDispatchTest, SemaphoreWaitRunsOtherQueuesAndMovesTime) {
    auto worker = env.makeSerialQueue("worker");
    auto semaphore = env.makeSemaphore();
    bool got = false, timedOut = true;
    double gotAt = -1;
    env.mainQueue()->async([&] {
        worker->asyncAfter(5, [&] { semaphore->signal(); });
        // Blocks inside main queue work, so the wait itself has to run the worker and move the
        // clock to 5. The unused 3 seconds are not spent: the next wait starts at 5 and times out
        // at 7.
        got = semaphore->waitFor(8);
        gotAt = elapsed();
        timedOut = !semaphore->waitFor(2);  // nobody signals again
    });
    env.runUntilIdle();
    EXPECT_TRUE(got);
    EXPECT_DOUBLE_EQ(gotAt, 5);
    EXPECT_TRUE(timedOut);
    EXPECT_DOUBLE_EQ(elapsed(), 7);
}

TEST_F(TestDispatchTest, WaitingQueueDoesNotRunItsOwnWorkMeanwhile) {
    auto semaphore = env.makeSemaphore();
    auto worker = env.makeSerialQueue("worker");
    env.mainQueue()->async([&] {
        // Ready at once, yet it must wait until the current main queue item returns, since a
        // serial queue doesn't start one item inside another. It therefore runs last, at time 1.
        env.mainQueue()->async(record("main later"));
        worker->asyncAfter(1, [&] {
            events.push_back({"worker", elapsed()});
            semaphore->signal();
        });
        semaphore->wait();
        events.push_back({"main resumed", elapsed()});
    });
    env.runUntilIdle();
    EXPECT_EQ(events, (std::vector<Event>{{"worker", 1}, {"main resumed", 1}, {"main later", 1}}));
}

TEST_F(TestDispatchTest, WaitThatCanNeverEndThrows) {
    auto semaphore = env.makeSemaphore();
    // No pending work could signal, so moving time on would not help and the wait is reported as
    // an error instead of hanging the test.
    env.mainQueue()->async([&] { semaphore->wait(); });
    EXPECT_THROW(env.runUntilIdle(), std::logic_error);
}

TEST_F(TestDispatchTest, BlockForLetsOtherQueuesRun) {
    auto worker = env.makeSerialQueue("worker");
    worker->asyncAfter(0.5, record("worker"));
    env.mainQueue()->async([&] {
        // Passes through 0.5, where the worker's item runs, before it returns at 1.
        env.blockFor(1);
        events.push_back({"slept", elapsed()});
    });
    env.runUntilIdle();
    EXPECT_EQ(events, (std::vector<Event>{{"worker", 0.5}, {"slept", 1}}));
}

TEST_F(TestDispatchTest, SyncRunsEarlierWorkFirstAndReturnsTheResult) {
    auto q = env.makeSerialQueue("q");
    q->async(record("earlier"));
    int result = 0;
    env.mainQueue()->async([&] {
        // The block joins q behind "earlier", so that runs first. Afterwards the main queue must
        // be current again.
        result = q->sync([&] {
            EXPECT_TRUE(q->isCurrent());
            return 42;
        });
        EXPECT_TRUE(env.mainQueue()->isCurrent());
        events.push_back({"after sync", elapsed()});
    });
    env.runUntilIdle();
    EXPECT_EQ(result, 42);
    EXPECT_EQ(events, (std::vector<Event>{{"earlier", 0}, {"after sync", 0}}));
}

TEST_F(TestDispatchTest, SyncOntoTheCurrentQueueRunsInlineAndCrossSyncIsADeadlock) {
    auto q = env.makeSerialQueue("q");
    bool inline_ = false;
    q->async([&] { q->sync([&] { inline_ = q->isCurrent(); }); });
    env.runUntilIdle();
    EXPECT_TRUE(inline_);

    // The main queue waits for q, whose block waits for the main queue. Neither can go on, so the
    // run throws.
    env.mainQueue()->async([&] { q->sync([&] { env.mainQueue()->sync([] {}); }); });
    EXPECT_THROW(env.runUntilIdle(), std::logic_error);
}

TEST_F(TestDispatchTest, WorkFromOtherThreadsRunsOnTheTestThread) {
    auto q = env.makeSerialQueue("q");
    std::thread::id ranOn;
    std::thread poster([&] { q->async([&] { ranOn = std::this_thread::get_id(); }); });
    // The post may come at any moment after the thread starts, so this runs until the work has
    // left its mark. A default thread id stands for no thread.
    EXPECT_TRUE(env.runUntil([&] { return ranOn != std::thread::id(); }));
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(TestDispatchTest, ExceptionsFromWorkReachTheTest) {
    env.mainQueue()->async([] { throw std::runtime_error("boom"); });
    env.mainQueue()->async(record("next"));
    EXPECT_THROW(env.runUntilIdle(), std::runtime_error);
    // The exception ended the first run but not the dispatch: "next" is still queued and runs now.
    env.runUntilIdle();
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace kelvory
