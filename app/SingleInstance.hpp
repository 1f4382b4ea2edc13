#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/InstanceLock.hpp"
#include "app/InstanceReplacement.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

class DistributedNotificationCenter;

// One running application as the workspace lists it.
struct RunningApplication {
    std::int32_t pid = 0;
    bool isTerminated = false;
};

// The running applications of this user that carry a bundle identifier. The workspace
// stand-in over the simulated Mac implements it.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    virtual std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) = 0;
};

// Sends a signal to a copy only while its pid still names that copy: the start time is
// checked again through a pidfd right before the signal. False when it is gone or changed.
bool signalInstance(const RunningInstance& instance, int signal);

// The single-instance guard of a normal run: passes every 0.1 s on the main queue until
// this copy may start (onStart) or must quit (terminate), and answers a newer copy's quit
// request (onQuitRequest).
class SingleInstance : public std::enable_shared_from_this<SingleInstance> {
public:
    static constexpr const char* quitRequestNotification = "com.pomerind.kelvory.quitRequest";
    static constexpr TimeInterval passInterval = 0.1;

    struct Environment {
        DispatchQueuePtr mainQueue;
        DistributedNotificationCenter* notifications = nullptr;
        std::shared_ptr<RunningApplications> applications;
        std::optional<std::string> bundleIdentifier;
        std::string lockPath;  // InstanceLock::defaultPath() for the application
        std::int32_t ownPid = 0;
        uid_t ownUser = 0;
        // The effective user of a process (processUserID); none when unreadable. Copies of
        // other users are not this user's copies: they are neither counted nor signalled.
        std::function<std::optional<uid_t>(std::int32_t)> userOf;
        std::function<std::optional<WallTime>(std::int32_t)> startTime;                      // processStartTime
        std::function<std::optional<std::vector<std::string>>(std::int32_t)> arguments;   // processArguments
        std::function<bool(const RunningInstance&, int)> sendSignal;                       // signalInstance
        std::function<void()> terminate;  // asks the application to terminate
        // Shortens the replacement's waits for tests (InstanceReplacement::timeScaleVariable).
        double timeScale = 1;
    };

    // Fills the defaults of an Environment for this process (pid, /proc readers, signals).
    static Environment standardEnvironment(DispatchQueuePtr mainQueue, DistributedNotificationCenter& notifications,
                                           std::shared_ptr<RunningApplications> applications,
                                           std::optional<std::string> bundleIdentifier);

    static std::shared_ptr<SingleInstance> make(Environment environment, std::function<void()> onQuitRequest);

    void setOnStart(std::function<void(bool replacedOlderCopy)> onStart) { onStart_ = std::move(onStart); }
    // One pass; further passes schedule themselves until settled.
    void start();
    bool settled() const { return settled_; }
    const InstanceReplacement& policy() const { return policy_; }

    SingleInstance(Environment environment, std::function<void()> onQuitRequest);

private:
    void quitRequested();
    void perform(const InstanceReplacement::Action& action, const std::vector<RunningInstance>& seen);
    std::vector<RunningInstance> otherCopies();

    Environment environment_;
    InstanceLock lock_;
    InstanceReplacement policy_;
    std::function<void()> onQuitRequest_;
    std::function<void(bool)> onStart_;
    bool settled_ = false;
    Subscription quitObservation_;
};

}  // namespace kelvory
