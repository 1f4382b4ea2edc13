/*
 * Carries out what AppPresencePolicy decides on the application object, then checks that the menu
 * bar followed. Announced windows and re-evaluations both end in evaluate, which switches the
 * activation policy or schedules another look; after a switch to regular, checkMenuBar works
 * through its stages and logs the outcome. Delayed steps hold the presence weakly, so it must be
 * owned by a shared_ptr. The settings presenter announces each page before showing it and queues
 * requests while held.
 */
#include "app/KelvoryAppPresence.hpp"

#include "app/ShellLog.hpp"

namespace kelvory {

namespace {
std::weak_ptr<KelvoryAppPresence>& currentSlot() {
    // Weak, so the slot doesn't keep the presence alive; current() returns null once its owners
    // let go.
    static std::weak_ptr<KelvoryAppPresence> slot;
    return slot;
}
}  // namespace

std::string_view KelvoryAppPresence::stageName(Stage stage) {
    switch (stage) {
        case Stage::afterSwitch: return "afterSwitch";
        case Stage::afterSettle: return "afterSettle";
        case Stage::afterBounce: return "afterBounce";
    }
    return "afterSwitch";
}

KelvoryAppPresence::KelvoryAppPresence(std::shared_ptr<PresenceApplication> application, DispatchQueuePtr mainQueue)
    : application_(std::move(application)), mainQueue_(std::move(mainQueue)) {}

std::shared_ptr<KelvoryAppPresence> KelvoryAppPresence::current() { return currentSlot().lock(); }

void KelvoryAppPresence::startObserving() {
    currentSlot() = weak_from_this();
    std::weak_ptr<KelvoryAppPresence> weak = weak_from_this();
    // Notifications arrive on the window server's thread; the presence lives on the main queue.
    observers_ = application_->observeNotifications([weak, queue = mainQueue_] {
        // Uses its own copy of the queue pointer, because the presence may already be gone when
        // the handler runs on the other thread. The weak pointer is locked only on the main queue.
        queue->async([weak] {
            if (auto self = weak.lock()) self->scheduleReevaluation();
        });
    });
    reevaluate();
}

TimeInterval KelvoryAppPresence::now() const { return toSeconds(mainQueue_->clock().uptime()); }

// The step receives the presence as an argument and is dropped if the presence has gone, so steps
// should use that argument and not capture this.
void KelvoryAppPresence::after(TimeInterval delay, std::function<void(KelvoryAppPresence&)> step) {
    std::weak_ptr<KelvoryAppPresence> weak = weak_from_this();
    mainQueue_->asyncAfter(delay, [weak, step = std::move(step)] {
        if (auto self = weak.lock()) step(*self);
    });
}

void KelvoryAppPresence::windowWillOpen(bool userInitiated) { evaluate(policy_.windowOpened(now()), userInitiated); }

void KelvoryAppPresence::windowWillOpen() {
    if (auto presence = current()) presence->windowWillOpen(false);
}

void KelvoryAppPresence::evaluate(const std::vector<AppPresencePolicy::Action>& actions,
                                  std::optional<bool> userInitiated) {
    using Kind = AppPresencePolicy::Action::Kind;
    for (const auto& action : actions) {
        switch (action.kind) {
            case Kind::checkAgain:
                // One nanosecond more: a timer truncated to whole nanoseconds could fire just
                // before the leave time and ask again for the same moment for ever.
                after(action.delay + 1e-9, [](KelvoryAppPresence& self) { self.reevaluate(); });
                break;
            case Kind::becomeRegular: {
                if (terminating_) break;
                bool switched = application_->setActivationPolicyRegular();
                platformLog().notice(
                    "A window is open: Dock icon and menu bar on (switched: %{bool}d, announced: %{bool}d, active: "
                    "%{bool}d)",
                    switched, userInitiated.has_value(), application_->isActive());
                // userInitiated travels through all later stages: none for a re-evaluation, false
                // for an announcement through the static call, true when the user asked for the
                // window.
                after(0, [userInitiated](KelvoryAppPresence& self) {
                    self.checkMenuBar(Stage::afterSwitch, userInitiated);
                });
                break;
            }
            case Kind::becomeAccessory:
                if (terminating_) break;
                if (application_->isActive()) application_->deactivate();
                application_->setActivationPolicyAccessory();
                platformLog().notice("Last window closed: Dock icon and menu bar off");
                break;
        }
    }
}

void KelvoryAppPresence::reevaluate() {
    // Once termination has begun the policy isn't consulted, so closing windows during the quit
    // don't change the Dock icon.
    if (terminating_) return;
    const int windows = countingWindowCount();
    platformLog().debug("Re-checking the Dock presence: %d counted windows", windows);
    evaluate(policy_.evaluate(windows, application_->isHidden(), now()), std::nullopt);
}

void KelvoryAppPresence::scheduleReevaluation() {
    if (evaluationQueued_) return;
    evaluationQueued_ = true;
    after(0, [](KelvoryAppPresence& self) {
        // Cleared before the evaluation, so a notification caused by the evaluation itself queues
        // a fresh pass instead of being lost.
        self.evaluationQueued_ = false;
        self.reevaluate();
    });
}

bool KelvoryAppPresence::ownsMenuBar() const {
    auto owner = application_->menuBarOwnerPid();
    return owner && *owner == application_->ownPid();
}

int KelvoryAppPresence::countingWindowCount() const {
    int count = 0;
    for (const auto& window : application_->windows())
        if (countsForDock(window)) ++count;
    return count;
}

std::string KelvoryAppPresence::ownerName() const {
    auto name = application_->menuBarOwnerPid() ? application_->menuBarOwnerName() : std::nullopt;
    return name && !name->empty() ? *name : "nobody";
}

void KelvoryAppPresence::checkMenuBar(Stage stage, std::optional<bool> userInitiated) {
    // The last window may have closed during the delay before this stage; in accessory mode there
    // is no menu bar to check.
    if (policy_.mode != AppPresencePolicy::Mode::regular || terminating_) return;
    bool active = application_->isActive();
    int windows = countingWindowCount();
    if (ownsMenuBar()) {
        platformLog().notice("Menu bar is Kelvory's (%{public}s)", stageName(stage));
        return;
    }
    if (stage == Stage::afterSwitch) {
        // This tests whether userInitiated is present, not its value: any announced window
        // activates the application, while a plain re-evaluation does so only if it was active
        // already.
        if (active || userInitiated) application_->activate();
        after(0.3, [userInitiated](KelvoryAppPresence& self) { self.checkMenuBar(Stage::afterSettle, userInitiated); });
        return;
    }
    // The bounce is limited to a window the user asked for, an active application and fewer than
    // two counting windows. It waits 0.05 s between deactivating and activating, then 0.3 s before
    // the last check, so that check comes about 0.65 s after the first.
    if (stage == Stage::afterSettle && active && userInitiated == true && windows < 2) {
        platformLog().notice("Menu bar still %{public}s's while Kelvory is active; deactivating and activating again",
                             ownerName());
        application_->deactivate();
        after(0.05, [userInitiated](KelvoryAppPresence& self) {
            self.application_->activate();
            self.after(0.3, [userInitiated](KelvoryAppPresence& again) {
                again.checkMenuBar(Stage::afterBounce, userInitiated);
            });
        });
        return;
    }
    // Reached from afterBounce, or from afterSettle when no bounce applies. Nothing is retried
    // from here; a foreign menu bar is an error only while the application is active.
    if (active)
        platformLog().error(
            "Menu bar still belongs to %{public}s (%{public}s; Kelvory active: %{bool}d, policy regular: %{bool}d)",
            ownerName(), stageName(stage), active, application_->isActivationPolicyRegular());
    else
        platformLog().notice("Kelvory isn't active, so the menu bar stays with %{public}s (%{public}s)", ownerName(),
                             stageName(stage));
}

void PresenceAwareSettings::show(std::optional<std::string> page, std::optional<std::string> message) {
    if (holds_ > 0) {
        held_.push_back({std::move(page), std::move(message)});
        return;
    }
    if (presence_) presence_->windowWillOpen(true);
    if (settings_) settings_->show(std::move(page), std::move(message));
}

void PresenceAwareSettings::release(bool show) {
    // A release without a hold is ignored, and after two holds only the second release goes on to
    // show or drop the requests.
    if (holds_ == 0 || --holds_ > 0) return;
    if (show) showHeld();
    held_.clear();
}

void PresenceAwareSettings::showHeld() {
    // Moved out before the loop, because showHeld can run while still held: a request made from
    // within show then joins a new list instead of changing the one being walked.
    auto held = std::move(held_);
    held_.clear();
    for (auto& asked : held) {
        if (presence_) presence_->windowWillOpen(true);
        if (settings_) settings_->show(std::move(asked.page), std::move(asked.message));
    }
}

}  // namespace kelvory
