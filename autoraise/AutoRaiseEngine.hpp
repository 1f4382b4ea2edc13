#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autoraise/AutoRaiseDecisionRecord.hpp"
#include "autoraise/AutoRaisePointerTap.hpp"
#include "autoraise/AutoRaiseSettings.hpp"
#include "autoraise/AutoRaiseWindowInspector.hpp"
#include "focus-agent/RestDetector.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

class DistributedNotificationCenter;
class NotificationCenter;

// Where the engine's pointer movements come from while it tracks.
class AutoRaisePointerSource {
public:
    virtual ~AutoRaisePointerSource() = default;
    virtual std::optional<AutoRaisePointerTap::Mode> start() = 0;
    virtual void stop() = 0;
};

// What the engine works with besides its settings; the utility fills it from the
// application's own objects, a test with stand-ins.
struct AutoRaiseEngineEnvironment {
    AutoRaiseSystem system;
    std::unique_ptr<AutoRaiseFocuser> focuser;
    using Handler = std::function<void(double x, double y)>;
    std::function<std::shared_ptr<AutoRaisePointerSource>(Handler onMove, Handler onTabletEvent)> pointerSource;
    std::function<CGPoint()> currentLocation;
    std::function<std::vector<MenuBarZone>()> menuBarZones;
    // Whether the application itself is active, and whether its key window is titled and not a panel.
    std::function<bool()> isActive;
    std::function<bool()> keyWindowIsTitledNonPanel;
    NotificationCenter* inProcessCenter = nullptr;              // Cleaning's input block
    DistributedNotificationCenter* distributedCenter = nullptr;  // Accessibility changes
};

// The heart of AutoRaise: follows the pointer, decides when it rests, applies the pause rules
// that need no window, hands one rest at a time to the inspector and records what came of
// it. Main thread only.
class AutoRaiseEngine : public std::enable_shared_from_this<AutoRaiseEngine> {
public:
    using Status = AutoRaiseStatus;
    struct Queued {
        CGPoint point;
        double movementStartedAt = 0;
    };

    static constexpr double jitter = 5.0;
    static constexpr int recentCapacity = 20;
    static constexpr double spaceSuppression = 0.4;
    static constexpr double trustRecheckDelay = 0.5;

    static std::shared_ptr<AutoRaiseEngine> make(AutoRaiseSettings& settings, AutoRaiseEngineEnvironment environment);
    ~AutoRaiseEngine();

    void start();
    void stop();
    void refresh();
    void refreshFocusOnlyState();
    void refreshStatus();
    void record(const AutoRaiseInspectionResult& result);

    // From the pointer source.
    void pointerMoved(double x, double y);
    void tabletActivity(double x, double y);
    // From the system's notifications (public so the page and tests can drive them).
    void activeSpaceChanged();
    void applicationActivated(std::optional<std::int32_t> pid);
    void inputBlockChanged();
    void accessibilityChanged();
    void runningApplicationsChanged();
    void agentStateChanged();
    bool updateOwnAppPause(std::optional<FocusRoute> route);

    const Status& status() const { return *status_; }
    const std::optional<AutoRaisePointerTap::Mode>& trackingMode() const { return *trackingMode_; }
    const ConflictStatus& conflict() const { return *conflict_; }
    const std::optional<AutoRaiseDecisionRecord>& lastDecision() const { return *lastDecision_; }
    const std::vector<AutoRaiseDecisionEntry>& recentDecisions() const { return recentDecisions_.entries; }
    bool isTrusted() const { return *isTrusted_; }
    bool focusOnlyAvailable() const { return *focusOnlyAvailable_; }
    bool pausedBecauseKelvoryIsActive() const { return *pausedBecauseKelvoryIsActive_; }
    FocusRoute focusRoute() const { return *focusRoute_; }
    const std::optional<FocusAgentFallback>& focusHelperFallback() const { return *focusHelperFallback_; }
    const std::vector<std::string>& appsThatRaiseThemselves() const { return *appsThatRaiseThemselves_; }
    bool isRunning() const { return running_; }
    bool hasPointerSource() const { return tap_ != nullptr; }

    AutoRaiseSettings& settings() const { return settings_; }
    AutoRaiseWindowInspector& inspector() const { return *inspector_; }
    const RestDetector& detector() const { return detector_; }
    // The rest timer's fire date and tolerance, while one is scheduled.
    std::optional<std::pair<double, double>> restTimer() const;
    const AutoRaiseEngineEnvironment& environment() const { return environment_; }

    // Any observed value changed.
    Subscription observe(std::function<void()> handler);

    // The detector's delay for a stored delay: clamped to 0.05 ... 1.0 s, 0.1 when not finite.
    static double detectorDelay(double stored);
    // The rest timer's tolerance for a stored delay.
    static double timerTolerance(double stored);

    AutoRaiseEngine(AutoRaiseSettings& settings, AutoRaiseEngineEnvironment environment);

private:
    void install();
    void applySettings();
    void startTracking();
    void stopTracking();
    void applyRestCommand(RestDetector::Command command);
    void scheduleRestTimer(double at);
    void cancelRestTimer();
    void restTimerFired();
    void evaluate(CGPoint point, double movementStartedAt);
    void runInspection(AutoRaiseInspectionRequest request);
    void reanchorAtPointer();
    RaiseMode effectiveMode() const;
    FocusRoute derivedRoute() const;
    double now() const;
    template <class F>
    void onMain(F work);

    AutoRaiseSettings& settings_;
    AutoRaiseEngineEnvironment environment_;
    std::shared_ptr<AutoRaiseWindowInspector> inspector_;
    const Logger logger_{"com.pomerind.kelvory", "autoraise"};

    Observable<Status> status_{Status::off()};
    Observable<std::optional<AutoRaisePointerTap::Mode>> trackingMode_;
    Observable<ConflictStatus> conflict_{ConflictStatus::none()};
    Observable<std::optional<AutoRaiseDecisionRecord>> lastDecision_;
    RecentHistory<AutoRaiseDecisionEntry> recentDecisions_{recentCapacity};
    Observable<bool> isTrusted_{false};
    Observable<bool> focusOnlyAvailable_{true};
    Observable<bool> pausedBecauseKelvoryIsActive_{false};
    Observable<FocusRoute> focusRoute_{FocusRoute::waitForHelper};
    Observable<std::optional<FocusAgentFallback>> focusHelperFallback_;
    Observable<std::vector<std::string>> appsThatRaiseThemselves_;

    RaiseSettings current_;
    RestDetector detector_{RaiseSettings::defaultDelay, jitter};
    std::shared_ptr<AutoRaisePointerSource> tap_;
    ScheduledWork timer_;
    std::optional<double> timerFireDate_;
    bool running_ = false;
    std::vector<Subscription> workspaceObservers_;
    std::vector<Subscription> ownAppObservers_;
    bool ownPause_ = false;
    Subscription accessibilityObserver_;
    Subscription appsObservation_;
    bool inFlight_ = false;
    std::optional<CGPoint> watchPoint_;
    double lastTabletEventAt_ = -std::numeric_limits<double>::infinity();
    std::optional<Queued> queued_;
};

}  // namespace kelvory
