#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

// A value that tells its observers when it really changes (by operator==). Observers
// run synchronously inside set(), in the order they subscribed. An observer may
// subscribe or unsubscribe anyone (itself included) and may set the value again: the
// newer value then reaches everyone and the older round stops. Used on one queue only.
template <class T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    explicit Observable(T initial = T{}) : value_(std::move(initial)), state_(std::make_shared<State>()) {}
    ~Observable() { state_->alive = false; }
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& value() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Stores v and notifies when it differs from the current value. Returns whether it did.
    bool set(T v) {
        if (v == value_) return false;
        value_ = std::move(v);
        notify();
        return true;
    }

    // Calls `observer` with each new value until the token goes away.
    Subscription observe(Observer observer) {
        auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
        state_->entries.push_back(entry);
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, raw = entry.get()] {
            if (auto state = weak.lock()) {
                std::erase_if(state->entries, [&](const std::shared_ptr<Entry>& e) {
                    if (e.get() != raw) return false;
                    e->active = false;
                    return true;
                });
            }
        });
    }

    std::size_t observerCount() const { return state_->entries.size(); }

private:
    struct Entry {
        Observer observer;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
        std::uint64_t round = 0;
        bool alive = true;
    };

    void notify() {
        auto state = state_;  // observers may destroy the Observable's subscriptions
        auto round = ++state->round;
        auto snapshot = state->entries;
        for (auto& entry : snapshot) {
            if (!entry->active) continue;
            entry->observer(value_);
            // Stop when a newer value was set (and delivered) or the observable is gone.
            if (!state->alive || state->round != round) return;
        }
    }

    T value_;
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
