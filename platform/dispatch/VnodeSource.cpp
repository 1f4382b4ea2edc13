/*
 * Translates inotify events about one path into VnodeEvent flags. make() puts two watches on a
 * single inotify descriptor, one following the file itself and one following its name in the
 * folder. start() registers that descriptor with the shared reactor, whose callback drains it in
 * readEvents() and signals the flags the caller asked for. The source owns the descriptor from
 * construction until its destructor closes it.
 */
#include "platform/dispatch/VnodeSource.hpp"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch/Reactor.hpp"

namespace kelvory {

namespace {
constexpr std::uint32_t fileMask =
    IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT;
// The folder watch is needed because Linux sends IN_DELETE_SELF only once the file itself is gone:
// an unlinked file that is still open or has another hard link would not report it.
constexpr std::uint32_t folderMask = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_CREATE | IN_ONLYDIR;
}  // namespace

std::expected<std::shared_ptr<VnodeSource>, std::error_code> VnodeSource::make(
    const std::filesystem::path& path, std::uintptr_t mask, DispatchQueuePtr queue) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    int file = inotify_add_watch(fd, path.c_str(), fileMask);
    if (file < 0) {
        // errno is saved first because close() may overwrite it.
        std::error_code error(errno, std::generic_category());
        close(fd);
        return std::unexpected(error);
    }
    // A bare name such as "notes.txt" has an empty parent path, which inotify would reject, so the
    // current folder is used.
    auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int folderWatch = inotify_add_watch(fd, folder.c_str(), folderMask);  // -1 only weakens replacement reports
    auto source = std::make_shared<VnodeSource>(fd, path.filename().string(), mask, std::move(queue));
    source->fileWatch_ = file;
    source->folderWatch_ = folderWatch;
    return source;
}

VnodeSource::VnodeSource(int inotify, std::string name, std::uintptr_t mask, DispatchQueuePtr queue)
    : DispatchSource(std::move(queue)), inotify_(inotify), name_(std::move(name)), mask_(mask) {}

VnodeSource::~VnodeSource() {
    // The reactor must let go of the descriptor before it is closed, since its number can be
    // reused at once by another file.
    if (watch_) detail::Reactor::shared().remove(watch_);
    close(inotify_);
}

void VnodeSource::start() {
    auto& reactor = detail::Reactor::shared();
    auto id = reactor.newId();
    {
        std::lock_guard lock(mutex_);
        watch_ = id;
    }
    std::weak_ptr<VnodeSource> weak = std::static_pointer_cast<VnodeSource>(shared_from_this());
    reactor.add(id, inotify_, EPOLLIN, false, [weak] {
        if (auto self = weak.lock()) self->readEvents();
    });
}

void VnodeSource::stop() {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // Leaving 0 behind keeps the destructor from removing the same registration again.
        id = std::exchange(watch_, 0);
    }
    if (id) detail::Reactor::shared().remove(id);
}

void VnodeSource::readEvents() {
    alignas(inotify_event) char buffer[8192];
    std::uintptr_t flags = 0;
    for (;;) {
        auto n = read(inotify_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so read() returns -1 once the queue is drained and the
        // loop ends.
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // Events vary in length: len counts the name with its zero padding, so a 16-byte name
            // field makes a 32-byte step.
            p += sizeof(inotify_event) + event->len;
            if (event->wd == fileWatch_) {
                if (event->mask & IN_MODIFY) flags |= VnodeEvent::write | VnodeEvent::extend;
                if (event->mask & IN_ATTRIB) flags |= VnodeEvent::attrib | VnodeEvent::link;
                if (event->mask & IN_MOVE_SELF) flags |= VnodeEvent::rename;
                if (event->mask & IN_DELETE_SELF) flags |= VnodeEvent::deleted;
                if (event->mask & IN_UNMOUNT) flags |= VnodeEvent::revoke;
            } else if (event->wd == folderWatch_ && !folderDone_ && event->len > 0 &&
                       name_ == event->name) {
                // Once the watched file has left its name, later files there are not it.
                if (event->mask & IN_MOVED_FROM) {
                    flags |= VnodeEvent::rename;
                    folderDone_ = true;
                } else if (event->mask & (IN_MOVED_TO | IN_DELETE | IN_CREATE)) {
                    // Saving by renaming "tmp" over the watched "notes.txt" arrives here as
                    // IN_MOVED_TO with the name "notes.txt".
                    flags |= VnodeEvent::deleted;
                    folderDone_ = true;
                }
            }
        }
    }
    flags &= mask_;
    if (flags) signalEvent(flags, Merge::bitOr);
}

}  // namespace kelvory
