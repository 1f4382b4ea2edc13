/*
 * Keeps the Mac awake as the session, the settings and the state of the system require. Starting,
 * stopping and extending change the session and then call evaluate(), which takes a fresh reading,
 * gets a decision, passes it to the assertion and the lid helper, and arms one timer for the next
 * check. Monitor changes and that timer lead back to evaluate(), so the decision is applied in one
 * place. deactivate() doesn't go through it and takes the state down itself.
 */
#include "keepawake/KeepAwakeController.hpp"

#include <algorithm>
#include <cstdio>

#include "keepawake/KeepAwakePolicy.hpp"
#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

using namespace KeepAwake;

// Wiring is a second step because weak_from_this() gives an empty pointer until a shared_ptr owns
// the object; callbacks set in the constructor would never reach the controller.
std::shared_ptr<KeepAwakeController> KeepAwakeController::make(Parts parts) {
    auto controller = std::shared_ptr<KeepAwakeController>(new KeepAwakeController(std::move(parts)));
    controller->wire();
    return controller;
}

// The power part is dereferenced here and must not be null. The defaults may be null, and the
// settings then keep their initial values and are never saved.
KeepAwakeController::KeepAwakeController(Parts parts) : parts_(std::move(parts)) {
    assertion_ = std::make_unique<KeepAwakeAssertion>(*parts_.power, parts_.pid);
    monitor_ = std::make_shared<KeepAwakeMonitor>(parts_.monitor);
    notifier_ = std::make_unique<KeepAwakeNotifier>(parts_.notifications);
    hotKey_ = std::make_unique<KeepAwakeHotKey>(parts_.carbon);
    lid_ = std::make_shared<KeepAwakeLidClosed>(parts_.lid);
    // Unreadable stored settings are replaced by the defaults silently, and stay until the next change.
    if (parts_.defaults)
        if (auto data = parts_.defaults->dataForKey(settingsKey))
            if (auto stored = Settings::decoding(std::string_view(reinterpret_cast<const char*>(data->data()), data->size())))
                settings_ = std::move(*stored);
    // Gives readers a power state before the first evaluate().
    power_ = monitor_->powerState();
}

// The controller owns the monitor and the lid helper, so strong captures in their callbacks would
// form a cycle and keep all of them alive.
void KeepAwakeController::wire() {
    std::weak_ptr<KeepAwakeController> weak = weak_from_this();
    monitor_->onChange = [weak] {
        if (auto self = weak.lock()) self->evaluate();
    };
    monitor_->onWillSleep = [weak] {
        if (auto self = weak.lock()) self->macWillSleep();
    };
    lid_->onChange = [weak] {
        if (auto self = weak.lock()) self->lidStateChanged();
    };
}

// The subscription holds the list weakly, so it may outlive the controller. Entries are found by
// id, because positions shift when others are removed.
Subscription KeepAwakeController::observe(std::function<void()> handler) {
    const auto id = nextObserver_++;
    observers_->emplace_back(id, std::move(handler));
    std::weak_ptr<std::vector<std::pair<std::uint64_t, std::function<void()>>>> weak = observers_;
    return Subscription([weak, id] {
        if (auto list = weak.lock()) std::erase_if(*list, [id](const auto& entry) { return entry.first == id; });
    });
}

// A handler removed during this pass is still called once from the copy, and one added during it
// waits for the next change.
void KeepAwakeController::changed() {
    // A copy: an observer may subscribe or unsubscribe while it runs.
    auto observers = *observers_;
    for (auto& [id, handler] : observers) handler();
}

void KeepAwakeController::runUpdate() {
    if (onUpdate) onUpdate();
}

// Flips the flag and tells the observers, nothing more. The hold and the hot key follow when
// evaluate() and applyShortcut() are called.
void KeepAwakeController::setActive(bool active) { assign(isActive_, active); }

// Saving happens even while inactive; only the evaluate() at the end then does nothing. Observers
// hear of the new settings before they are stored.
void KeepAwakeController::setSettings(Settings settings) {
    if (settings == settings_) return;
    // Kept from before the overwrite, so that the hot key is registered again only if the shortcut
    // itself changed.
    const auto oldShortcut = settings_.shortcut;
    settings_ = std::move(settings);
    changed();
    if (parts_.defaults) {
        const auto encoded = settings_.encoded();
        if (encoded.empty())
            parts_.defaults->removeObject(settingsKey);
        else
            parts_.defaults->set(UserDefaults::Value(UserDefaults::Data(encoded.begin(), encoded.end())), settingsKey);
    }
    if (oldShortcut != settings_.shortcut) applyShortcut();
    evaluate();
}

// While recording, the hot key is unregistered, so pressing the current combination doesn't toggle
// a session. The call with false registers it again.
void KeepAwakeController::setRecordingShortcut(bool recording) {
    assign(isRecordingShortcut_, recording);
    applyShortcut();
}

SystemState KeepAwakeController::readSystem() const {
    return SystemState{now(), monitor_->powerState(), monitor_->runningApps(), monitor_->screenLocked()};
}

bool KeepAwakeController::anyListedAppRuns(const std::set<std::string>& running) const {
    return std::ranges::any_of(settings_.automaticApps,
                               [&](const AutomaticApp& app) { return running.contains(app.bundleID); });
}

bool KeepAwakeController::startSession(const Length& length) {
    if (!isActive_) return false;
    const auto state = readSystem();
    // A refused start leaves a running session as it was. This path calls runUpdate() and not
    // evaluate(), which would clear the refusal before anyone could show it.
    if (auto reason = refusal(length, settings_, state)) {
        assign(startRefusal_, std::optional<std::string>(refusalText(*reason)));
        runUpdate();
        return false;
    }
    assign(startRefusal_, std::optional<std::string>());
    assign(session_, std::optional<Session>(Session::make(length, state.now, parts_.timeZone)));
    // An explicit start lifts the pause left by an earlier stop.
    pausedByUser_ = false;
    if (settings_.notifyWhenSessionEnds) notifier_->requestPermission();
    evaluate();
    return true;
}

void KeepAwakeController::stopSession() {
    if (!isActive_) return;
    assign(startRefusal_, std::optional<std::string>());
    assign(session_, std::optional<Session>());
    // If a listed app still runs, the evaluate() below could hold the Mac awake again at once. The
    // pause tells the policy that the user said no.
    pausedByUser_ = anyListedAppRuns(monitor_->runningApps());
    evaluate();
}

bool KeepAwakeController::extendSession(double seconds) {
    if (!isActive_ || !session_ || !session_->isTimed()) return false;
    assign(session_, std::optional<Session>(session_->extended(seconds, now())));
    evaluate();
    return true;
}

// Looks at the hold, not at the session, so it also stops a hold caused by a listed app alone. A
// stored 30 starts a session of 1800 seconds, and 0 starts an indefinite one.
void KeepAwakeController::toggleQuickStart() {
    if (decision_.hold != Hold::none) {
        stopSession();
        return;
    }
    // Minutes are turned into seconds in double: a stored length near the largest whole number
    // stays a (very long) duration instead of overflowing.
    const auto length = settings_.quickStartMinutes < 1
                            ? Length::indefinitely()
                            : Length::duration(static_cast<double>(settings_.quickStartMinutes) * 60);
    (void)startSession(length);
}

void KeepAwakeController::evaluate() {
    if (!isActive_) return;
    // A refusal lasts only until the next evaluation, whatever caused that one.
    assign(startRefusal_, std::optional<std::string>());
    const auto state = readSystem();
    assign(power_, state.power);
    // The pause ends once no listed app runs, so a later launch counts again. This must come
    // before decide(), which takes the flag.
    if (pausedByUser_) pausedByUser_ = anyListedAppRuns(state.runningApps);
    auto decision = decide(session_, settings_, state, pausedByUser_);
    // The session is cleared before the summary and the lid call below, because both read it.
    if (decision.endSession) {
        assign(session_, std::optional<Session>());
        assign(lastEnd_, std::optional<LastEnd>(LastEnd{*decision.endSession, state.now}));
        if (settings_.notifyWhenSessionEnds) notifier_->sessionEnded(*decision.endSession);
    }
    const auto details = holdSummary(session_, decision.automaticApps);
    assertion_->hold(decision.hold, details, decision.assertionDeadline, state.now);
    std::optional<std::string> problem;
    if (auto error = assertion_->lastError()) {
        // The message takes about 55 characters, well within the buffer. The code is padded to
        // eight hex digits: 5 reads 0x00000005.
        char text[96];
        std::snprintf(text, sizeof text, "macOS refused to keep the Mac awake (error 0x%08X).", static_cast<unsigned>(*error));
        problem = text;
    }
    assign(assertionProblem_, problem);
    // Both values are read before decision is moved into the field.
    const auto nextCheck = decision.nextCheck;
    const bool held = decision.hold != Hold::none;
    assign(decision_, std::move(decision));
    // The lid helper is wanted only with a session: a hold from listed apps alone doesn't ask for
    // it.
    lid_->setWanted(session_.has_value() && settings_.keepAwakeWithLidClosed && isActive_ && held,
                    settings_.keepAwakeWithLidClosed);
    scheduleDeadline(nextCheck);
    runUpdate();
}

// The new generation makes a timer block that still runs after the cancel return without acting.
void KeepAwakeController::cancelDeadline() {
    ++deadlineGeneration_;
    deadlineTimer_.cancel();
    deadlineTimer_ = {};
    deadlineAt_.reset();
}

void KeepAwakeController::scheduleDeadline(std::optional<WallTime> nextCheck) {
    if (!nextCheck) {
        cancelDeadline();
        return;
    }
    // Evaluations can come often; an unchanged deadline keeps the timer already running.
    if (deadlineAt_ && *deadlineAt_ == *nextCheck) return;
    cancelDeadline();
    deadlineAt_ = nextCheck;
    const auto generation = deadlineGeneration_;
    // A check that is 5 seconds overdue gets max(0, -5) = 0 and runs from the queue, not from
    // inside this evaluation.
    const double delay = std::max(0.0, std::chrono::duration<double>(*nextCheck - now()).count());
    std::weak_ptr<KeepAwakeController> weak = weak_from_this();
    // Measured on the clock that counts sleep, so a session ends on time even across a sleep.
    deadlineTimer_ = parts_.mainQueue->asyncAfter(
        delay,
        [weak, generation] {
            auto self = weak.lock();
            if (!self || self->deadlineGeneration_ != generation) return;
            // Cleared first, because if evaluate() asked for the same moment again, the equality
            // check in scheduleDeadline() would return and leave no timer armed.
            self->deadlineAt_.reset();
            self->evaluate();
        },
        TimeBase::continuous);
}

void KeepAwakeController::applyShortcut() {
    if (isActive_ && !isRecordingShortcut_ && settings_.shortcut) {
        std::weak_ptr<KeepAwakeController> weak = weak_from_this();
        const bool registered = hotKey_->registerShortcut(*settings_.shortcut, [weak] {
            if (auto self = weak.lock()) self->toggleQuickStart();
        });
        assign(shortcutProblem_,
               registered ? std::optional<std::string>()
                          : std::optional<std::string>("macOS refused " + settings_.shortcut->displayText() +
                                                       ". Another app may already use it."));
        return;
    }
    hotKey_->unregister();
    assign(shortcutProblem_, std::optional<std::string>());
}

// The state evaluate() reads says nothing of a coming sleep, so the session is ended here first
// and evaluate() then applies the result. Without a reason the session goes on through the sleep.
void KeepAwakeController::macWillSleep() {
    auto reason = sleepEndReason(session_, settings_);
    if (!reason) return;
    assign(session_, std::optional<Session>());
    assign(lastEnd_, std::optional<LastEnd>(LastEnd{*reason, now()}));
    if (settings_.notifyWhenSessionEnds) notifier_->sessionEnded(*reason);
    evaluate();
}

// The lid state isn't an input of the decision, so no evaluation is needed.
void KeepAwakeController::lidStateChanged() {
    assign(lidClosed_, lid_->state());
    runUpdate();
}

void KeepAwakeController::deactivate() {
    // Comes first: an evaluate() set off by a later step now returns at once, and applyShortcut()
    // below takes its unregister path.
    assign(isActive_, false);
    assign(session_, std::optional<Session>());
    pausedByUser_ = false;
    assign(startRefusal_, std::optional<std::string>());
    assign(assertionProblem_, std::optional<std::string>());
    assign(lastEnd_, std::optional<LastEnd>());
    cancelDeadline();
    monitor_->stop();
    applyShortcut();
    lid_->stop();
    assertion_->release();
    assign(decision_, Decision{});
    runUpdate();
}

// A session takes precedence over listed apps in the text, even when both are present.
std::string KeepAwakeController::statusLine(WallTime at) const {
    if (session_) return untilText(*session_, at);
    if (decision_.automaticApps.empty()) return "Not keeping your Mac awake";
    return holdSummary(std::nullopt, decision_.automaticApps);
}

}  // namespace kelvory
