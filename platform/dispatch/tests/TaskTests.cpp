/*
 * Checks how Task coroutines start, suspend, resume, fail, get cancelled and are freed. Most tests
 * spawn a task on a queue of TestDispatch, where sleeps pass in virtual time, and then drive that
 * queue; results come back through run, a TaskResult or pointers to the test's locals. Tracked
 * objects inside coroutine bodies show whether frames still exist. One test repeats the basics on
 * a real MainLoop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/dispatch/TestDispatch.hpp"

namespace kelvory {
namespace {

// Counts live instances, to see coroutine frames being freed.
struct Tracked {
    static inline int alive = 0;
    Tracked() { ++alive; }
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
};

class TaskTest : public ::testing::Test {
protected:
    // The counter is static and would otherwise carry over from one test to the next.
    void SetUp() override { Tracked::alive = 0; }
    double elapsed() const { return toSeconds(env->clock().uptime() - start); }

    // Held by pointer so that a test can destroy the environment while tasks are still asleep. It
    // must stay declared before start, which reads its clock.
    std::unique_ptr<TestDispatch> env = std::make_unique<TestDispatch>();
    Nanoseconds start = env->clock().uptime();
};

Task<int> answerAfter(TimeInterval delay, int value) {
    co_await sleep(delay);
    co_return value;
}

// The second task starts only after the first has finished, so the sleeps add up: 1 + 2 = 3
// seconds, and 20 + 22 = 42.
Task<int> sumOfTwo() {
    int a = co_await answerAfter(1, 20);
    int b = co_await answerAfter(2, 22);
    co_return a + b;
}

TEST_F(TaskTest, AwaitsOtherTasksAndSleepsInVirtualTime) {
    EXPECT_EQ(env->run(sumOfTwo()), 42);
    EXPECT_DOUBLE_EQ(elapsed(), 3);
}

Task<void> throwsAfter(TimeInterval delay) {
    co_await sleep(delay);
    throw std::runtime_error("failed");
}

Task<std::string> catches() {
    try {
        co_await throwsAfter(1);
    } catch (const std::runtime_error& e) {
        // The text is copied into the result string here, before the exception object goes away.
        co_return e.what();
    }
    co_return "no error";
}

TEST_F(TaskTest, ExceptionsTravelToTheAwaitingTask) {
    EXPECT_EQ(env->run(catches()), "failed");
    // With no task awaiting it, the exception comes out of run instead.
    EXPECT_THROW(env->run(throwsAfter(1)), std::runtime_error);
}

Task<void> sleeper(TimeInterval duration, std::vector<SleepResult>* results, int* resumes) {
    Tracked tracked;
    // Cancelling doesn't unwind the body: the sleep returns cancelled and the code goes on, so a
    // task that should stop has to look at the result.
    results->push_back(co_await sleep(duration, TimeBase::continuous));
    ++*resumes;
    results->push_back(co_await sleep(duration));  // cancelled tasks' sleeps end at once
    ++*resumes;
}

TEST_F(TaskTest, CancelledSleepEndsAtOnceAndNeverResumesLater) {
    std::vector<SleepResult> results;
    int resumes = 0;
    auto handle = spawn(env->mainQueue(), sleeper(10, &results, &resumes));
    env->fastForwardBy(3);
    EXPECT_EQ(resumes, 0);
    handle.cancel();
    env->runUntilIdle();
    EXPECT_EQ(results, (std::vector<SleepResult>{SleepResult::cancelled, SleepResult::cancelled}));
    EXPECT_EQ(resumes, 2);
    // Still the 3 seconds advanced before the cancel; neither the 10-second sleep nor the second
    // one ran its course.
    EXPECT_DOUBLE_EQ(elapsed(), 3);
    EXPECT_TRUE(handle.isDone());
    EXPECT_EQ(env->pendingCount(), 0u);  // the sleep's timer was called off
    env->fastForwardBy(60);
    EXPECT_EQ(resumes, 2);
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(TaskTest, CancelBeforeStartAndFromAnotherThread) {
    std::vector<SleepResult> results;
    int resumes = 0;
    auto early = spawn(env->mainQueue(), sleeper(5, &results, &resumes));
    // The body hasn't begun yet, and it still runs: both sleeps return at once, which brings
    // resumes to 2.
    early.cancel();
    env->runUntilIdle();
    EXPECT_EQ(resumes, 2);

    results.clear();
    auto handle = spawn(env->mainQueue(), sleeper(5, &results, &resumes));
    env->runUntilIdle();
    // Joined at once, so the cancel has been made before the queue runs again, though it came from
    // a thread that isn't the queue's.
    std::thread([&] { handle.cancel(); }).join();
    env->runUntilIdle();
    EXPECT_EQ(results, (std::vector<SleepResult>{SleepResult::cancelled, SleepResult::cancelled}));
    EXPECT_DOUBLE_EQ(elapsed(), 0);
}

Task<bool> hopsAndComesBack(DispatchQueuePtr own, DispatchQueuePtr other) {
    bool startedOnOwn = own->isCurrent();
    auto onOther = [other] { return other->isCurrent(); };  // named: see the note in Task.hpp
    bool ranOnOther = co_await runOn(other, onOther);
    bool backOnOwn = own->isCurrent();
    co_await sleep(1);
    // Checked again after the sleep, as a timer is a second way of being resumed besides the
    // return from runOn.
    co_return startedOnOwn && ranOnOther && backOnOwn && own->isCurrent();
}

TEST_F(TaskTest, ResumesOnTheQueueItStartedOn) {
    auto own = env->makeSerialQueue("own");
    auto other = env->makeSerialQueue("other");
    auto box = std::make_shared<TaskResult<bool>>();
    auto handle = spawn(own, hopsAndComesBack(own, other), box);
    // The task sleeps for a second, so the virtual clock has to move before it can finish.
    env->fastForwardUntil([&] { return handle.isDone(); });
    EXPECT_TRUE(box->take());
}

Task<int> waitsForContinuation(std::function<void(Continuation<int>)> start) {
    Tracked tracked;
    // The frame, and tracked with it, stays suspended here until someone resumes the continuation
    // or nothing holds it any more.
    co_return co_await suspendUntil<int>(std::move(start));
}

TEST_F(TaskTest, ContinuationResumedFromAnotherThreadContinuesOnTheQueue) {
    std::thread worker;
    auto box = std::make_shared<TaskResult<int>>();
    auto handle = spawn(env->mainQueue(), waitsForContinuation([&](Continuation<int> c) {
                            worker = std::thread([c] {
                                c.resume(7);
                                c.resume(8);  // only the first counts
                            });
                        }),
                        box);
    // The resume comes from a real thread at an unknown moment, so the queue has to be run until
    // it arrives.
    EXPECT_TRUE(env->runUntil([&] { return handle.isDone(); }));
    worker.join();
    EXPECT_EQ(box->take(), 7);
}

TEST_F(TaskTest, FramesAreFreedWhenNothingCanResumeThem) {
    {
        auto never = waitsForContinuation([](Continuation<int>) {});
        // Never started: destroying the task frees its frame.
    }
    EXPECT_EQ(Tracked::alive, 0);

    // The lambda lets go of its continuation on return. Nothing can resume the task then, so its
    // frame has to be freed although it never finished.
    spawn(env->mainQueue(), waitsForContinuation([](Continuation<int>) {}));  // continuation dropped
    env->runUntilIdle();
    EXPECT_EQ(Tracked::alive, 0);

    std::vector<SleepResult> results;
    int resumes = 0;
    spawn(env->mainQueue(), sleeper(100, &results, &resumes));
    env->runUntilIdle();
    EXPECT_EQ(Tracked::alive, 1);  // asleep, its timer holds it
    env.reset();                   // the environment goes away with the timer
    EXPECT_EQ(Tracked::alive, 0);
    // The frame was destroyed where it slept, without running the rest of the body.
    EXPECT_EQ(resumes, 0);
}

Task<bool> checksCancellation() {
    co_await sleep(1);
    co_return co_await taskIsCancelled();
}

TEST_F(TaskTest, TaskCanAskWhetherItIsCancelled) {
    auto box = std::make_shared<TaskResult<bool>>();
    auto handle = spawn(env->mainQueue(), checksCancellation(), box);
    // Lets the task reach its sleep, so the cancel meets it halfway; the sleep then ends at once
    // and the question is answered with true.
    env->runUntilIdle();
    handle.cancel();
    env->runUntilIdle();
    EXPECT_TRUE(box->take());
}

TEST(TaskOnRealLoop, SleepsAndResumesOnTheMainLoop) {
    MainLoop loop;
    auto queue = loop.queue();
    bool onQueue = false;
    // The body captures nothing and takes what it needs as parameters, because these are copied
    // into the coroutine's frame while captures would stay in the closure.
    auto body = [](DispatchQueuePtr q, MainLoop* l, bool* on) -> Task<void> {
        co_await sleep(0.01);
        *on = q->isCurrent();
        l->stop();
    };
    spawn(queue, body(queue, &loop, &onQueue));
    loop.run();
    EXPECT_TRUE(onQueue);
}

}  // namespace
}  // namespace kelvory

namespace kelvory {
namespace {

// Taken by value, so the text lives in the frame and is still there after the sleep.
Task<std::size_t> lengthAfterSleep(std::string text) {
    co_await sleep(1);
    co_return text.size();
}

Task<std::size_t> passesATemporary() {
    // A string of 100 characters is too long to be stored inside the string object, so it owns
    // heap memory, and destroying the temporary twice would free that memory twice.
    co_return co_await lengthAfterSleep(std::string(100, 'x'));
}

TEST_F(TaskTest, TemporaryArgumentsOfAwaitedTasksAreDestroyedOnce) {
    EXPECT_EQ(env->run(passesATemporary()), 100u);
}

}  // namespace
}  // namespace kelvory
