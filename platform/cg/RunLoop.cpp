#include "platform/cg/RunLoop.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace kelvory {

namespace {

constexpr std::size_t kHeldLimit = 4096;  // work for a loop that never runs is not kept forever

struct Registry {
    std::mutex mutex;
    std::map<const DispatchQueue*, std::shared_ptr<RunLoop>> loops;
};

Registry& registry() {
    static auto* shared = new Registry;  // outlives every thread that may still ask
    return *shared;
}

}  // namespace

double absoluteTimeNow(const Clock& clock) {
    constexpr double since1970 = 978307200.0;  // 2001-01-01 in Unix time
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count() - since1970;
}

// ---- sources

void RunLoopSource::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
    loop_.reset();
}

bool RunLoopSource::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

std::shared_ptr<RunLoop> RunLoopSource::loop() const {
    std::lock_guard lock(mutex_);
    return valid_ ? loop_.lock() : nullptr;
}

// ---- loops

RunLoop::RunLoop(DispatchQueuePtr queue, bool alwaysRuns)
    : queue_(std::move(queue)), state_(alwaysRuns ? State::running : State::waiting), alwaysRuns_(alwaysRuns) {}

std::shared_ptr<RunLoop> RunLoop::current() {
    auto* queue = DispatchQueue::current();
    if (!queue) return nullptr;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& loop = r.loops[queue];
    if (!loop) loop = std::make_shared<RunLoop>(queue->shared_from_this());
    return loop;
}

std::shared_ptr<RunLoop> RunLoop::main(DispatchEnvironment& environment) {
    auto queue = environment.mainQueue();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& loop = r.loops[queue.get()];
    if (!loop || !loop->alwaysRuns_) loop = std::make_shared<RunLoop>(queue, true);
    return loop;
}

void RunLoop::detachThread(DispatchEnvironment& environment, std::string name, std::function<void()> body) {
    auto queue = environment.makeSerialQueue(std::move(name));
    queue->async([queue, body = std::move(body)] { body(); });
}

void RunLoop::addSource(const std::shared_ptr<RunLoopSource>& source) {
    if (!source) return;
    std::lock_guard lock(source->mutex_);
    if (source->valid_) source->loop_ = weak_from_this();
}

void RunLoop::removeSource(const std::shared_ptr<RunLoopSource>& source) {
    if (!source) return;
    std::lock_guard lock(source->mutex_);
    if (source->loop_.lock().get() == this) source->loop_.reset();
}

void RunLoop::addTimer(const std::shared_ptr<RunLoopTimer>& timer) {
    if (!timer) return;
    {
        std::lock_guard lock(timer->mutex_);
        if (!timer->valid_) return;
        timer->loop_ = weak_from_this();
    }
    timer->schedule();
}

void RunLoop::run(std::function<void()> afterwards) {
    std::deque<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::stopped) {
            // Stopped before it ran: it returns at once instead of running for ever.
            if (afterwards) queue_->async(std::move(afterwards));
            return;
        }
        if (state_ == State::waiting) state_ = State::running;
        afterwards_ = std::move(afterwards);
        held.swap(held_);
    }
    for (auto& work : held) perform(std::move(work));
}

void RunLoop::stop() {
    std::function<void()> afterwards;
    {
        std::lock_guard lock(mutex_);
        if (alwaysRuns_ || state_ == State::stopped) return;
        state_ = State::stopped;
        held_.clear();
        afterwards = std::move(afterwards_);
    }
    queue_->async([self = shared_from_this(), afterwards = std::move(afterwards)] {
        if (afterwards) afterwards();
        self->forget();
    });
}

bool RunLoop::isRunning() const {
    std::lock_guard lock(mutex_);
    return state_ == State::running;
}

void RunLoop::perform(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (state_ == State::stopped) return;
    if (state_ == State::waiting) {
        if (held_.size() >= kHeldLimit) held_.pop_front();
        held_.push_back(std::move(work));
        return;
    }
    queue_->async([self = shared_from_this(), work = std::move(work)] {
        if (self->isRunning()) work();
    });
}

void RunLoop::forget() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto at = r.loops.find(queue_.get());
    if (at != r.loops.end() && at->second.get() == this) r.loops.erase(at);
}

// ---- timers

RunLoopTimer::RunLoopTimer(double fireDate, double interval, std::function<void(RunLoopTimer&)> callout)
    : fireDate_(fireDate), interval_(interval), callout_(std::move(callout)) {}

RunLoopTimer::~RunLoopTimer() { pending_.cancel(); }

void RunLoopTimer::setNextFireDate(double fireDate) {
    {
        std::lock_guard lock(mutex_);
        fireDate_ = fireDate;
    }
    schedule();
}

double RunLoopTimer::nextFireDate() const {
    std::lock_guard lock(mutex_);
    return fireDate_;
}

void RunLoopTimer::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
    ++generation_;
    pending_.cancel();
    loop_.reset();
}

bool RunLoopTimer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void RunLoopTimer::schedule() {
    std::lock_guard lock(mutex_);
    auto loop = loop_.lock();
    if (!loop || !valid_) return;
    const auto generation = ++generation_;
    pending_.cancel();
    const double delay = std::max(0.0, fireDate_ - absoluteTimeNow(loop->clock()));
    std::weak_ptr<RunLoopTimer> weak = weak_from_this();
    pending_ = loop->queue()->asyncAfter(delay, [weak, generation] {
        if (auto timer = weak.lock()) timer->fire(generation);
    });
}

void RunLoopTimer::fire(std::uint64_t generation) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || generation != generation_) return;
        loop = loop_.lock();
    }
    if (!loop) return;
    if (!loop->isRunning()) {
        // Due before its loop runs: it fires once the loop does.
        std::weak_ptr<RunLoopTimer> weak = weak_from_this();
        loop->perform([weak, generation] {
            if (auto timer = weak.lock()) timer->fire(generation);
        });
        return;
    }
    callout_(*this);
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || generation != generation_) return;  // the callout moved or ended it
        if (!(interval_ > 0)) {
            valid_ = false;
            return;
        }
        // The next fire on the timer's own phase after now.
        const double now = absoluteTimeNow(loop->clock());
        if (fireDate_ <= now) fireDate_ += (std::floor((now - fireDate_) / interval_) + 1) * interval_;
    }
    schedule();
}

}  // namespace kelvory
