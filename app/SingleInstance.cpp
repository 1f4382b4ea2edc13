/*
 * Settles whether this process may run when other copies of the same bundle exist, in passes that
 * repeat until there is an answer. A pass gathers the other copies and the lock's holder, tries
 * the lock, and lets the policy choose to wait, start or quit. While waiting, it carries out the
 * policy's actions as quit requests or signals and queues the next pass. The same request can
 * arrive from a newer copy, which ends the passes here and calls the quit handler.
 */
#include "app/SingleInstance.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "app/ShellLog.hpp"
#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/ProcessInfo.hpp"

namespace kelvory {

// The pidfd is opened before the start time is read; the other way round, the pid could pass to a
// new process between the check and the signal. If pid 812 has been reused since the copy was
// listed, the start times differ and nothing is sent. Pids below 1 name no single process and are
// refused.
bool signalInstance(const RunningInstance& instance, int signal) {
    if (instance.pid < 1) return false;
    int pidfd = openPidfd(instance.pid);
    if (pidfd < 0) return false;
    // The pidfd pins the process: if the start time still matches now, the signal reaches it.
    bool same = processStartTime(instance.pid) == instance.started;
    bool sent = same && ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
    ::close(pidfd);
    return sent;
}

SingleInstance::Environment SingleInstance::standardEnvironment(DispatchQueuePtr mainQueue,
                                                                DistributedNotificationCenter& notifications,
                                                                std::shared_ptr<RunningApplications> applications,
                                                                std::optional<std::string> bundleIdentifier) {
    Environment environment;
    environment.mainQueue = std::move(mainQueue);
    // Held as a plain pointer, so the notification centre has to outlive the guard.
    environment.notifications = &notifications;
    environment.applications = std::move(applications);
    environment.bundleIdentifier = std::move(bundleIdentifier);
    environment.lockPath = InstanceLock::defaultPath();
    environment.ownPid = ::getpid();
    environment.ownUser = ::geteuid();
    environment.userOf = processUserID;
    environment.startTime = processStartTime;
    environment.arguments = processArguments;
    environment.sendSignal = signalInstance;
    environment.timeScale = InstanceReplacement::timeScaleFrom(std::getenv(InstanceReplacement::timeScaleVariable));
    // The terminate step is still empty here; unless the caller sets it, a quit decision only
    // settles the guard and logs.
    return environment;
}

// The observer is added here and not in the constructor because its weak pointer needs a
// shared_ptr that already owns the guard. It is weak so that the callback does not keep the guard
// alive. The notification's object is this process's pid as text, the same form perform posts, so
// a request meant for pid 812 carries "812".
std::shared_ptr<SingleInstance> SingleInstance::make(Environment environment, std::function<void()> onQuitRequest) {
    auto guard = std::make_shared<SingleInstance>(std::move(environment), std::move(onQuitRequest));
    if (guard->environment_.notifications) {
        std::weak_ptr<SingleInstance> weak = guard;
        guard->quitObservation_ = guard->environment_.notifications->addObserver(
            quitRequestNotification, std::to_string(guard->environment_.ownPid),
            [weak](const Notification&) {
                if (auto self = weak.lock()) self->quitRequested();
            },
            guard->environment_.mainQueue);
    }
    return guard;
}

// The lock and the policy are built from environment_, since the parameter has already been moved
// from; environment_ must therefore stay declared before them. The policy's starting time comes
// from the main queue's clock, the one start reads later, so its waits are measured on one clock.
// An unreadable start time of our own becomes distantPast.
SingleInstance::SingleInstance(Environment environment, std::function<void()> onQuitRequest)
    : environment_(std::move(environment)),
      lock_(environment_.lockPath),
      policy_(RunningInstance{environment_.ownPid,
                              environment_.startTime ? environment_.startTime(environment_.ownPid).value_or(
                                                           InstanceReplacement::distantPast())
                                                     : InstanceReplacement::distantPast()},
              environment_.mainQueue ? environment_.mainQueue->clock().now() : WallTime::clock::now(),
              environment_.timeScale),
      onQuitRequest_(std::move(onQuitRequest)) {}

// Settling comes first, so a pass still in the queue returns at once and cannot start anything.
// This also works after a start decision, as the observer stays registered.
void SingleInstance::quitRequested() {
    platformLog().notice("A newer copy of Kelvory asked this one to quit");
    settled_ = true;
    if (onQuitRequest_) onQuitRequest_();
}

std::vector<RunningInstance> SingleInstance::otherCopies() {
    std::vector<RunningInstance> copies;
    if (!environment_.bundleIdentifier || !environment_.applications) return copies;
    for (const auto& application : environment_.applications->withBundleIdentifier(*environment_.bundleIdentifier)) {
        if (application.pid < 1 || application.pid == environment_.ownPid || application.isTerminated) continue;
        // Only a user known to be different excludes a copy; one whose user can't be read still
        // counts.
        if (environment_.userOf) {
            if (auto user = environment_.userOf(application.pid); user && *user != environment_.ownUser) continue;
        }
        // The start time is half of a copy's identity, so without it the process can't be told
        // from a later one with the same pid and is left out.
        auto started = environment_.startTime(application.pid);
        if (!started) continue;
        // Unreadable arguments count as none, which keeps the process in the list as an ordinary
        // copy. Runs with --diagnose or --ctl are skipped, so they neither hold up the start nor
        // get asked to quit as listed copies.
        auto arguments = environment_.arguments(application.pid).value_or(std::vector<std::string>{});
        if (std::ranges::any_of(arguments, [](const std::string& a) { return a == "--diagnose" || a == "--ctl"; }))
            continue;
        copies.push_back({application.pid, *started});
    }
    return copies;
}

void SingleInstance::perform(const InstanceReplacement::Action& action, const std::vector<RunningInstance>& seen) {
    using Kind = InstanceReplacement::Action::Kind;
    // Signals go only to the copy this pass saw under that pid, and only while the pid
    // still names it.
    auto signal = [&](int number) {
        // A pid that is not among the copies seen gets no signal, even though the log line has
        // been written.
        for (const auto& copy : seen)
            if (copy.pid == action.pid && environment_.sendSignal) environment_.sendSignal(copy, number);
    };
    switch (action.kind) {
        case Kind::askToQuit:
            platformLog().notice("Asking the older copy of Kelvory (pid %d) to quit", action.pid);
            if (environment_.notifications)
                (void)environment_.notifications->post(quitRequestNotification, std::to_string(action.pid));
            break;
        case Kind::terminate:
            platformLog().notice("The older copy (pid %d) hasn't quit; sending SIGTERM", action.pid);
            signal(SIGTERM);
            break;
        case Kind::forceQuit:
            platformLog().error("The older copy (pid %d) still hasn't quit; sending SIGKILL", action.pid);
            signal(SIGKILL);
            break;
    }
}

// Needs the main queue to be set. Calling it again after settling does nothing.
void SingleInstance::start() {
    if (settled_) return;
    auto others = otherCopies();
    // The holder is read before acquire is tried, so it describes who had the lock ahead of this
    // pass. It stays empty when the lock is already ours, when the recorded pid is our own, or
    // when that process has no readable start time.
    std::optional<RunningInstance> holder;
    if (!lock_.isHeld()) {
        if (auto pid = lock_.holderPid(); pid && *pid != environment_.ownPid) {
            if (auto started = environment_.startTime(*pid)) holder = RunningInstance{*pid, *started};
        }
    }
    bool held = lock_.acquire();
    auto now = environment_.mainQueue->clock().now();
    auto decision = policy_.next(others, holder, held, now);
    using Kind = InstanceReplacement::Decision::Kind;
    switch (decision.kind) {
        case Kind::wait: {
            for (const auto& action : decision.actions) perform(action, others);
            std::weak_ptr<SingleInstance> weak = weak_from_this();
            // The weak pointer lets the passes end by themselves once the guard is released.
            environment_.mainQueue->asyncAfter(passInterval, [weak] {
                if (auto self = weak.lock()) self->start();
            });
            break;
        }
        case Kind::start:
            // Set before the callback runs, so a call to start from inside it returns at once.
            settled_ = true;
            if (decision.replacedOlderCopy) platformLog().notice("Older copies of Kelvory have quit; starting");
            if (onStart_) onStart_(decision.replacedOlderCopy);
            break;
        case Kind::quit:
            settled_ = true;
            if (decision.olderCopyFailed)
                platformLog().fault("An older copy of Kelvory didn't quit; quitting without starting anything");
            else
                platformLog().notice("A newer copy of Kelvory is starting; quitting without starting anything");
            if (environment_.terminate) environment_.terminate();
            break;
    }
}

}  // namespace kelvory
