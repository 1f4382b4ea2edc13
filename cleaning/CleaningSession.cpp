/*
 * Runs cleaning mode from request to end. A request that passes the start rules waits for the
 * delay, then begin() checks the rules again, announces the input block, starts the event tap and
 * only then marks the session on and brings up covers, pointer hiding, watchdog and observers. Tap
 * notices, watchdog ticks and system notifications all lead to end(), which undoes those steps.
 * Each visible change goes through changed() to the registered observers. Callbacks hold the
 * session weakly, so none of them keeps it alive.
 */
#include "cleaning/CleaningSession.hpp"

#include "app/InputBlock.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

const Logger& cleaningLogger() {
    static const Logger logger("com.pomerind.kelvory", "cleaning");
    return logger;
}

// The constructor is private, and the callbacks rely on weak_from_this(), which works only on an
// object owned by a shared_ptr.
std::shared_ptr<CleaningSession> CleaningSession::make(Environment environment) {
    return std::shared_ptr<CleaningSession>(new CleaningSession(std::move(environment)));
}

// The helpers read environment_, not the moved-from parameter. That works because environment_ is
// declared before them and so is initialised first.
CleaningSession::CleaningSession(Environment environment)
    : environment_(std::move(environment)),
      overlays_(std::make_unique<CleaningOverlayWindows>(CleaningOverlayWindows::Environment{
          .application = environment_.application, .dispatch = environment_.dispatch, .mainQueue = environment_.mainQueue})),
      pointer_(std::make_shared<CleaningPointer>(CleaningPointer::Environment{.application = environment_.application,
                                                                              .events = environment_.events.get(),
                                                                              .center = environment_.center,
                                                                              .mainQueue = environment_.mainQueue})) {}

// Unlike end(), this records no reason and tells no observer.
CleaningSession::~CleaningSession() {
    // Never leave the machine blocked behind a session that is gone.
    pendingStart_.cancel();
    if (watchdog_) watchdog_->cancel();
    if (tap_) tap_->stop();
    if (isOn_) {
        pointer_->restore();
        if (inputBlockActive) setInputBlock(false);
    }
}

bool CleaningSession::accessibilityTrusted() const {
    return environment_.machine && ProcessTrust::isProcessTrusted(*environment_.machine);
}

bool CleaningSession::secureInputOn() const { return environment_.events && environment_.events->isSecureEventInputEnabled(); }

// A missing machine reads as not trusted, missing events as no secure input, and an empty
// isUtilityOn as off.
std::optional<CleaningRefusal> CleaningSession::wouldRefuse() const {
    const bool utilityOn = isUtilityOn && isUtilityOn();
    return CleaningStartRules::refusal(utilityOn, accessibilityTrusted(), secureInputOn());
}

// Ids only count up, so an old subscription can't erase a newer handler. The weak pointer lets a
// subscription outlive the session.
Subscription CleaningSession::observeChanges(std::function<void()> handler) {
    const int id = nextChangeObserver_++;
    changeObservers_.emplace(id, std::move(handler));
    std::weak_ptr<CleaningSession> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->changeObservers_.erase(id);
    });
}

void CleaningSession::changed() {
    // Handlers run from a copy because one may subscribe or unsubscribe while it runs, which would
    // upset a loop over the map itself. A handler removed during the pass is still called once
    // more.
    auto observers = changeObservers_;
    for (auto& [id, observer] : observers) observer();
}

void CleaningSession::requestStart() {
    if (isOn_ || isStarting_) return;
    if (auto refusal = wouldRefuse()) {
        refuse(*refusal);
        return;
    }
    isStarting_ = true;
    // Clears the message of an earlier refusal or end, so a problem found after this point belongs
    // to this attempt.
    problem_.reset();
    std::weak_ptr<CleaningSession> weak = weak_from_this();
    if (environment_.mainQueue)
        pendingStart_ = environment_.mainQueue->asyncAfter(CleaningStartRules::clickDelay, [weak] {
            if (auto self = weak.lock()) self->pendingStartFired();
        });
    changed();
}

void CleaningSession::pendingStartFired() {
    if (!isStarting_) return;
    pendingStart_ = ScheduledWork();
    // Reset before begin(), whose cancelPendingStart() then finds nothing waiting and sends no
    // extra change.
    isStarting_ = false;
    begin();
    changed();
}

void CleaningSession::cancelPendingStart() {
    pendingStart_.cancel();
    pendingStart_ = ScheduledWork();
    if (isStarting_) {
        isStarting_ = false;
        changed();
    }
}

void CleaningSession::setInputBlock(bool on) {
    // The flag changes before the post, so a listener that reads it while handling the
    // notification sees the new value.
    inputBlockActive = on;
    if (environment_.center) environment_.center->post(on ? inputBlockStartedNotification : inputBlockEndedNotification);
}

std::optional<CleaningRefusal> CleaningSession::begin() {
    if (isOn_) return std::nullopt;
    cancelPendingStart();
    // Permission or secure input may have changed during the delay, so the answer given to
    // requestStart() can't be reused.
    if (auto refusal = wouldRefuse()) {
        refuse(*refusal);
        return refusal;
    }
    if (!inputBlockActive) setInputBlock(true);
    // The number ties notices to this run. One sent by an earlier tap but handled after a restart
    // carries the old number and is dropped in handleTapNotice().
    const auto generation = gate_.begin();
    std::weak_ptr<CleaningSession> weak = weak_from_this();
    auto tap = std::make_shared<CleaningEventTap>(
        CleaningEventTap::Environment{.events = environment_.events.get(),
                                      .dispatch = environment_.dispatch,
                                      .mainQueue = environment_.mainQueue,
                                      .ownPID = environment_.ownPID},
        [weak, generation](const CleaningTapNotice& notice) {
            if (auto self = weak.lock()) self->handleTapNotice(notice, generation);
        });
    // isOn_ is still false here, so end() would return early; the gate and the input block have to
    // be undone by hand.
    if (!tap->start()) {
        gate_.end();
        if (inputBlockActive) setInputBlock(false);
        refuse(CleaningRefusal::tapNotCreated);
        return CleaningRefusal::tapNotCreated;
    }
    tap_ = tap;
    isOn_ = true;
    problem_.reset();
    lastRefusal_.reset();
    startedAt_ = environment_.dispatch ? environment_.dispatch->clock().now() : WallTime{};
    reenableCount_ = 0;
    tapDisabledChecks_ = 0;
    // Emptied before the covers appear, so they don't open with the key state of the last run.
    overlayState_.snapshot.set({});
    overlays_->show(overlayState_);
    pointer_->hide();
    startWatchdog();
    installObservers();
    cleaningLogger().notice("Cleaning mode on");
    changed();
    return std::nullopt;
}

void CleaningSession::refuse(CleaningRefusal refusal) {
    lastRefusal_ = refusal;
    problem_ = refusal.message();
    // The public marker keeps the name readable in the system log, which hides dynamic strings by
    // default.
    cleaningLogger().notice("Cleaning mode refused: %{public}s", refusal.name());
    changed();
}

void CleaningSession::end(CleaningEndReason reason) {
    // Comes before the isOn_ check, so ending a session that is only waiting to start drops that
    // start and leaves lastEnd_ alone.
    cancelPendingStart();
    if (!isOn_) return;
    if (tap_) tap_->stop();
    tap_.reset();
    gate_.end();
    pointer_->restore();
    overlays_->removeAll();
    if (watchdog_) watchdog_->cancel();
    watchdog_.reset();
    observers_.clear();
    // Cleared before the input block ends and changed() runs, so listeners find the session
    // already off. A second end() from one of them returns at once.
    isOn_ = false;
    startedAt_.reset();
    overlayState_.snapshot.set({});
    lastEnd_ = End{reason, environment_.dispatch ? environment_.dispatch->clock().now() : WallTime{}};
    problem_ = reason.message();
    if (inputBlockActive) setInputBlock(false);
    cleaningLogger().notice("Cleaning mode off: %{public}s", reason.name());
    changed();
}

void CleaningSession::handleTapNotice(const CleaningTapNotice& notice, std::int64_t generation) {
    if (!isOn_ || !gate_.accepts(generation)) return;
    switch (notice.kind) {
        case CleaningTapNotice::reenabled:
            ++reenableCount_;
            // The tap has forgotten the hold.
            overlayState_.snapshot.set({});
            cleaningLogger().notice("Cleaning mode: macOS disabled the tap; re-enabled");
            changed();
            break;
        case CleaningTapNotice::unlocked: end(CleaningEndReason::unlocked); break;
        case CleaningTapNotice::lost: end(CleaningEndReason::tapLost); break;
        case CleaningTapNotice::keys:
            // Observers hear of a key notice only when set() returns true.
            if (overlayState_.snapshot.set(notice.snapshot)) changed();
            break;
    }
}

void CleaningSession::startWatchdog() {
    if (watchdog_) watchdog_->cancel();
    std::weak_ptr<CleaningSession> weak = weak_from_this();
    if (environment_.mainQueue)
        watchdog_ = TimerSource::repeating(environment_.mainQueue, 0.5, 0, [weak] {
            if (auto self = weak.lock()) self->watchdogTick();
        });
}

void CleaningSession::watchdogTick() {
    if (!isOn_) return;
    // Counts disabled checks in a row, and a missing tap counts as disabled. Readings of off, off,
    // on, off give 1, 2, 0, 1, so a tap that recovers between ticks starts afresh. The limit is
    // left to watchdogEnd().
    if (tap_ && tap_->isEnabled())
        tapDisabledChecks_ = 0;
    else
        ++tapDisabledChecks_;
    if (auto verdict = CleaningStartRules::watchdogEnd(accessibilityTrusted(), secureInputOn(), tapDisabledChecks_))
        end(*verdict);
}

void CleaningSession::installObservers() {
    std::weak_ptr<CleaningSession> weak = weak_from_this();
    auto ending = [weak](const Notification&) {
        if (auto self = weak.lock()) self->end(CleaningEndReason::sessionEnded);
    };
    if (auto* workspace = environment_.workspaceCenter)
        for (const char* name : {Workspace::willSleepNotification, Workspace::screensDidSleepNotification,
                                 Workspace::sessionDidResignActiveNotification})
            observers_.push_back(workspace->addObserver(name, std::nullopt, environment_.mainQueue, ending));
    if (auto* distributed = environment_.distributedCenter)
        for (const char* name : {"com.apple.screenIsLocked", "com.apple.screensaver.didstart"})
            observers_.push_back(distributed->addObserver(name, std::nullopt, ending, environment_.mainQueue));
    // A changed screen layout needs the covers laid out again with the same state. The isOn_ check
    // keeps a notification handled after the end from bringing them back.
    if (auto* center = environment_.center)
        observers_.push_back(center->addObserver(AppKitNotification::applicationDidChangeScreenParameters, std::nullopt,
                                                 environment_.mainQueue, [weak](const Notification&) {
                                                     auto self = weak.lock();
                                                     if (self && self->isOn_) self->overlays_->show(self->overlayState_);
                                                 }));
}

}  // namespace kelvory
