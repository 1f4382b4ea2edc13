#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleaning/CleaningCore.hpp"
#include "cleaning/CleaningEventTap.hpp"
#include "cleaning/CleaningOverlay.hpp"
#include "cleaning/CleaningPointer.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {

class Logger;

// The state machine of cleaning mode: takes a start request, refuses it or starts one second
// later, announces the input block, runs the tap, covers the screens, hides the pointer, and
// watches for the reasons to end. Main thread only.
class CleaningSession : public std::enable_shared_from_this<CleaningSession> {
public:
    struct Environment {
        std::shared_ptr<simmac::MachineAccess> machine;  // the privacy checks
        std::shared_ptr<Application> application;
        std::shared_ptr<QuartzEventServices> events;
        DispatchEnvironment* dispatch = nullptr;
        DispatchQueuePtr mainQueue;
        NotificationCenter* center = nullptr;           // the default in-process centre
        NotificationCenter* workspaceCenter = nullptr;  // the shared workspace's
        DistributedNotificationCenter* distributedCenter = nullptr;
        std::int64_t ownPID = 0;
    };
    struct End {
        CleaningEndReason reason;
        WallTime at;
        friend bool operator==(const End&, const End&) = default;
    };

    static std::shared_ptr<CleaningSession> make(Environment environment);
    ~CleaningSession();

    void requestStart();
    void end(CleaningEndReason reason);
    void cancelPendingStart();
    std::optional<CleaningRefusal> begin();
    void handleTapNotice(const CleaningTapNotice& notice, std::int64_t generation);
    void watchdogTick();

    bool isOn() const { return isOn_; }
    bool isStarting() const { return isStarting_; }
    const std::optional<std::string>& problem() const { return problem_; }
    const std::optional<CleaningRefusal>& lastRefusal() const { return lastRefusal_; }
    const std::optional<End>& lastEnd() const { return lastEnd_; }
    const std::optional<WallTime>& startedAt() const { return startedAt_; }
    int reenableCount() const { return reenableCount_; }
    int tapDisabledChecks() const { return tapDisabledChecks_; }
    const CleaningSessionGate& gate() const { return gate_; }
    const std::shared_ptr<CleaningEventTap>& tap() const { return tap_; }
    CleaningOverlayState& overlayState() { return overlayState_; }
    const CleaningOverlayState& overlayState() const { return overlayState_; }
    const CleaningOverlayWindows& overlays() const { return *overlays_; }
    const CleaningPointer& pointer() const { return *pointer_; }
    const Environment& environment() const { return environment_; }

    // Whether the Cleaning utility runs; false until the utility says otherwise.
    std::function<bool()> isUtilityOn = [] { return false; };

    // The three readings of the start rule, taken now.
    bool accessibilityTrusted() const;
    bool secureInputOn() const;
    std::optional<CleaningRefusal> wouldRefuse() const;

    // Tells `handler` after every change of what the session shows.
    Subscription observeChanges(std::function<void()> handler);

private:
    explicit CleaningSession(Environment environment);
    void pendingStartFired();
    void refuse(CleaningRefusal refusal);
    void startWatchdog();
    void installObservers();
    void setInputBlock(bool on);
    void changed();

    Environment environment_;
    bool isOn_ = false;
    bool isStarting_ = false;
    CleaningOverlayState overlayState_;
    std::optional<std::string> problem_;
    std::optional<CleaningRefusal> lastRefusal_;
    std::optional<End> lastEnd_;
    std::optional<WallTime> startedAt_;
    int reenableCount_ = 0;
    std::shared_ptr<CleaningEventTap> tap_;
    std::unique_ptr<CleaningOverlayWindows> overlays_;
    std::shared_ptr<CleaningPointer> pointer_;
    ScheduledWork pendingStart_;
    std::shared_ptr<TimerSource> watchdog_;
    int tapDisabledChecks_ = 0;
    CleaningSessionGate gate_;
    std::vector<Subscription> observers_;
    std::map<int, std::function<void()>> changeObservers_;
    int nextChangeObserver_ = 0;
};

// "com.pomerind.kelvory" / "cleaning".
const Logger& cleaningLogger();

}  // namespace kelvory
