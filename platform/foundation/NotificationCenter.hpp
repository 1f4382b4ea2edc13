#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

using UserInfo = std::map<std::string, std::any>;

struct Notification {
    std::string name;
    std::optional<std::string> object;  // the sender's identifying text, if any
    std::optional<UserInfo> userInfo;
};

// One registration with a notification centre: what it listens for and where it runs.
struct NotificationObserver {
    std::optional<std::string> name;    // none: every name
    std::optional<std::string> object;  // none: any sender
    DispatchQueuePtr queue;
    std::function<void(const Notification&)> block;
    std::atomic<bool> active{true};  // false once removed, so a queued delivery is dropped

    bool matches(const Notification& n) const {
        return (!name || *name == n.name) && (!object || (n.object && *object == *n.object));
    }

    // Takes `observer` out of a centre's list, marked removed; none when it isn't there. The
    // caller holds the list's lock and lets the record go only after it.
    static std::shared_ptr<NotificationObserver> takeOut(std::vector<std::shared_ptr<NotificationObserver>>& observers,
                                                         const NotificationObserver* observer);
};

// The in-process notification centre. Observers match by name (none: every name) and
// by object (none: any sender). Without a queue an observer runs synchronously in
// post(), on the poster's thread; with one it runs on that queue: at once when the
// poster is already on it, else posted there (post() does not wait, so posting from a
// queue that the observer's queue waits on cannot deadlock). An observer removed
// before its queued delivery runs is not called. Safe from any thread.
class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    void post(const Notification& notification);
    void post(std::string name, std::optional<std::string> object = std::nullopt,
              std::optional<UserInfo> userInfo = std::nullopt);

    Subscription addObserver(std::optional<std::string> name, std::optional<std::string> object,
                             DispatchQueuePtr queue, Block block);

private:
    using Observer = NotificationObserver;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
