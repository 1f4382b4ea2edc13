/*
 * Simulates the dispatch environment in virtual time, with one TestCore shared by the queues,
 * timers and semaphores. Posted work joins a ready list; scheduled work waits in a map per time
 * base until the virtual clock reaches its deadline. The run and fast-forward methods execute
 * ready work on the calling thread and move the clock from deadline to deadline. A blocking wait
 * does the same in a nested loop, so queues with work still on the stack are recorded and skipped.
 * The core's mutex guards the lists and is released while work runs, because work may post,
 * schedule or wait itself.
 */
#include "platform/dispatch/TestDispatch.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kelvory {

namespace detail {

class VirtualQueue;

struct TestCore {
    struct Ready {
        std::uint64_t seq;
        // Not owning: the queue's destructor takes its entries out of the lists before it goes.
        const VirtualQueue* queue;
        Work work;
    };
    // Ordered by deadline, then by sequence number: two timers due at 100 with numbers 4 and 5
    // keep their scheduling order and do not collide in the map.
    struct Key {
        std::int64_t at;
        std::uint64_t seq;
        auto operator<=>(const Key&) const = default;
    };
    struct Timed {
        const VirtualQueue* queue;
        Work work;
    };

    mutable std::mutex mutex;
    std::condition_variable cv;
    VirtualClock clock;
    std::uint64_t nextSeq = 1;
    std::uint64_t wakeups = 0;  // bumped when other threads post or signal
    std::deque<Ready> ready;
    std::map<Key, Timed> timed[2];  // by TimeBase
    std::vector<const VirtualQueue*> running;  // queues with work in progress, innermost last
    TestDispatch::LeewayPolicy leewayPolicy = TestDispatch::LeewayPolicy::onTime;
    std::chrono::milliseconds externalGrace{0};
    // Recorded at construction, so the thread that creates the core is the one allowed to block in
    // virtual time.
    std::thread::id testThread = std::this_thread::get_id();

    std::uint64_t wakeupCount() {
        std::lock_guard lock(mutex);
        return wakeups;
    }

    // All with the mutex held.
    bool isRunning(const VirtualQueue* q) const {
        return std::find(running.begin(), running.end(), q) != running.end();
    }

    void push(const VirtualQueue* q, Work work) {
        ready.push_back(Ready{nextSeq++, q, std::move(work)});
        ++wakeups;
        cv.notify_all();
    }

    // Moves scheduled work whose deadline has passed to the ready list, earliest first.
    void releaseDue() {
        struct Due {
            // Deadlines on two clocks cannot be compared directly, so lateness decides: with
            // uptime 100 and continuous 500, a continuous deadline of 480 (20 late) goes before an
            // uptime deadline of 90 (10 late).
            Nanoseconds lateness;
            Key key;
            int base;
        };
        std::vector<Due> due;
        for (int b = 0; b < 2; ++b) {
            auto now = clock.read(static_cast<TimeBase>(b)).count();
            for (auto& [key, entry] : timed[b]) {
                // Keys are sorted by deadline, so the first one in the future ends the scan.
                if (key.at > now) break;
                due.push_back(Due{Nanoseconds(now - key.at), key, b});
            }
        }
        // Earliest deadline first (the most overdue); ties by scheduling order.
        std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
            if (a.lateness != b.lateness) return a.lateness > b.lateness;
            return a.key.seq < b.key.seq;
        });
        for (auto& d : due) {
            auto node = timed[d.base].extract(d.key);
            // Goes to the back of the ready list, behind work that was posted earlier.
            push(node.mapped().queue, std::move(node.mapped().work));
        }
    }

    // How far ahead the next scheduled work lies (zero or less when it is due).
    std::optional<Nanoseconds> nextDue() const {
        std::optional<Nanoseconds> best;
        for (int b = 0; b < 2; ++b) {
            if (timed[b].empty()) continue;
            // Compares distances, since each map counts on its own clock: uptime 100 with a
            // deadline of 130 gives 30, continuous 500 with 510 gives 10, and 10 wins.
            auto offset = Nanoseconds(timed[b].begin()->first.at) - clock.read(static_cast<TimeBase>(b));
            if (!best || offset < *best) best = offset;
        }
        return best;
    }

    std::size_t pending() const { return ready.size() + timed[0].size() + timed[1].size(); }
};

namespace {

// Runs the first ready piece of work whose queue is not busy further up the stack.
bool runOne(TestCore& core);

}  // namespace

class VirtualQueue final : public DispatchQueue {
public:
    VirtualQueue(std::shared_ptr<TestCore> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}

    ~VirtualQueue() override {
        // Work for a queue that is gone never runs; release it outside the lock.
        std::vector<Work> dropped;
        {
            std::lock_guard lock(core_->mutex);
            for (auto it = core_->ready.begin(); it != core_->ready.end();) {
                if (it->queue == this) {
                    dropped.push_back(std::move(it->work));
                    it = core_->ready.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& map : core_->timed) {
                for (auto it = map.begin(); it != map.end();) {
                    if (it->second.queue == this) {
                        dropped.push_back(std::move(it->second.work));
                        it = map.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
    }

    const std::string& label() const override { return label_; }
    const Clock& clock() const override { return core_->clock; }

    void async(Work work) override {
        std::lock_guard lock(core_->mutex);
        core_->push(this, std::move(work));
    }

    ScheduledWork schedule(Deadline deadline, TimeInterval leeway, Work work) override;

    static void runAs(TestCore& core, const VirtualQueue* q, Work& work) {
        struct Frame {
            TestCore& core;
            // Popping in a destructor keeps the stack of running queues balanced when the work
            // throws.
            ~Frame() {
                std::lock_guard lock(core.mutex);
                core.running.pop_back();
            }
        };
        {
            std::lock_guard lock(core.mutex);
            core.running.push_back(q);
        }
        Frame frame{core};
        CurrentScope scope(const_cast<VirtualQueue*>(q));
        work();
    }

protected:
    // Runs the queue's ready work in order and then the given work, all on the caller's thread.
    // Exceptions pass straight to the caller. Scheduled work that has not been released yet is not
    // waited for.
    void syncWork(Work work) override {
        if (isCurrent()) {
            work();
            return;
        }
        for (;;) {
            Work earlier;
            {
                std::lock_guard lock(core_->mutex);
                // Running but not current means the call is nested inside this queue's own work: A
                // syncs onto B, and B's work syncs back onto A. On real threads neither could
                // proceed.
                if (core_->isRunning(this))
                    throw std::logic_error(fmt::format(
                        "deadlock: sync onto queue {}, whose own work is waiting on this one", label_));
                auto it = std::find_if(core_->ready.begin(), core_->ready.end(),
                                       [&](const TestCore::Ready& r) { return r.queue == this; });
                if (it == core_->ready.end()) break;
                earlier = std::move(it->work);
                core_->ready.erase(it);
            }
            runAs(*core_, this, earlier);  // work queued before the sync runs first
        }
        runAs(*core_, this, work);
    }

private:
    std::shared_ptr<TestCore> core_;
    std::string label_;
};

namespace {

class TimedCancel final : public Cancellable {
public:
    TimedCancel(std::weak_ptr<TestCore> core, int base, TestCore::Key key)
        : core_(std::move(core)), base_(base), key_(key) {}

    void cancel() override {
        // The token does not keep the core alive; once the core is gone there is nothing to
        // cancel.
        auto core = core_.lock();
        if (!core) return;
        Work dropped;  // declared first so it dies after the lock is released
        std::lock_guard lock(core->mutex);
        auto it = core->timed[base_].find(key_);
        // The key is absent once the work has been released or dropped, or after an earlier
        // cancel, so repeated calls end here.
        if (it == core->timed[base_].end()) return;
        dropped = std::move(it->second.work);
        core->timed[base_].erase(it);
    }

private:
    std::weak_ptr<TestCore> core_;
    int base_;
    TestCore::Key key_;
};

bool runOne(TestCore& core) {
    Work work;
    const VirtualQueue* q = nullptr;
    {
        std::lock_guard lock(core.mutex);
        // Done first, so timers that have come due take their place in the list before a piece is
        // chosen.
        core.releaseDue();
        // Skipping busy queues keeps each queue serial during a nested wait: while A's work waits,
        // A's later work stays listed and B's can run.
        auto it = std::find_if(core.ready.begin(), core.ready.end(),
                               [&](const TestCore::Ready& r) { return !core.isRunning(r.queue); });
        if (it == core.ready.end()) return false;
        work = std::move(it->work);
        q = it->queue;
        core.ready.erase(it);
    }
    VirtualQueue::runAs(core, q, work);
    return true;
}

std::size_t runReady(TestCore& core) {
    // Work posted by the work being run is picked up too, so the loop lasts until no runnable
    // piece is left.
    std::size_t count = 0;
    while (runOne(core)) ++count;
    return count;
}

void advanceBy(TestCore& core, Nanoseconds d) {
    // Overdue work gives a zero or negative step, which must not move the clock.
    if (d > Nanoseconds::zero()) core.clock.advance(d);
}

// A blocking wait on the test thread: runs other queues' work and moves time until
// `done` holds or the uptime deadline passes.
bool block(TestCore& core, const std::function<bool()>& done, std::optional<Nanoseconds> deadline) {
    if (std::this_thread::get_id() != core.testThread)
        throw std::logic_error("virtual-time waits must run on the test thread");
    for (;;) {
        // done() may have an effect: for a semaphore it takes one count, so a true result has to
        // be returned, not tested again.
        if (done()) return true;
        // Read before running, so work posted between the run and the wait still wakes it.
        const auto seen = core.wakeupCount();
        if (runOne(core)) continue;
        std::unique_lock lock(core.mutex);
        auto now = core.clock.uptime();
        if (deadline && now >= *deadline) {
            // The condition runs without the core's mutex, here as at the top of the loop, and
            // gets one last try at the deadline.
            lock.unlock();
            return done();
        }
        auto next = core.nextDue();
        // Jumps to the next timer if it falls within the deadline: at uptime 100 with a deadline
        // of 150, a timer 30 ahead moves time to 130, while one 80 ahead is left alone. The next
        // pass releases and runs it.
        if (next && (!deadline || now + *next <= *deadline)) {
            advanceBy(core, *next);
            continue;
        }
        // The one real-time wait in this loop: it lets other threads post or signal before virtual
        // time jumps to the deadline or the wait is declared endless.
        if (core.externalGrace.count() > 0) {
            if (core.cv.wait_for(lock, core.externalGrace, [&] { return core.wakeups != seen; }))
                continue;
        }
        if (!deadline)
            throw std::logic_error("a wait can never end: nothing is left to run or scheduled");
        // The loop then goes round again, so work due exactly at the deadline still runs before
        // the wait gives up.
        advanceBy(core, *deadline - now);
        core.releaseDue();
    }
}

class TestSemaphore final : public Semaphore {
public:
    TestSemaphore(std::shared_ptr<TestCore> core, long initial) : core_(std::move(core)), count_(initial) {}

    void signal() override {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        // The count's lock is already released, so the two mutexes are not nested. Raising the
        // wakeup counter is what ends a real-time wait, whose predicate compares it with an
        // earlier reading.
        std::lock_guard lock(core_->mutex);
        ++core_->wakeups;
        core_->cv.notify_all();
    }

    void wait() override { block(*core_, [&] { return take(); }, std::nullopt); }

    bool waitUntil(Nanoseconds deadline) override {
        return block(*core_, [&] { return take(); }, deadline);
    }

    bool waitFor(TimeInterval timeout) override {
        if (!(timeout > 0)) timeout = 0;
        return waitUntil(core_->clock.uptime() + toNanoseconds(timeout));
    }

private:
    bool take() {
        std::lock_guard lock(mutex_);
        if (count_ <= 0) return false;
        --count_;
        return true;
    }

    std::shared_ptr<TestCore> core_;
    std::mutex mutex_;
    long count_;
};

}  // namespace

ScheduledWork VirtualQueue::schedule(Deadline deadline, TimeInterval leeway, Work work) {
    std::lock_guard lock(core_->mutex);
    auto at = deadline.at;
    // Under the latest policy a deadline of 1.0 s with 0.1 s of leeway is filed at 1.1 s;
    // otherwise the leeway has no effect.
    if (core_->leewayPolicy == TestDispatch::LeewayPolicy::latest && leeway > 0) at += toNanoseconds(leeway);
    TestCore::Key key{at.count(), core_->nextSeq++};
    // The time base's numeric value picks the map, matching the casts in releaseDue and nextDue.
    int base = static_cast<int>(deadline.base);
    core_->timed[base].emplace(key, TestCore::Timed{this, std::move(work)});
    // A new timer counts as a wakeup, so a thread in a real-time wait looks at the schedule again.
    ++core_->wakeups;
    core_->cv.notify_all();
    return ScheduledWork(std::make_shared<TimedCancel>(core_, base, key));
}

}  // namespace detail

using detail::TestCore;

TestDispatch::TestDispatch() : core_(std::make_shared<TestCore>()) {
    main_ = std::make_shared<detail::VirtualQueue>(core_, "com.apple.main-thread");
}

TestDispatch::~TestDispatch() {
    // Drop everything still pending (outside the lock: dropping may release queues).
    for (;;) {
        // Destroyed at the end of each pass, after the unlock. Destroying closures may post new
        // work, so passes repeat until one finds nothing.
        std::vector<Work> dropped;
        {
            std::lock_guard lock(core_->mutex);
            for (auto& r : core_->ready) dropped.push_back(std::move(r.work));
            core_->ready.clear();
            for (auto& map : core_->timed) {
                for (auto& [key, t] : map) dropped.push_back(std::move(t.work));
                map.clear();
            }
        }
        if (dropped.empty()) break;
    }
}

const Clock& TestDispatch::clock() const { return core_->clock; }
VirtualClock& TestDispatch::virtualClock() { return core_->clock; }
DispatchQueuePtr TestDispatch::mainQueue() { return main_; }

DispatchQueuePtr TestDispatch::makeSerialQueue(std::string label) {
    return std::make_shared<detail::VirtualQueue>(core_, std::move(label));
}

std::shared_ptr<Semaphore> TestDispatch::makeSemaphore(long initial) {
    return std::make_shared<detail::TestSemaphore>(core_, initial);
}

void TestDispatch::blockFor(TimeInterval duration) {
    if (!(duration > 0)) duration = 0;
    // A condition that never holds makes block() run to the deadline; other queues' work proceeds
    // meanwhile, as it would beside a sleeping thread.
    detail::block(*core_, [] { return false; }, core_->clock.uptime() + toNanoseconds(duration));
}

std::size_t TestDispatch::runUntilIdle() { return detail::runReady(*core_); }

void TestDispatch::fastForwardBy(TimeInterval duration) {
    if (!(duration > 0)) duration = 0;
    auto target = core_->clock.uptime() + toNanoseconds(duration);
    for (;;) {
        detail::runReady(*core_);
        std::lock_guard lock(core_->mutex);
        auto next = core_->nextDue();
        // Moving one timer at a time lets work see the clock at its own deadline: from 0 to 10
        // with timers at 3 and 7, time stops at 3, at 7 and finally at 10.
        if (!next || core_->clock.uptime() + *next > target) break;
        detail::advanceBy(*core_, *next);
        core_->releaseDue();
    }
    {
        std::lock_guard lock(core_->mutex);
        // Covers the stretch after the last timer. Work that blocked may have moved the clock past
        // the target already; the step is then negative and ignored.
        detail::advanceBy(*core_, target - core_->clock.uptime());
        core_->releaseDue();
    }
    detail::runReady(*core_);
}

bool TestDispatch::fastForwardUntil(const std::function<bool()>& done, TimeInterval limit) {
    auto target = core_->clock.uptime() + toNanoseconds(limit);
    for (;;) {
        detail::runReady(*core_);
        if (done()) return true;
        std::lock_guard lock(core_->mutex);
        auto next = core_->nextDue();
        // On failure the clock stays at the last deadline reached and is not moved on to the
        // target.
        if (!next || core_->clock.uptime() + *next > target) return false;
        detail::advanceBy(*core_, *next);
        core_->releaseDue();
    }
}

bool TestDispatch::fastForwardUntilIdle(TimeInterval limit) {
    // A timer beyond the limit, or work that keeps rescheduling itself, makes this return false.
    return fastForwardUntil([&] { return pendingCount() == 0; }, limit);
}

void TestDispatch::sleepFor(TimeInterval duration) {
    core_->clock.sleepFor(duration);
    // Work made due by the clock's jump runs only now, after the whole jump, not timer by timer as
    // in fastForwardBy.
    runUntilIdle();
}

void TestDispatch::setWall(WallTime wall) { core_->clock.setWall(wall); }

bool TestDispatch::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    // Measured in real time, for work that other threads post. The loop itself does not advance
    // the virtual clock, so timers still in the future stay pending.
    auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        // Read before running, so work posted between the run and the wait still wakes it.
        const auto seen = core_->wakeupCount();
        detail::runReady(*core_);
        if (done()) return true;
        std::unique_lock lock(core_->mutex);
        // A timeout here means no post or signal arrived since the reading, so the ready work gets
        // one last run and the condition one last check.
        if (!core_->cv.wait_until(lock, deadline, [&] { return core_->wakeups != seen; })) {
            lock.unlock();
            detail::runReady(*core_);
            return done();
        }
    }
}

void TestDispatch::setExternalWaitGrace(std::chrono::milliseconds grace) {
    std::lock_guard lock(core_->mutex);
    // Zero or less turns the real-time wait in block() off.
    core_->externalGrace = grace;
}

void TestDispatch::setLeewayPolicy(LeewayPolicy policy) {
    std::lock_guard lock(core_->mutex);
    core_->leewayPolicy = policy;
}

std::size_t TestDispatch::pendingCount() const {
    std::lock_guard lock(core_->mutex);
    // A piece taken off the list to run no longer counts, so work that asks sees only what is left
    // behind it.
    return core_->pending();
}

}  // namespace kelvory
