/*
 * Turns pointer movement into at most one window inspection at a time. A movement goes to the rest
 * detector, whose answer sets or cancels a single timer; when the timer fires, evaluate runs the
 * checks that need no window and passes a request to the inspector. The result returns through the
 * main queue, is recorded and releases a queued rest. Events such as a Space change, a foreign
 * activation or an input block cut into this path by bumping the inspector's generation, which
 * each request carries, and by resetting the detector's state. An engine has to come from make,
 * and movements lead nowhere before start.
 */
#include "autoraise/AutoRaiseEngine.hpp"

#include <algorithm>
#include <any>
#include <cmath>

#include "app/InputBlock.hpp"
#include "autoraise/AutoRaiseConflictScan.hpp"
#include "focus-agent/LateRaiseCheck.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"

namespace kelvory {
namespace {

FocusPoint focusPoint(CGPoint p) { return {p.x, p.y}; }

}  // namespace

// The finiteness test has to come first: comparisons with NaN are false, so std::clamp would hand
// NaN back unchanged and it would reach the timer arithmetic.
double AutoRaiseEngine::detectorDelay(double stored) {
    if (!std::isfinite(stored)) return RaiseSettings::defaultDelay;
    return std::clamp(stored, RaiseSettings::delayMin, RaiseSettings::delayMax);
}

double AutoRaiseEngine::timerTolerance(double stored) {
    if (!std::isfinite(stored) || stored > 1.0) return 0.02;
    if (stored <= 0.05) return 0.01;
    return std::min(stored / 5, 0.02);
}

// Construction takes two steps because weak_from_this yields an empty pointer until a shared_ptr
// owns the object. Callbacks installed from the constructor would never find their engine.
std::shared_ptr<AutoRaiseEngine> AutoRaiseEngine::make(AutoRaiseSettings& settings, AutoRaiseEngineEnvironment environment) {
    auto engine = std::make_shared<AutoRaiseEngine>(settings, std::move(environment));
    engine->install();
    return engine;
}

AutoRaiseEngine::AutoRaiseEngine(AutoRaiseSettings& settings, AutoRaiseEngineEnvironment environment)
    : settings_(settings), environment_(std::move(environment)) {
    // The focuser moves on into the inspector, so environment_.focuser is null from here on and
    // the rest of the engine reaches it through inspector_->focuser().
    inspector_ = std::make_shared<AutoRaiseWindowInspector>(environment_.system, std::move(environment_.focuser));
    isTrusted_.set(environment_.system.accessibility->isProcessTrusted());
}

// The settings object is held by reference and must outlive the engine, since its callback is
// cleared here. The tap and the timer are ended explicitly, without relying on the order in which
// members are destroyed.
AutoRaiseEngine::~AutoRaiseEngine() {
    settings_.onChange = nullptr;
    inspector_->focuser().agent().onStateChange(nullptr);
    if (tap_) tap_->stop();
    timer_.cancel();
}

template <class F>
void AutoRaiseEngine::onMain(F work) {
    // The queued block holds a weak pointer, so work still waiting when the engine goes away is
    // dropped instead of prolonging its life.
    std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
    environment_.system.dispatch->mainQueue()->async([weak, work = std::move(work)]() mutable {
        if (auto self = weak.lock()) work(*self);
    });
}

void AutoRaiseEngine::install() {
    std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
    // A settings change is applied directly within the caller's turn, so it has to come from the
    // main thread. The inspector's and the agent's callbacks below go through onMain instead.
    settings_.onChange = [weak] {
        if (auto self = weak.lock()) self->applySettings();
    };
    applySettings();
    inspector_->setOnSelfRaisingChange([weak] {
        if (auto self = weak.lock()) self->onMain([](AutoRaiseEngine& engine) { engine.refreshFocusOnlyState(); });
    });
    inspector_->focuser().agent().onStateChange([weak](FocusAgentState) {
        if (auto self = weak.lock()) self->onMain([](AutoRaiseEngine& engine) { engine.agentStateChanged(); });
    });
}

// Uptime is also the time base of the rest timer's deadline, so values from here can be compared
// with fire dates and handed to the detector without conversion.
double AutoRaiseEngine::now() const { return toSeconds(environment_.system.dispatch->clock().uptime()); }

// Replaces the working copy that evaluate reads. A timer already scheduled keeps its fire date;
// the new delay counts from the detector's next answer.
void AutoRaiseEngine::applySettings() {
    current_ = settings_.raiseSettings();
    detector_.delay = detectorDelay(current_.delay);
}

// A stored wish for focus-only falls back to raising while the focuser is unavailable. The setting
// itself stays untouched, so focus-only returns as soon as the focuser reports itself available
// again.
RaiseMode AutoRaiseEngine::effectiveMode() const {
    if (current_.mode == RaiseMode::raise) return RaiseMode::raise;
    return inspector_->focuser().isAvailable() ? RaiseMode::focusOnly : RaiseMode::raise;
}

FocusRoute AutoRaiseEngine::derivedRoute() const { return kelvory::focusRoute(inspector_->focuser().agent().state()); }

// ---- start and stop

void AutoRaiseEngine::start() {
    // A second start would register every observer again and handle each notification twice.
    if (running_) return;
    running_ = true;
    applySettings();
    inspector_->focuser().startAgent();
    auto main = environment_.system.dispatch->mainQueue();
    std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
    const auto ownPID = environment_.system.ownPID;
    auto& workspaceCenter = environment_.system.workspace->notificationCenter();
    workspaceObservers_.push_back(workspaceCenter.addObserver(Workspace::activeSpaceDidChangeNotification, std::nullopt, main,
                                                              [weak](const Notification&) {
                                                                  if (auto self = weak.lock()) self->activeSpaceChanged();
                                                              }));
    // Yields no pid when the user info, the key or the expected type is absent. Both users below
    // depend on that: the own-application observer ignores such a notification, because an empty
    // optional never equals ownPID, while applicationActivated treats it as a foreign activation.
    auto pidOf = [](const Notification& n) -> std::optional<std::int32_t> {
        if (!n.userInfo) return std::nullopt;
        const auto at = n.userInfo->find(Workspace::applicationUserInfoKey);
        if (at == n.userInfo->end()) return std::nullopt;
        const auto* app = std::any_cast<RunningApplicationInfo>(&at->second);
        return app ? std::optional(app->pid) : std::nullopt;
    };
    workspaceObservers_.push_back(workspaceCenter.addObserver(Workspace::didActivateApplicationNotification, std::nullopt, main,
                                                              [weak, pidOf](const Notification& n) {
                                                                  if (auto self = weak.lock()) self->applicationActivated(pidOf(n));
                                                              }));
    // The application's own activation and deactivation, as AppKit tells it.
    for (const char* name : {Workspace::didActivateApplicationNotification, Workspace::didDeactivateApplicationNotification})
        ownAppObservers_.push_back(workspaceCenter.addObserver(name, std::nullopt, main, [weak, pidOf, ownPID](const Notification& n) {
            if (auto self = weak.lock(); self && pidOf(n) == ownPID) self->updateOwnAppPause(std::nullopt);
        }));
    if (auto* center = environment_.inProcessCenter)
        for (const char* name : {inputBlockStartedNotification, inputBlockEndedNotification})
            ownAppObservers_.push_back(center->addObserver(name, std::nullopt, main, [weak](const Notification&) {
                if (auto self = weak.lock()) self->inputBlockChanged();
            }));
    // Kelvory may already be in front when the engine starts, and then no activation notification
    // arrives to set the pause.
    updateOwnAppPause(std::nullopt);
    appsObservation_ = environment_.system.workspace->observeRunningApplications(
        [weak] {
            if (auto self = weak.lock()) self->onMain([](AutoRaiseEngine& engine) { engine.runningApplicationsChanged(); });
        },
        main, true);
    if (auto* distributed = environment_.distributedCenter) {
        // The delayed block calls accessibilityChanged, which tests running_ itself, so a stop
        // during the half second of waiting leaves it without effect.
        accessibilityObserver_ = distributed->addObserver(
            ProcessTrust::accessibilityChangedNotification, std::nullopt,
            [weak, main](const Notification&) {
                // The list is settled a moment after the notification.
                (void)main->asyncAfter(
                    trustRecheckDelay,
                    [weak] {
                        if (auto self = weak.lock()) self->accessibilityChanged();
                    },
                    TimeBase::continuous);
            },
            main);
    }
    // Without Accessibility permission this creates no tap and just refreshes the status;
    // accessibilityChanged or refresh tries again later.
    startTracking();
}

void AutoRaiseEngine::stop() {
    if (!running_) return;
    // Cleared before the teardown, so that agent state changes arriving through onMain afterwards
    // no longer touch the pause, and evaluate turns away whatever still reaches it.
    running_ = false;
    stopTracking();
    inspector_->focuser().agent().stop();
    workspaceObservers_.clear();
    ownAppObservers_.clear();
    // The pause is cleared by hand because updateOwnAppPause would treat the change as a resume,
    // log it and re-anchor the detector that stopTracking has just replaced. inFlight_ stays as it
    // is: the result of an inspection still under way clears it.
    ownPause_ = false;
    inspector_->setOwnWindowInFront(false);
    pausedBecauseKelvoryIsActive_.set(false);
    accessibilityObserver_.cancel();
    appsObservation_.cancel();
    queued_.reset();
    // Comes last because the status is worked out from running_ and tap_, which must both have
    // their final values.
    refreshStatus();
}

void AutoRaiseEngine::startTracking() {
    // An existing tap makes this a plain status refresh, so callers can repeat it freely.
    if (running_ && !tap_ && environment_.system.accessibility->isProcessTrusted()) {
        std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
        auto tap = environment_.pointerSource(
            [weak](double x, double y) {
                if (auto self = weak.lock()) self->pointerMoved(x, y);
            },
            [weak](double x, double y) {
                if (auto self = weak.lock()) self->tabletActivity(x, y);
            });
        // The source becomes tap_ only after it has started. If it is refused, tap_ stays null and
        // the next refresh or permission change builds a new one.
        const auto mode = tap ? tap->start() : std::nullopt;
        if (!mode) {
            logger_.error("macOS refused both the event tap and the event monitors");
        } else {
            tap_ = std::move(tap);
            trackingMode_.set(mode);
            const auto at = environment_.currentLocation();
            // Gives the detector the pointer's present position as its anchor, as the detector
            // left by an earlier stopTracking knows nothing of it.
            applyRestCommand(detector_.reanchor(focusPoint(at)));
            logger_.info("following the pointer with %{public}s",
                         std::string(*mode == AutoRaisePointerTap::Mode::eventTap ? "a listen-only event tap" : "AppKit event monitors"));
        }
    }
    if (running_) refreshStatus();
}

void AutoRaiseEngine::stopTracking() {
    if (tap_) tap_->stop();
    tap_.reset();
    trackingMode_.set(std::nullopt);
    watchPoint_.reset();
    cancelRestTimer();
    // A new detector drops the anchor and any suppression of the old one. The delay has to be
    // passed in again, or a restart would fall back to whatever the constructor is given instead
    // of the user's setting.
    detector_ = RestDetector(detectorDelay(current_.delay), jitter);
    // A request carries the generation it was made under, so one still under way no longer matches
    // after this.
    inspector_->bumpGeneration();
}

// ---- the pointer and the rest timer

void AutoRaiseEngine::pointerMoved(double x, double y) {
    const FocusPoint p{x, y};
    // watchPoint_ is the place of the last rest sent for inspection, and it stays set after the
    // result arrives. With a jitter of 5, a watch point at x = 100 survives a horizontal move to
    // 105, since the distance must exceed 5, but a move to 106 drops it and outdates the
    // inspection. Resetting it limits this to one bump per rest.
    if (watchPoint_ && pointDistance(focusPoint(*watchPoint_), p) > detector_.jitter) {
        watchPoint_.reset();
        inspector_->bumpGeneration();
    }
    applyRestCommand(detector_.pointerMoved(p, now()));
}

// Carries out the detector's answer; the detector itself never touches a timer. The answer none
// leaves a scheduled timer running.
void AutoRaiseEngine::applyRestCommand(RestDetector::Command command) {
    switch (command.kind) {
        case RestDetector::Command::Kind::schedule: scheduleRestTimer(command.at); break;
        case RestDetector::Command::Kind::cancel: cancelRestTimer(); break;
        case RestDetector::Command::Kind::none: break;
    }
}

void AutoRaiseEngine::scheduleRestTimer(double at) {
    const double t = now();
    // A date already past becomes now: at t = 10.0, an asked 9.9 fires at 10.0, while 10.1 stays
    // 10.1.
    const double fire = t + std::max(0.0, at - t);
    // One timer: moving its fire date replaces what is scheduled.
    timer_.cancel();
    timerFireDate_ = fire;
    std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
    timer_ = environment_.system.dispatch->mainQueue()->schedule(
        Deadline{TimeBase::uptime, toNanoseconds(fire)}, timerTolerance(settings_.delay()), [weak] {
            if (auto self = weak.lock()) self->restTimerFired();
        });
}

void AutoRaiseEngine::cancelRestTimer() {
    timer_.cancel();
    timer_ = {};
    // restTimer reports a pending timer by this date alone, so it has to go together with the
    // timer.
    timerFireDate_.reset();
}

std::optional<std::pair<double, double>> AutoRaiseEngine::restTimer() const {
    if (!timerFireDate_) return std::nullopt;
    return std::pair{*timerFireDate_, timerTolerance(settings_.delay())};
}

void AutoRaiseEngine::restTimerFired() {
    // Timer and date are cleared before the detector is asked, because the reschedule case sets
    // both anew and a later clearing would wipe them out.
    timer_ = {};
    timerFireDate_.reset();
    const double t = now();
    const auto fire = detector_.fire(t);
    switch (fire.kind) {
        case RestDetector::Fire::Kind::evaluate:
            // When the detector holds no arming time, the movement counts as having started now.
            evaluate({fire.point.x, fire.point.y}, detector_.armedAt.value_or(t));
            break;
        case RestDetector::Fire::Kind::reschedule: scheduleRestTimer(fire.at); break;
        case RestDetector::Fire::Kind::idle: break;
    }
}

// ---- evaluation

void AutoRaiseEngine::evaluate(CGPoint point, double movementStartedAt) {
    // A timer set earlier can still fire after tracking has stopped or while input is blocked, so
    // the conditions are tested again at this point.
    if (!running_ || !tap_ || inputBlockActive) return;
    RaiseSettings settings = current_;
    // The copy carries the mode in force, so the preflight check and the inspector both see the
    // fallback to raising.
    settings.mode = effectiveMode();
    // Read once and used for both the pause verdict and the request, so that the two can't
    // disagree if the agent changes state.
    const auto route = derivedRoute();
    if (updateOwnAppPause(route)) return;

    std::optional<RunningApplicationInfo> frontmost;
    for (const auto& app : environment_.system.workspace->runningApplications())
        if (app.isActive) frontmost = app;
    const auto generation = inspector_->generation();
    const auto menuBars = environment_.menuBarZones();
    // Other kinds of conflict status don't hold back a rest; just an app that is raising windows
    // itself is passed on.
    const auto conflicting = conflict_->kind == ConflictStatus::Kind::raising ? std::optional(conflict_->name) : std::nullopt;
    const bool kelvoryActive = environment_.isActive && environment_.isActive();
    const double t = now();
    const auto input = AutoRaiseWindowInspector::readInput(*environment_.system.events, t, movementStartedAt, lastTabletEventAt_);
    // Workspace gives missing names as empty strings; turning them into empty optionals keeps an
    // empty identifier from being taken for a real one.
    auto present = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); };
    const auto bundleID = frontmost ? present(frontmost->bundleIdentifier) : std::nullopt;
    const auto name = frontmost ? present(frontmost->localizedName) : std::nullopt;

    // Checked before inFlight_, so a rest that is refused here is recorded at once and doesn't
    // displace one that is waiting.
    if (auto reason = Preflight::check(input, settings, menuBars, bundleID, name, focusPoint(point), conflicting,
                                       *pausedBecauseKelvoryIsActive_)) {
        record({Decision::skip(*reason), std::nullopt, std::nullopt, false});
        return;
    }
    if (inFlight_) {
        // There is one slot and the newest rest wins: with A under inspection, a rest at B and
        // then one at C leave just C to be evaluated.
        queued_ = Queued{point, movementStartedAt};
        return;
    }
    inFlight_ = true;
    watchPoint_ = point;
    AutoRaiseInspectionRequest request;
    request.point = point;
    request.generation = generation;
    request.settings = settings;
    request.menuBars = menuBars;
    if (frontmost) request.frontmostPID = frontmost->pid;
    request.frontmostBundleID = bundleID;
    request.frontmostName = name;
    request.frontmostIsAccessory = frontmost && frontmost->activationPolicy == ActivationPolicy::accessory;
    request.conflictingApp = conflicting;
    request.movementStartedAt = movementStartedAt;
    request.tabletEventAt = lastTabletEventAt_;
    request.kelvoryActive = kelvoryActive;
    request.route = route;
    // The inspection begins in a later turn of the main queue. The generation was read above, so a
    // movement handled in between already makes this request outdated.
    onMain([request = std::move(request)](AutoRaiseEngine& self) mutable { self.runInspection(std::move(request)); });
}

void AutoRaiseEngine::runInspection(AutoRaiseInspectionRequest request) {
    std::weak_ptr<AutoRaiseEngine> weak = weak_from_this();
    auto main = environment_.system.dispatch->mainQueue();
    // The inspector has to answer each request, since inFlight_ is cleared nowhere but in this
    // reply and later rests would otherwise wait in the queue for good.
    inspector_->inspect(std::move(request), [weak, main](AutoRaiseInspectionResult result) {
        main->async([weak, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            self->refreshFocusOnlyState();
            // Must be cleared before the queued rest is evaluated, or evaluate would put it
            // straight back into the queue. The exchange empties the slot first, and the rest goes
            // through all the checks again, because conditions may have changed while it waited.
            self->inFlight_ = false;
            self->record(result);
            if (auto queued = std::exchange(self->queued_, std::nullopt)) self->evaluate(queued->point, queued->movementStartedAt);
        });
    });
}

// ---- pauses and the system's events

bool AutoRaiseEngine::updateOwnAppPause(std::optional<FocusRoute> route) {
    // The verdict stays false while the engine isn't running or when the environment's functions
    // are unset. A caller without a route gets the one derived from the agent's present state.
    bool verdict = false;
    if (running_) {
        const bool active = environment_.isActive && environment_.isActive();
        const bool titled = environment_.keyWindowIsTitledNonPanel && environment_.keyWindowIsTitledNonPanel();
        verdict = OwnAppPause::shouldPause(active, titled, effectiveMode(), route.value_or(derivedRoute()));
    }
    inspector_->setOwnWindowInFront(verdict);
    pausedBecauseKelvoryIsActive_.set(verdict);
    // The flags above are written on each call, but bumping, recording and re-anchoring happen on
    // a change alone. Otherwise each rest during a pause would add another entry to the history.
    if (verdict != ownPause_) {
        ownPause_ = verdict;
        if (verdict) {
            inspector_->bumpGeneration();
            watchPoint_.reset();
            record({Decision::skip(SkipReason::Kind::kelvoryInFront), std::nullopt, std::nullopt, false});
        } else {
            logger_.info("resumed: Kelvory's own window is no longer in front");
            reanchorAtPointer();
        }
    }
    return verdict;
}

void AutoRaiseEngine::reanchorAtPointer() { applyRestCommand(detector_.reanchor(focusPoint(environment_.currentLocation()))); }

void AutoRaiseEngine::tabletActivity(double x, double y) {
    const double t = now();
    // The last event starts at minus infinity, so the first tablet event has an infinite gap and
    // is recorded. Within a stroke the gaps stay below the grace period, which leaves one entry
    // per burst.
    const double since = t - lastTabletEventAt_;
    lastTabletEventAt_ = t;
    if (inFlight_ || watchPoint_) {
        inspector_->bumpGeneration();
        watchPoint_.reset();
    }
    applyRestCommand(detector_.reanchor({x, y}));
    if (since >= Preflight::tabletGrace) record({Decision::skip(SkipReason::Kind::tabletDrawing), std::nullopt, std::nullopt, false});
}

void AutoRaiseEngine::activeSpaceChanged() {
    inspector_->bumpGeneration();
    // Rests are suppressed for 0.4 s from now: a change at uptime 100.0 holds them back until
    // 100.4.
    applyRestCommand(detector_.suppress(now() + spaceSuppression, focusPoint(environment_.currentLocation())));
}

void AutoRaiseEngine::applicationActivated(std::optional<std::int32_t> pid) {
    if (pid) {
        // The activation of the process the inspector has pending is taken as the effect of its
        // own work; bumping the generation here would outdate that very inspection.
        if (auto pending = inspector_->pending(); pending && pending->pid == *pid) return;
    }
    inspector_->bumpGeneration();
    watchPoint_.reset();
    reanchorAtPointer();
}

void AutoRaiseEngine::inputBlockChanged() {
    if (!running_) return;
    // Runs for both the start and the end of a block. Dropping the queued rest keeps a position
    // from before the change from being evaluated after it.
    inspector_->bumpGeneration();
    queued_.reset();
    reanchorAtPointer();
}

void AutoRaiseEngine::accessibilityChanged() {
    if (!running_) return;
    if (environment_.system.accessibility->isProcessTrusted()) {
        startTracking();
    } else {
        stopTracking();
        // Needed here because stopTracking, unlike startTracking, doesn't refresh the status.
        refreshStatus();
    }
}

void AutoRaiseEngine::runningApplicationsChanged() {
    // Set before the status, which is computed from the stored conflict.
    conflict_.set(AutoRaiseConflictScan::currentStatus(*environment_.system.workspace));
    refreshStatus();
}

void AutoRaiseEngine::refresh() {
    runningApplicationsChanged();
    if (running_ && !tap_) startTracking();
}

void AutoRaiseEngine::agentStateChanged() {
    // Reads the state afresh, because the callback reaches here through the main queue and the
    // agent may have moved on since.
    const auto state = inspector_->focuser().agent().state();
    focusRoute_.set(kelvory::focusRoute(state));
    focusHelperFallback_.set(state.fallback());
    // The route is one of the inputs of the pause verdict, so a new route can begin or end a pause
    // without any change of window.
    if (running_) updateOwnAppPause(std::nullopt);
}

void AutoRaiseEngine::refreshFocusOnlyState() {
    focusOnlyAvailable_.set(inspector_->focuser().isAvailable());
    appsThatRaiseThemselves_.set(inspector_->focuser().selfRaisingNames());
}

// ---- reporting

void AutoRaiseEngine::refreshStatus() {
    refreshFocusOnlyState();
    // Must precede the status, which reads the stored value back.
    isTrusted_.set(environment_.system.accessibility->isProcessTrusted());
    status_.set(Status::of(running_, *isTrusted_, tap_ != nullptr, *conflict_));
}

void AutoRaiseEngine::record(const AutoRaiseInspectionResult& result) {
    const auto report = AutoRaiseDecisionReport::of(result, environment_.system.dispatch->clock().now());
    // The history isn't observable itself; appending before lastDecision_ is set means an observer
    // of that value finds the entry already in the list.
    recentDecisions_.append(report.entry);
    logger_.emit(report.level, report.logMessage);
    lastDecision_.set(report.record);
}

Subscription AutoRaiseEngine::observe(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    // The returned subscription owns the ten inner ones through this shared list and ends them
    // together. A single refresh can change several values, so the handler may run more than once
    // for it.
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    auto call = [shared](const auto&) { (*shared)(); };
    subscriptions->push_back(status_.observe(call));
    subscriptions->push_back(trackingMode_.observe(call));
    subscriptions->push_back(conflict_.observe(call));
    subscriptions->push_back(lastDecision_.observe(call));
    subscriptions->push_back(isTrusted_.observe(call));
    subscriptions->push_back(focusOnlyAvailable_.observe(call));
    subscriptions->push_back(pausedBecauseKelvoryIsActive_.observe(call));
    subscriptions->push_back(focusRoute_.observe(call));
    subscriptions->push_back(focusHelperFallback_.observe(call));
    subscriptions->push_back(appsThatRaiseThemselves_.observe(call));
    return Subscription([subscriptions] { subscriptions->clear(); });
}

}  // namespace kelvory
