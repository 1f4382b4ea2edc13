#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// Asynchronous flows as coroutines.
//
// A Task<T> is a lazily started coroutine. It runs when awaited by another task or when
// spawned on a queue; every resumption happens on that queue, so the code between two
// suspensions runs as one piece of that queue's work. A spawned task and the tasks it
// awaits share one cancellation flag: cancel() makes a pending or later sleep end at once
// with SleepResult::cancelled (the sleep's timer is called off; it never resumes later).
// A task that can never be resumed any more (its queue is gone, its continuation was
// dropped) is destroyed with everything it holds once the last handle goes away.
//
// g++ 12 destroys a capturing lambda that is written inside a co_await expression twice
// (a compiler bug). Name such a lambda first:
//     auto work = [model] { return model->sample(); };
//     auto value = co_await runOn(queue, work);

template <class T = void>
class Task;

namespace detail {

// One spawned task: its queue, its outermost frame and its cancellation flag.
class TaskRoot : public std::enable_shared_from_this<TaskRoot> {
public:
    explicit TaskRoot(DispatchQueuePtr queue) : queue_(std::move(queue)) {}
    ~TaskRoot();
    TaskRoot(const TaskRoot&) = delete;
    TaskRoot& operator=(const TaskRoot&) = delete;

    const DispatchQueuePtr& queue() const { return queue_; }
    void setFrame(std::coroutine_handle<> frame) { frame_ = frame; }
    std::coroutine_handle<> frame() const { return frame_; }

    // Resumes a frame of this task on the calling thread (the queue's); frees the task
    // once its outermost frame has finished.
    void resume(std::coroutine_handle<> h);
    // Posts resume(h) to the task's queue.
    void resumeLater(std::coroutine_handle<> h);

    void cancel();
    bool isCancelled() const;
    bool isDone() const { return done_.load(); }

    // What cancel() does to the current suspension. False when already cancelled.
    bool setCancelHandler(std::function<void()> handler);
    void clearCancelHandler();

private:
    DispatchQueuePtr queue_;
    std::coroutine_handle<> frame_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> cancelHandler_;
};

struct PromiseBase {
    TaskRoot* root = nullptr;
    std::coroutine_handle<> continuation;
};

template <class P>
concept InTask = std::derived_from<P, PromiseBase>;

struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
        auto next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
};

template <class T>
struct TaskPromise : PromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> result;
    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    template <class U>
        requires std::convertible_to<U&&, T>
    void return_value(U&& value) {
        result.template emplace<1>(std::forward<U>(value));
    }
    void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
    T take() {
        if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
        return std::move(std::get<1>(result));
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    std::exception_ptr error;
    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// The outermost frame of a spawned task; its end is noticed by TaskRoot::resume.
struct RootCoroutine {
    struct promise_type : PromiseBase {
        RootCoroutine get_return_object() noexcept {
            return RootCoroutine{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }  // the body catches everything
    };
    std::coroutine_handle<promise_type> handle;
};

[[noreturn]] void reportUncaughtTaskError(std::exception_ptr error, const DispatchQueue& queue);

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;

    Task() = default;
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        std::coroutine_handle<promise_type> child;
        bool await_ready() const noexcept { return !child || child.done(); }
        template <detail::InTask P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().root = parent.promise().root;
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() { return child.promise().take(); }
    };

    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// Where a spawned task leaves its result (or its exception).
template <class T>
struct TaskResult {
    std::optional<T> value;
    std::exception_ptr error;
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskResult<void> {
    bool finished = false;
    std::exception_ptr error;
    void take() {
        if (error) std::rethrow_exception(error);
    }
};

// A spawned task. Dropping the handle does not cancel the task.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskRoot> root) : root_(std::move(root)) {}
    void cancel() const {
        if (root_) root_->cancel();
    }
    bool isCancelled() const { return root_ && root_->isCancelled(); }
    bool isDone() const { return root_ && root_->isDone(); }

private:
    std::shared_ptr<detail::TaskRoot> root_;
};

namespace detail {
template <class T>
RootCoroutine rootBody(Task<T> task, std::shared_ptr<TaskResult<T>> box, const DispatchQueue* queue) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (box) box->finished = true;
        } else {
            auto value = co_await std::move(task);
            if (box) box->value.emplace(std::move(value));
        }
    } catch (...) {
        if (!box) reportUncaughtTaskError(std::current_exception(), *queue);
        box->error = std::current_exception();
    }
}
}  // namespace detail

// Starts a task on a queue (fire and forget, or with a box for its result). The task
// begins as a piece of the queue's work, not inside this call.
template <class T>
TaskHandle spawn(DispatchQueuePtr queue, Task<T> task, std::shared_ptr<TaskResult<T>> result = nullptr) {
    auto root = std::make_shared<detail::TaskRoot>(queue);
    auto coroutine = detail::rootBody<T>(std::move(task), std::move(result), queue.get());
    coroutine.handle.promise().root = root.get();
    root->setFrame(coroutine.handle);
    root->resumeLater(coroutine.handle);
    return TaskHandle(root);
}

// --- Awaitables -------------------------------------------------------------------

enum class SleepResult { elapsed, cancelled };

namespace detail {
struct SleepState {
    std::atomic<bool> resolved{false};
    SleepResult result = SleepResult::elapsed;
    ScheduledWork timer;
};
bool suspendSleep(TaskRoot* root, std::coroutine_handle<> h, TimeInterval duration, TimeBase base,
                  std::shared_ptr<SleepState>& state);
}  // namespace detail

// co_await sleep(0.25, TimeBase::continuous): suspends the task for that long on its
// queue's clock. Ends early with `cancelled` when the task is or gets cancelled.
struct SleepAwaiter {
    TimeInterval duration;
    TimeBase base;
    detail::TaskRoot* root = nullptr;
    std::shared_ptr<detail::SleepState> state;

    bool await_ready() const noexcept { return false; }
    template <detail::InTask P>
    bool await_suspend(std::coroutine_handle<P> h) {
        root = h.promise().root;
        return detail::suspendSleep(root, h, duration, base, state);
    }
    SleepResult await_resume() {
        root->clearCancelHandler();
        return state ? state->result : SleepResult::cancelled;
    }
};

inline SleepAwaiter sleep(TimeInterval duration, TimeBase base = TimeBase::uptime) {
    return SleepAwaiter{duration, base};
}

// co_await taskIsCancelled(): whether the running task has been cancelled.
struct CancelledAwaiter {
    bool cancelled = false;
    bool await_ready() const noexcept { return false; }
    template <detail::InTask P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        cancelled = h.promise().root->isCancelled();
        return false;
    }
    bool await_resume() const noexcept { return cancelled; }
};

inline CancelledAwaiter taskIsCancelled() { return {}; }

// Resumes a task suspended in `suspendUntil` with a value, from any thread; the task
// continues on its own queue. Only the first call counts. Dropping every copy without
// resuming lets the task be freed.
template <class T>
class Continuation {
public:
    struct State {
        std::mutex mutex;
        bool resumed = false;
        std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
        std::coroutine_handle<> handle;
    };

    Continuation(std::shared_ptr<State> state, std::shared_ptr<detail::TaskRoot> root)
        : state_(std::move(state)), root_(std::move(root)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resume(U value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resumed) return;
            state_->resumed = true;
            state_->value.emplace(std::move(value));
        }
        root_->resumeLater(state_->handle);
    }

    template <class U = T>
        requires std::is_void_v<U>
    void resume() const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->resumed) return;
            state_->resumed = true;
        }
        root_->resumeLater(state_->handle);
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<detail::TaskRoot> root_;
};

template <class T>
struct ContinuationAwaiter {
    std::function<void(Continuation<T>)> start;
    std::shared_ptr<typename Continuation<T>::State> state =
        std::make_shared<typename Continuation<T>::State>();

    bool await_ready() const noexcept { return false; }
    template <detail::InTask P>
    void await_suspend(std::coroutine_handle<P> h) {
        state->handle = h;
        start(Continuation<T>(state, h.promise().root->shared_from_this()));
    }
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
};

// co_await suspendUntil<T>([](Continuation<T> c) { ... c.resume(value); }): suspends the
// task until the continuation is resumed (start runs right away, on the task's queue).
template <class T>
ContinuationAwaiter<T> suspendUntil(std::function<void(Continuation<T>)> start) {
    return ContinuationAwaiter<T>{std::move(start)};
}

// co_await runOn(queue, fn): runs fn on another queue and continues on the task's own
// queue with its result.
template <class F, class R = std::invoke_result_t<F&>>
ContinuationAwaiter<R> runOn(DispatchQueuePtr queue, F fn) {
    return suspendUntil<R>([queue = std::move(queue), fn = std::move(fn)](Continuation<R> c) mutable {
        queue->async([c, fn]() mutable {
            if constexpr (std::is_void_v<R>) {
                fn();
                c.resume();
            } else {
                c.resume(fn());
            }
        });
    });
}

}  // namespace kelvory
