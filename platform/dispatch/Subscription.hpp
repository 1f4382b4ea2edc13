/*
 * Runs a stored callable at most once: on cancel(), on destruction, or when another token is
 * move-assigned over this one. Moving hands the callable on, so one token at a time carries the
 * duty to end the observation.
 */
#pragma once

#include <functional>
#include <utility>

namespace kelvory {

// An observation that ends when this token is destroyed or cancel() is called.
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        // Emptied before the call, so a callable that reaches cancel() again finds nothing to run.
        if (auto c = std::exchange(cancel_, nullptr)) c();
    }
    bool isActive() const { return cancel_ != nullptr; }

private:
    std::function<void()> cancel_;
};

}  // namespace kelvory
