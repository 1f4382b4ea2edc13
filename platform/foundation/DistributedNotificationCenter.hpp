#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {

// Notifications between the processes of one user: a name and an optional object text.
//
// Each centre with observers binds a datagram socket in the user's notification folder;
// post() sends one datagram to every socket there (the poster's own process included)
// and removes sockets nobody listens on any more. A receiver drops datagrams whose
// sender is another user (kernel-attached credentials) and anything malformed.
// Delivery is best effort, as on the platform: a receiver that is far behind may miss
// notifications. Observers filter by name (none: every name) and object (none: any);
// their blocks run on the centre's queue unless they name their own.
class DistributedNotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;

    // `folder` overrides the per-user folder (notificationFolder()).
    explicit DistributedNotificationCenter(DispatchQueuePtr queue,
                                           std::optional<std::filesystem::path> folder = std::nullopt);
    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // The process's centre, delivering on the main queue.
    static DistributedNotificationCenter& defaultCenter();

    // $KELVORY_NOTIFY_DIR when set, else $XDG_RUNTIME_DIR/kelvory/notifications, else
    // /tmp/kelvory-<uid>/notifications. Created with mode 0700; refused when it is not a
    // real folder owned by this user and closed to others.
    static std::expected<std::filesystem::path, std::string> notificationFolder();

    // Fails only when the folder is unusable or the notification too large to send.
    std::expected<void, std::string> post(const std::string& name,
                                          const std::optional<std::string>& object = std::nullopt);

    Subscription addObserver(std::optional<std::string> name, std::optional<std::string> object, Block block,
                             DispatchQueuePtr queue = nullptr);

    // Delivers a notification the system posted to this centre's own observers only, as if it
    // had arrived: the system's notifications reach each process this way (the system may run
    // as another user, whose datagrams a centre drops). Safe from any thread.
    void postLocally(const std::string& name, const std::optional<std::string>& object = std::nullopt);

    // Why this centre cannot receive (folder or socket unusable), if it cannot.
    std::optional<std::string> receiveError() const;

    // One notification as the datagram post() sends (text that isn't UTF-8 gets replacement
    // characters), and a received datagram read back: none for anything malformed.
    static std::string datagram(const std::string& name, const std::optional<std::string>& object);
    static std::optional<Notification> fromDatagram(std::string_view bytes);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kelvory
