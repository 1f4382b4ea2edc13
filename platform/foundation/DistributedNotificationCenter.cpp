/*
 * Passes notifications between processes of one user through Unix datagram sockets kept in a
 * private folder. Each listening centre binds its own socket file there, and post sends one JSON
 * datagram to every socket file it finds. On the receiving side, ReadSource calls receive on the
 * centre's queue, which checks the sender's user id, decodes the text and hands the result to
 * deliver. The first addObserver opens the socket, so a centre that only posts never creates one.
 * The observer list, read source, socket path and error sit in a shared State behind one mutex.
 */
#include "platform/foundation/DistributedNotificationCenter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/ReadSource.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/foundation/SocketControlMessages.hpp"

namespace kelvory {

namespace fs = std::filesystem;

namespace {

// Both the limit in post and the buffer size in receive, so a text that post accepts (up to 65536
// bytes) is never cut short on arrival.
constexpr std::size_t maxMessage = 64 * 1024;
constexpr const char* socketSuffix = ".sock";

// Makes `path` (mode 0700) when missing, then checks it is a folder of ours closed to others.
std::expected<void, std::string> ensurePrivateFolder(const fs::path& path) {
    // mkdir makes one level only, so the parent must exist. EEXIST is no failure yet: the checks
    // below decide whether what is already there will do.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("can't create {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    // lstat doesn't follow a symbolic link, so a link to a folder fails the S_ISDIR check instead
    // of being judged by its target.
    if (lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("can't read {}: {}", path.string(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", path.string()));
    if (st.st_uid != geteuid()) return std::unexpected(fmt::format("{} belongs to another user", path.string()));
    // Any group or other permission bit refuses the folder: 0750 & 077 leaves 050, while 0700
    // leaves 0.
    if (st.st_mode & 077) return std::unexpected(fmt::format("{} is open to other users", path.string()));
    return {};
}

// None when the path and its closing zero don't fit in sun_path: with the 108 bytes Linux gives,
// 107 characters fit and 108 don't. A cut path would name a different file.
std::optional<sockaddr_un> socketAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Keeps socket names apart when one process has several centres, such as 4242-0.sock and
// 4242-1.sock.
std::atomic<unsigned> socketCounter{0};

}  // namespace

// Held by shared_ptr because listen calls shared_from_this, and because handlers and subscriptions
// keep weak references that may outlive the centre.
struct DistributedNotificationCenter::State : std::enable_shared_from_this<State> {
    using Observer = NotificationObserver;

    DispatchQueuePtr queue;
    std::optional<fs::path> folderOverride;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Observer>> observers;
    std::shared_ptr<ReadSource> source;
    fs::path socketPath;
    std::optional<std::string> error;

    // Used by both listen and post, so a centre sends to the same folder it listens in. The folder
    // is checked again on each call.
    std::expected<fs::path, std::string> folder() const {
        if (folderOverride) {
            if (auto ok = ensurePrivateFolder(*folderOverride); !ok) return std::unexpected(ok.error());
            return *folderOverride;
        }
        return notificationFolder();
    }

    // With the mutex held: binds the socket and starts reading, once.
    void listen() {
        // A failure is kept, so later observers don't retry it. They stay registered and still get
        // what postLocally delivers.
        if (source || error) return;
        auto dir = folder();
        if (!dir) {
            error = dir.error();
            return;
        }
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = fmt::format("can't make a socket: {}", std::strerror(errno));
            return;
        }
        int on = 1;
        // Asks the kernel to attach the sender's credentials to each datagram. Without them
        // fromSameUser would turn every message down.
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        auto path = *dir / fmt::format("{}-{}{}", getpid(), socketCounter++, socketSuffix);
        auto address = socketAddress(path);
        if (!address) {
            close(fd);
            error = fmt::format("the folder path {} is too long for a socket", dir->string());
            return;
        }
        unlink(path.c_str());  // left behind by an earlier process with our pid
        if (bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            error = fmt::format("can't bind {}: {}", path.string(), std::strerror(errno));
            close(fd);
            return;
        }
        chmod(path.c_str(), 0600);
        socketPath = path;
        source = ReadSource::make(fd, queue);
        // The source belongs to State, so a strong reference in its handler would be a cycle that
        // keeps both alive.
        std::weak_ptr<State> weak = shared_from_this();
        source->setEventHandler([weak, fd] {
            if (auto self = weak.lock()) self->receive(fd);
        });
        // The descriptor is closed here and not in shutDown, so it stays open until the source has
        // been cancelled.
        source->setCancelHandler([fd] { close(fd); });
        source->resume();
    }

    // On the queue: everything waiting on the socket.
    void receive(int fd) {
        std::vector<char> buffer(maxMessage);
        for (;;) {
            iovec io{buffer.data(), buffer.size()};
            // Room for a few passed descriptors too, so that they reach us and get closed.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 8)];
            // Built anew on each pass, because recvmsg overwrites the control length with what it
            // actually received.
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            auto n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN: all read
            }
            if (!fromSameUser(message)) continue;
            if (auto notification = fromDatagram(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                deliver(*notification);
        }
    }

    // Descriptors are no part of a notification: any passed one is closed. A datagram without
    // credentials is not trusted.
    static bool fromSameUser(msghdr& message) {
        const auto credentials = takeSocketCredentials(message);
        return credentials && credentials->uid == geteuid();
    }

    void deliver(const Notification& notification) {
        std::vector<std::shared_ptr<Observer>> matching;
        {
            // Matching observers are copied under the lock and called after it is released, so a
            // block may add or remove observers without deadlock.
            std::lock_guard lock(mutex);
            for (auto& o : observers)
                if (o->matches(notification)) matching.push_back(o);
        }
        for (auto& o : matching) {
            if (!o->active) continue;
            // Runs the block at once when already on the observer's queue, or when it has none.
            // Otherwise the task holds its own copies of the observer and the notification.
            if (!o->queue || o->queue->isCurrent()) {
                o->block(notification);
            } else {
                o->queue->async([o, notification] {
                    // Checked again, because the observer may have become inactive while the task
                    // waited in the queue.
                    if (o->active) o->block(notification);
                });
            }
        }
    }

    void shutDown() {
        std::shared_ptr<ReadSource> s;
        {
            std::lock_guard lock(mutex);
            // Taken out under the lock but cancelled after it, so cancel never runs while holding
            // the mutex that deliver needs.
            s = std::move(source);
            if (!socketPath.empty()) unlink(socketPath.c_str());
        }
        if (s) s->cancel();
    }
};

DistributedNotificationCenter::DistributedNotificationCenter(DispatchQueuePtr queue,
                                                             std::optional<fs::path> folder)
    : state_(std::make_shared<State>()) {
    state_->queue = std::move(queue);
    state_->folderOverride = std::move(folder);
}

DistributedNotificationCenter::~DistributedNotificationCenter() { state_->shutDown(); }

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never deleted, so its destructor doesn't run at exit and its socket file stays behind. A
    // later post that is refused there removes it.
    static auto* center = new DistributedNotificationCenter(mainQueue());
    return *center;
}

std::expected<fs::path, std::string> DistributedNotificationCenter::notificationFolder() {
    // A variable that is set but empty counts as unset, here and for XDG_RUNTIME_DIR.
    if (const char* configured = std::getenv("KELVORY_NOTIFY_DIR"); configured && *configured) {
        fs::path path(configured);
        if (auto ok = ensurePrivateFolder(path); !ok) return std::unexpected(ok.error());
        return path;
    }
    fs::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        base = fs::path(runtime) / "kelvory";
    } else {
        // For user 1000 this ends as /tmp/kelvory-1000/notifications. Both levels are made and
        // checked in turn, since ensurePrivateFolder creates just one.
        base = fs::path("/tmp") / fmt::format("kelvory-{}", geteuid());
    }
    if (auto ok = ensurePrivateFolder(base); !ok) return std::unexpected(ok.error());
    auto path = base / "notifications";
    if (auto ok = ensurePrivateFolder(path); !ok) return std::unexpected(ok.error());
    return path;
}

std::string DistributedNotificationCenter::datagram(const std::string& name, const std::optional<std::string>& object) {
    nlohmann::json json{{"name", name}, {"object", object ? nlohmann::json(*object) : nlohmann::json(nullptr)}};
    // Compact, on one line. Bytes that aren't valid UTF-8 become the replacement character; the
    // default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Notification> DistributedNotificationCenter::fromDatagram(std::string_view bytes) {
    // With exceptions off, bad text gives a discarded value, which is not an object and so returns
    // none. An empty datagram ends the same way.
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto name = json.find("name");
    if (name == json.end() || !name->is_string()) return std::nullopt;
    Notification n{name->get<std::string>(), std::nullopt, std::nullopt};
    auto object = json.find("object");
    // A missing object and a null one both mean no object. One of another type, such as a number,
    // rejects the whole datagram.
    if (object != json.end() && !object->is_null()) {
        if (!object->is_string()) return std::nullopt;
        n.object = object->get<std::string>();
    }
    return n;
}

// Success means the folder was gone through, not that anyone received it. If this process listens
// in that folder, its own observers are reached through their socket too, not by a direct call.
std::expected<void, std::string> DistributedNotificationCenter::post(const std::string& name,
                                                                     const std::optional<std::string>& object) {
    auto dir = state_->folder();
    if (!dir) return std::unexpected(dir.error());
    auto text = datagram(name, object);
    if (text.size() > maxMessage) return std::unexpected("the notification is too large to send");

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("can't make a socket: {}", std::strerror(errno)));
    DIR* listing = opendir(dir->c_str());
    if (!listing) {
        close(fd);
        return std::unexpected(fmt::format("can't read {}: {}", dir->string(), std::strerror(errno)));
    }
    while (auto* entry = readdir(listing)) {
        std::string_view file = entry->d_name;
        if (!file.ends_with(socketSuffix)) continue;
        auto path = *dir / std::string(file);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        auto address = socketAddress(path);
        if (!address) continue;
        // MSG_DONTWAIT keeps one full receiver from holding up the sender and the sockets after
        // it.
        auto sent = sendto(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        if (sent < 0 && errno == ECONNREFUSED) unlink(path.c_str());  // nobody listens there any more
        // A full receiver (EAGAIN) misses this one, as the platform may drop notifications.
    }
    closedir(listing);
    close(fd);
    return {};
}

// Skips the socket and JSON, so only this centre's observers see it. It works even when listening
// failed, and blocks may run before it returns.
void DistributedNotificationCenter::postLocally(const std::string& name, const std::optional<std::string>& object) {
    state_->deliver(Notification{name, object, std::nullopt});
}

Subscription DistributedNotificationCenter::addObserver(std::optional<std::string> name,
                                                        std::optional<std::string> object, Block block,
                                                        DispatchQueuePtr queue) {
    auto observer = std::make_shared<State::Observer>();
    observer->name = std::move(name);
    observer->object = std::move(object);
    observer->queue = queue ? std::move(queue) : state_->queue;
    observer->block = std::move(block);
    {
        std::lock_guard lock(state_->mutex);
        // Registered before the socket opens and under the same lock, so the first datagram
        // already finds this observer.
        state_->observers.push_back(observer);
        state_->listen();
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, raw = observer.get()] {
        auto state = weak.lock();
        if (!state) return;
        // Declared before the lock so that it is destroyed after it: freeing the block may run
        // destructors of captured objects, which could call back into this centre.
        std::shared_ptr<State::Observer> removed;  // released after the lock
        std::lock_guard lock(state->mutex);
        removed = State::Observer::takeOut(state->observers, raw);
    });
}

// Also none before the first addObserver, as listening hasn't been tried by then.
std::optional<std::string> DistributedNotificationCenter::receiveError() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

}  // namespace kelvory
