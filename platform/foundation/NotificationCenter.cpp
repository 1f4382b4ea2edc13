/*
 * Delivers named notifications to the observers whose name and object match. Observers live in a
 * mutex-guarded list in a shared State; posting copies the matches under the lock and runs or
 * queues their blocks after it is released. Removal goes through the Subscription, which holds
 * State weakly and clears the observer's active flag, so deliveries already queued are dropped.
 */
#include "platform/foundation/NotificationCenter.hpp"

#include <algorithm>
#include <atomic>

namespace kelvory {

struct NotificationCenter::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;
};

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so code that runs during static destruction at exit can still post.
    static auto* center = new NotificationCenter();
    return *center;
}

void NotificationCenter::post(std::string name, std::optional<std::string> object,
                              std::optional<UserInfo> userInfo) {
    post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    // These shared pointers keep each record alive while its block runs, and calling outside the
    // lock lets a block post, add or remove observers without deadlocking.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& o : state_->observers)
            if (o->matches(notification)) matching.push_back(o);
    }
    std::shared_ptr<const Notification> shared;  // one copy for all queued deliveries
    for (auto& o : matching) {
        // A block called earlier in this loop may have removed this observer since the list was
        // copied.
        if (!o->active) continue;
        if (!o->queue || o->queue->isCurrent()) {
            o->block(notification);
            continue;
        }
        if (!shared) shared = std::make_shared<const Notification>(notification);
        o->queue->async([o, shared] {
            if (o->active) o->block(*shared);
        });
    }
}

Subscription NotificationCenter::addObserver(std::optional<std::string> name, std::optional<std::string> object,
                                             DispatchQueuePtr queue, Block block) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = std::move(object);
    observer->queue = std::move(queue);
    observer->block = std::move(block);
    {
        std::lock_guard lock(state_->mutex);
        state_->observers.push_back(observer);
    }
    // A subscription may outlive the centre; cancelling it then does nothing.
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, raw = observer.get()] {
        auto state = weak.lock();
        if (!state) return;
        // Declared before the lock so that it is destroyed after it: releasing the block can run
        // destructors that call back into the centre.
        std::shared_ptr<Observer> removed;  // released after the lock
        std::lock_guard lock(state->mutex);
        removed = Observer::takeOut(state->observers, raw);
    });
}

std::shared_ptr<NotificationObserver> NotificationObserver::takeOut(std::vector<std::shared_ptr<NotificationObserver>>& observers,
                                                                    const NotificationObserver* observer) {
    auto it = std::find_if(observers.begin(), observers.end(), [&](const auto& o) { return o.get() == observer; });
    if (it == observers.end()) return nullptr;
    (*it)->active = false;
    auto removed = std::move(*it);
    observers.erase(it);
    return removed;
}

}  // namespace kelvory
