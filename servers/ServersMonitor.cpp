/*
 * Keeps a live list of listening servers and stops them on request. A timer or a caller asks for a
 * rescan, which runs on the scan queue with copies of the settings and caches and posts its result
 * back to the main queue, where finishScan swaps in the new entries. A stop goes from a listed
 * entry to a command line tool or a signal, and a later rescan shows its effect. The monitor's
 * state belongs to the main queue and has no locks; timer and scan callbacks hold weak pointers
 * and do nothing once the monitor is gone.
 */
#include "servers/ServersMonitor.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

namespace {

constexpr double fastInterval = 3.0;
constexpr double idleInterval = 15.0;
constexpr double stillRunningDelay = 5.0;
constexpr double rescanDelay = 1.0;
constexpr double sameStart = 0.001;

const Logger& serversLog() {
    static const Logger logger("com.pomerind.kelvory", "servers");
    return logger;
}

// Start times are floating-point seconds, so they are compared with a tolerance: 100.0004 and
// 100.0009 are one process, 100.000 and 100.002 are two.
bool sameProcess(double a, double b) { return std::fabs(a - b) < sameStart; }

// A descriptor closed when it goes out of scope.
struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The constructor is private, so make_shared can't reach it. The object must be owned by a
// shared_ptr because its methods rely on weak_from_this and shared_from_this.
std::shared_ptr<ServersMonitor> ServersMonitor::make(Environment environment) {
    environment.context.ephemeralPorts = environment.discovery.ephemeralPortRange();
    return std::shared_ptr<ServersMonitor>(new ServersMonitor(std::move(environment)));
}

ServersMonitor::ServersMonitor(Environment environment) : environment_(std::move(environment)) {}

ServersMonitor::~ServersMonitor() {
    if (timer_) timer_->cancel();
}

double ServersMonitor::now() const {
    return environment_.scan.now ? environment_.scan.now()
                                 : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<ServersEntry> ServersMonitor::shownEntries() const {
    std::vector<ServersEntry> shown;
    for (const auto& entry : entries_)
        if (entry.verdict.shown) shown.push_back(entry);
    return shown;
}

std::vector<ServersEntry> ServersMonitor::hiddenEntries() const {
    std::vector<ServersEntry> hidden;
    for (const auto& entry : entries_)
        if (!entry.verdict.shown) hidden.push_back(entry);
    return hidden;
}

void ServersMonitor::start() {
    if (isRunning_) return;
    // Set first, because scheduleTimer and rescan both return at once while this is false.
    isRunning_ = true;
    scheduleTimer();
    rescan();
}

void ServersMonitor::stop() {
    isRunning_ = false;
    if (timer_) timer_->cancel();
    timer_.reset();
    // Zero matches neither interval, so the next start is sure to build a new timer.
    timerInterval_ = 0;
    // The scan in flight runs to its end; its result is dropped.
    ++generation_;
    // finishScan returns early for the abandoned scan and won't clear this. Left true, it would
    // turn every rescan after the next start into a mere request. The waiters are let go here for
    // the same reason.
    scanning_ = false;
    releaseScanWaiters();
    entries_.clear();
    lastScan_.reset();
    stillRunning_.clear();
    stopping_.clear();
    signalled_.clear();
    caches_ = ServersScanCaches();
    updated();
}

void ServersMonitor::scheduleTimer() {
    if (!isRunning_) return;
    const double interval = watchers_.empty() ? idleInterval : fastInterval;
    // A timer that already has the right interval is left alone; replacing it for each further
    // watcher would restart its countdown.
    if (interval == timerInterval_) return;
    if (timer_) timer_->cancel();
    timerInterval_ = interval;
    std::weak_ptr<ServersMonitor> weak = weak_from_this();
    timer_ = TimerSource::repeating(environment_.mainQueue, interval, interval / 5, [weak] {
        if (auto monitor = weak.lock()) monitor->rescan();
    });
}

void ServersMonitor::rescan() {
    if (!isRunning_) return;
    // Requests made during a scan collapse into one: five calls while a scan runs lead to a single
    // further scan, started by finishScan.
    if (scanning_) {
        rescanWanted_ = true;
        return;
    }
    scanning_ = true;
    const std::uint64_t generation = generation_;
    std::weak_ptr<ServersMonitor> weak = weak_from_this();
    // The job works on copies and doesn't read the monitor from the scan queue. It is mutable so
    // that its copy of the caches can be moved into the scan; caches_ itself changes only back on
    // the main queue.
    environment_.scanQueue->async([weak, generation, discovery = environment_.discovery, context = environment_.context,
                                   caches = caches_, scan = environment_.scan, uid = environment_.uid,
                                   main = environment_.mainQueue]() mutable {
        auto result = std::make_shared<ServersScanResult>(ServersScan::scan(discovery, context, std::move(caches), scan, uid));
        main->async([weak, generation, result] {
            if (auto monitor = weak.lock()) monitor->finishScan(generation, std::move(*result));
        });
    });
}

void ServersMonitor::finishScan(std::uint64_t generation, ServersScanResult result) {
    // A scan begun before a stop and a new start carries the older generation. With 4 captured and
    // 5 current, its result is dropped although the monitor is running again.
    if (!isRunning_ || generation != generation_) return;
    scanning_ = false;
    caches_ = std::move(result.caches);
    entries_ = mergeSignalled(std::move(result.entries));
    lastScan_ = now();
    // Drops the mark of a process that is no longer listed. This has to follow mergeSignalled,
    // which keeps a signalled process listed while it lives, even if it has stopped listening.
    std::erase_if(stillRunning_, [&](const ServersProcessIdentity& identity) {
        return std::ranges::none_of(entries_, [&](const auto& entry) { return entry.id() == identity; });
    });
    updated();
    // scanning_ is already false, so this call can start a scan. It then sets scanning_ again, and
    // the waiters below stay parked until that scan ends too.
    if (rescanWanted_) {
        rescanWanted_ = false;
        rescan();
    }
    if (!scanning_) releaseScanWaiters();
}

void ServersMonitor::releaseScanWaiters() {
    // Moved out before resuming, since a resumed waiter may find another scan running and add
    // itself to scanWaiters_ again.
    auto waiters = std::move(scanWaiters_);
    scanWaiters_.clear();
    for (auto& waiter : waiters) waiter.resume(true);
}

// Checks scanning_ again after each wake-up, because a new scan may have begun by then. self keeps
// the monitor alive while the task is suspended.
Task<void> ServersMonitor::scanFinished() {
    auto self = shared_from_this();
    // (g++ 12 destroys a lambda written inside a co_await expression twice: it is named first.)
    std::function<void(Continuation<bool>)> wait = [self](Continuation<bool> continuation) {
        self->scanWaiters_.push_back(std::move(continuation));
    };
    while (self->scanning_) co_await suspendUntil<bool>(wait);
}

// Keeps a signalled process listed for as long as it lives. A server can close its port well
// before it exits, and a scan for listeners would then lose it in the middle of shutting down. The
// record is erased once the process is gone or its pid belongs to another one.
std::vector<ServersEntry> ServersMonitor::mergeSignalled(std::vector<ServersEntry> entries) {
    if (signalled_.empty()) return entries;
    for (auto it = signalled_.begin(); it != signalled_.end();) {
        const auto& [identity, stored] = *it;
        auto live = environment_.discovery.processInfo(identity.pid);
        const bool alive = live && live->uid == identity.uid && sameProcess(live->startTime, identity.startTime);
        if (!alive) {
            it = signalled_.erase(it);
            continue;
        }
        // The scan's own entry is preferred when there is one: it is fresher than the stored copy,
        // and adding both would list the process twice.
        if (std::ranges::none_of(entries, [&](const auto& entry) { return entry.id() == identity; }))
            entries.push_back(stored);
        ++it;
    }
    // Stored entries were appended at the end, so the order has to be restored.
    ServersEntry::sort(entries);
    return entries;
}

void ServersMonitor::addWatcher(const std::string& name) {
    const bool added = watchers_.insert(name).second;
    // A name that is already present changes nothing. The rescan spares a new watcher the wait for
    // the first tick of the faster timer.
    if (added && isRunning_) {
        scheduleTimer();
        rescan();
    }
}

void ServersMonitor::removeWatcher(const std::string& name) {
    const bool removed = watchers_.erase(name) > 0;
    // The interval goes back to 15 seconds only when the last watcher leaves; while others remain,
    // scheduleTimer finds it unchanged.
    if (removed && isRunning_) scheduleTimer();
}

// --- Stopping ---

std::optional<std::int32_t> ServersMonitor::parsePID(const std::optional<std::string>& text) {
    // The largest pid, 2147483647, has ten digits. The cap also keeps stoll from throwing:
    // 9999999999 still fits a long long and is turned down by the range check below. Leading zeros
    // pass, so 007 gives 7.
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    if (!std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const long long value = std::stoll(*text);
    if (value > 2147483647LL || value == 0) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void ServersMonitor::endStopping(const ServersEntry& entry) {
    stopping_.erase(entry.id());
    updated();
}

Task<ServersMonitor::StopOutcome> ServersMonitor::stopServer(ServersEntry entry, bool force, std::optional<std::string> container) {
    auto self = shared_from_this();
    if (!isRunning_) co_return StopOutcome::failed("Servers is off. Turn it on to stop servers.");
    // The caller's entry serves only as a key. What follows uses the monitor's own record, so the
    // verdict and container names are those of the current list.
    auto found = std::ranges::find_if(entries_, [&](const ServersEntry& listed) {
        return listed.process().pid == entry.process().pid && listed.process().startTime == entry.process().startTime &&
               listed.process().uid == entry.process().uid;
    });
    if (found == entries_.end()) co_return StopOutcome::failed("Servers doesn't list that process, so it won't stop it.");
    // A copy, because a finished scan can replace entries_ while a tool runs, which would leave
    // found dangling.
    const ServersEntry listed = *found;
    const auto method = ServersSystem::stopMethod(listed.verdict.shownOrigin(), environment_.brewPath().has_value(), container,
                                                  listed.containerNames());
    // Marks the process as being stopped until endStopping, which runs after whichever branch
    // below was taken.
    stopping_.insert(listed.id());
    updated();
    StopOutcome outcome;
    // (g++ 12 mishandles braced lists inside co_await expressions: the arguments are named first.)
    if (method.kind == ServersStopMethod::Kind::homebrewService) {
        std::vector<std::string> arguments{"services", "stop", "--", method.text};
        auto brew = environment_.brewPath();
        outcome = co_await runStopTool(std::move(brew), std::move(arguments), "Ran brew services stop " + method.text + ".",
                                       "brew services stop " + method.text + " failed");
    } else if (method.kind == ServersStopMethod::Kind::container) {
        std::vector<std::string> arguments{"stop", method.text};
        auto docker = environment_.scan.dockerPath ? environment_.scan.dockerPath(context().home) : std::nullopt;
        outcome = co_await runStopTool(std::move(docker), std::move(arguments), "Stopped container " + method.text + ".",
                                       "docker stop " + method.text + " failed");
    } else if (method.kind == ServersStopMethod::Kind::refused) {
        outcome = StopOutcome::failed(method.text);
    } else {
        outcome = requestStop(listed, force);
    }
    self->endStopping(listed);
    co_return outcome;
}

Task<ServersMonitor::StopOutcome> ServersMonitor::runStopTool(std::optional<std::string> path, std::vector<std::string> arguments,
                                                              std::string success, std::string failure) {
    auto self = shared_from_this();
    if (!path) co_return StopOutcome::failed(failure + ": the tool wasn't found.");
    // Holds copies of what it uses, because it runs on another queue while this task is suspended.
    auto work = [run = environment_.scan.run, path = *path, arguments, limit = environment_.stopToolLimit] {
        return run ? run(path, arguments, limit) : std::nullopt;
    };
    auto queue = environment_.makeToolQueue ? environment_.makeToolQueue() : nullptr;
    auto result = co_await runOn(queue ? queue : environment_.scanQueue, work);
    // Comes before the result is looked at, since a tool that failed or ran out of time may still
    // have stopped something.
    self->rescan();
    if (!result) co_return StopOutcome::failed(failure + ": it didn't finish within 30 seconds.");
    if (result->status != 0) {
        std::string detail = UnicodeText::trimmingWhitespaceAndNewlines(result->errorOutput);
        // Cut by graphemes rather than bytes, so the last visible character stays whole.
        detail = UnicodeText::prefixGraphemes(detail, 300);
        co_return StopOutcome::failed(failure + " (exit status " + std::to_string(result->status) + ").",
                                      detail.empty() ? std::nullopt : std::optional(detail));
    }
    co_return StopOutcome::succeeded(success);
}

ServersMonitor::StopOutcome ServersMonitor::requestStop(const ServersEntry& entry, bool force) {
    using Refusal = ServersStopRefusal::Kind;
    auto refuse = [](Refusal kind, ServersHiddenReason reason = {}) {
        return StopOutcome::failed(ServersSystem::stopRefusal({kind, std::move(reason)}));
    };
    const ServersProcess& p = entry.process();
    if (p.pid < 2) return refuse(Refusal::kernelOrLaunchd);
    // The pidfd is opened before the facts are read again: when they still match, the signal
    // reaches this very process even if it ends and its pid is reused in between.
    OwnedFd pidfd{openPidfd(p.pid)};
    // Without a descriptor the process isn't looked up at all and is reported as already quit.
    auto live = pidfd.fd >= 0 ? environment_.discovery.processInfo(p.pid) : std::nullopt;
    const std::uint32_t uid = environment_.uid;
    if (!live) {
        rescan();
        return refuse(Refusal::alreadyQuit);
    }
    // The owner is checked in both the listed and the live record, because a running process can
    // change its uid.
    if (p.uid != uid || live->uid != uid) return refuse(Refusal::otherUser);
    if (live->pid != p.pid || !sameProcess(live->startTime, p.startTime)) {
        rescan();
        return refuse(Refusal::pidReused);
    }
    if (p.pid == context().ownPID) return refuse(Refusal::ownProcess);
    const int signal = force ? SIGKILL : SIGTERM;
    bool group = false;
    if (!entry.verdict.shown) {
        // Among hidden entries only internalPort and notStartedByYou may be signalled, and then
        // singly, as group stays false for them.
        switch (entry.verdict.reason.kind) {
            case ServersHiddenReason::Kind::internalPort:
            case ServersHiddenReason::Kind::notStartedByYou: break;
            case ServersHiddenReason::Kind::kelvory: return refuse(Refusal::ownProcess);
            default: return refuse(Refusal::hidden, entry.verdict.reason);
        }
    } else {
        using Kind = ServersOrigin::Kind;
        const auto kind = entry.verdict.origin.kind;
        // A group is signalled only if this process leads it, it isn't the monitor's own group,
        // and the server came from a terminal, shell or IDE. Pid 700 with pgid 700 can qualify;
        // with pgid 650 it is a member of another's group, and only 700 gets the signal.
        group = live->pgid == p.pid && live->pgid != environment_.ownPGID &&
                (kind == Kind::terminal || kind == Kind::shell || kind == Kind::ide);
    }
    // Linux cannot signal a group through a pidfd, so a group goes through killpg.
    const int status = group ? ::killpg(p.pid, signal)
                             : static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd.fd, signal, nullptr, 0));
    if (status != 0) return StopOutcome::failed(std::string("Couldn't stop it: ") + std::strerror(errno) + ".");

    serversLog().notice("Sent %{public}s to %{public}s %d", std::string(force ? "SIGKILL" : "SIGTERM"),
                        std::string(group ? "group" : "pid"), p.pid);
    // A mark left by an earlier request is dropped, as the wait starts afresh. The stored entry is
    // what mergeSignalled falls back on.
    stillRunning_.erase(entry.id());
    signalled_.insert_or_assign(entry.id(), entry);
    // SIGTERM can be handled or ignored, so it gets a check after five seconds. SIGKILL can't be
    // caught and gets none.
    if (!force) confirmStillRunning(p);
    rescanAfterStop();
    if (force) return StopOutcome::succeeded("Force stopped " + entry.displayName + ".");
    return StopOutcome::succeeded(group ? "Asked it and the processes it started to quit." : "Asked it to quit.");
}

void ServersMonitor::confirmStillRunning(ServersProcess process) {
    std::weak_ptr<ServersMonitor> weak = weak_from_this();
    environment_.mainQueue->asyncAfter(
        stillRunningDelay,
        [weak, process] {
            auto monitor = weak.lock();
            if (!monitor || !monitor->isRunning_) return;
            auto live = monitor->environment_.discovery.processInfo(process.pid);
            // Matching start times show that this is the process that was asked to quit, not a
            // later one with its pid.
            if (live && sameProcess(live->startTime, process.startTime))
                monitor->stillRunning_.insert(ServersProcessIdentity::of(process));
            monitor->rescan();
            // Announces the new mark at once, without waiting for the scan just requested.
            monitor->updated();
        },
        TimeBase::continuous);
}

void ServersMonitor::rescanAfterStop() {
    std::weak_ptr<ServersMonitor> weak = weak_from_this();
    // The delay gives the process time to exit; a scan at the moment of the signal could still
    // find it listening.
    environment_.mainQueue->asyncAfter(
        rescanDelay,
        [weak] {
            if (auto monitor = weak.lock()) monitor->rescan();
        },
        TimeBase::continuous);
}

}  // namespace kelvory
