/*
 * Watches one file path for a different file taking its place and reports that through a callback.
 * Construction reads the file's identity as the baseline; start then arms a repeating timer and a
 * file event source, and both lead to check, which reads the identity again and acts on what the
 * watch makes of it. The watch state, timer and source are touched on one serial queue, and
 * outside callers reach them through synchronous calls. When the file is replaced, check takes
 * both triggers down before it runs the callback. waitUntilStable stands apart: it blocks its
 * calling thread and reads the file without touching the watch state.
 */
#include "fan-helper/daemon/ExecutableWatcher.hpp"

#include <unistd.h>

#include <array>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/foundation/UTF8Repair.hpp"

namespace kelvory {

namespace {

constexpr double kCheckInterval = 5;
constexpr double kCheckLeeway = 1;

}  // namespace

std::string helperExecutablePath(const char* argv0) {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // may be incomplete. A length of 4095 is accepted; 4096 falls through to argv0.
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
        std::string text(buffer.data(), static_cast<std::size_t>(length));
        if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
        return repairedUTF8(text);
    }
    return argv0 ? std::string(argv0) : std::string();
}

std::shared_ptr<ExecutableWatcher> ExecutableWatcher::make(DispatchEnvironment& dispatch, std::string path,
                                                           std::function<void(const std::string&)> onReplaced) {
    // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
    // required, because start and openSource hand weak_from_this to their handlers.
    return std::shared_ptr<ExecutableWatcher>(new ExecutableWatcher(dispatch, std::move(path), std::move(onReplaced)));
}

// path_ is declared before watch_ in the class, so it is already set when the baseline identity is
// read from it. Swapping the two declarations would read from an unconstructed string.
ExecutableWatcher::ExecutableWatcher(DispatchEnvironment& dispatch, std::string path,
                                     std::function<void(const std::string&)> onReplaced)
    : dispatch_(dispatch),
      queue_(dispatch.makeSerialQueue("com.pomerind.kelvory.fanhelper.executable")),
      log_(FanHelperIdentity::helperLabel, "executable"),
      onReplaced_(std::move(onReplaced)),
      path_(std::move(path)),
      watch_(path_, HelperExecutableIdentity::read(path_)) {}

ExecutableWatcher::~ExecutableWatcher() {
    // No check, and so no replacement report to an owner that let go, starts after this.
    if (timer_) timer_->cancel();
    if (vnode_) vnode_->cancel();
}

void ExecutableWatcher::start() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->timer_ = TimerSource::make(self->queue_);
        self->timer_->schedule(kCheckInterval, kCheckInterval, kCheckLeeway);
        self->timer_->setEventHandler([weak] {
            if (auto watcher = weak.lock()) watcher->check("timer");
        });
        self->timer_->resume();
        self->openSource();
        // Said once both watches are armed, so a change made after this line is seen.
        if (!self->watch_.original) {
            self->log_.error("can't read the helper's executable at start: %{public}s; checking again every 5 s",
                             HelperExecutableWatch::stateText(self->watch_.state));
        } else {
            self->log_.notice("watching the helper's executable %{public}s (%{public}s); it retires if the file is replaced",
                              self->path_, self->watch_.original->text());
        }
    });
}

// Also used to re-arm: the old source is cancelled first, so two sources never report for the same
// path through vnode_.
void ExecutableWatcher::openSource() {
    if (vnode_) vnode_->cancel();
    vnode_.reset();
    using namespace VnodeEvent;
    auto made = VnodeSource::make(path_, deleted | rename | write | extend | attrib | link | revoke, queue_);
    if (!made) return;  // the timer goes on checking
    auto source = *made;
    // The source holds its handler, so a strong capture of the source inside it would keep both
    // alive for good.
    std::weak_ptr<VnodeSource> weakSource = source;
    source->setEventHandler([weak = weak_from_this(), weakSource] {
        auto self = weak.lock();
        auto source = weakSource.lock();
        if (!self || !source) return;
        if (source->events() & (VnodeEvent::deleted | VnodeEvent::rename | VnodeEvent::revoke)) {
            source->cancel();
            // vnode_ may already hold a newer source by the time this event runs. Only the source
            // that fired is dropped, and the check below can then open a new one on the path.
            if (self->vnode_ == source) self->vnode_.reset();
        }
        self->check("file event");
    });
    source->resume();
    vnode_ = source;
}

void ExecutableWatcher::check(const std::string& reason) {
    const auto action = watch_.observe(HelperExecutableIdentity::read(path_));
    if (const auto* retire = std::get_if<HelperExecutableWatch::Retire>(&action)) {
        log_.notice("executable replaced (%{public}s; %{public}s); exiting, keeping the fan speeds, so launchd starts the new build",
                    reason, retire->text);
        if (timer_) timer_->cancel();
        if (vnode_) vnode_->cancel();
        timer_.reset();
        vnode_.reset();
        // Runs on the watcher's queue. The callback must not call checkNow or stateText from here,
        // since a synchronous call onto its own serial queue never returns.
        if (onReplaced_) onReplaced_(retire->text);
    } else if (const auto* unreadable = std::get_if<HelperExecutableWatch::LogUnreadable>(&action)) {
        log_.error("can't read the helper's executable (%{public}s): %{public}s; not retiring, checking again", reason,
                   unreadable->text);
    } else if (std::holds_alternative<HelperExecutableWatch::LogReadableAgain>(action)) {
        log_.notice("the helper's executable reads again, unchanged (%{public}s)", reason);
        openSource();
    } else if (!vnode_ && std::holds_alternative<HelperExecutableWatch::Current>(watch_.state) && timer_) {
        openSource();  // the same file is back at the path after a rename or unlink
    }
}

bool ExecutableWatcher::checkNow(const std::string& reason) {
    return queue_->sync([&] {
        check(reason);
        return watch_.isReplaced();
    });
}

std::string ExecutableWatcher::stateText() {
    return queue_->sync([&] { return HelperExecutableWatch::stateText(watch_.state); });
}

// Reads the path directly, so it needs no queue; path_ doesn't change after construction. With
// seconds = 2.5 the reads come at about 0, 1, 2 and 3 s, so the last one may fall after the
// deadline. Zero or less returns false without a comparison.
bool ExecutableWatcher::waitUntilStable(double seconds) {
    const auto clockNow = [&] { return toSeconds(dispatch_.clock().uptime()); };
    const double deadline = clockNow() + seconds;
    auto previous = HelperExecutableIdentity::read(path_);
    while (clockNow() < deadline) {
        dispatch_.blockFor(1);
        auto current = HelperExecutableIdentity::read(path_);
        if (HelperExecutableWatch::sameFile(previous, current)) return true;
        previous = std::move(current);
    }
    return false;
}

}  // namespace kelvory
