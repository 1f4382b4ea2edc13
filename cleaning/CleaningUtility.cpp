/*
 * Joins the cleaning session, its menu bar item, the settings page and the control commands into
 * one utility. The session holds the state; this code wires callbacks to it, passes its changes on
 * to the page's observers and turns its readings into a status reply. start() and stop() switch
 * the menu entries and the flag that the session's start rule asks for. make() has to run wire()
 * before the object is used, as the session takes the utility to be off until then.
 */
#include "cleaning/CleaningUtility.hpp"

#include <cmath>

#include "houses/HouseManager.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/foundation/DateText.hpp"

namespace kelvory {

namespace {

std::string dateText(WallTime moment) { return DateText::iso8601(moment, {.zone = ISO8601Format::Zone::localCompact}); }

}  // namespace

// Fills the session's environment from the application's. Without a machine there are no event
// services, and without an application the process id is 0 and there is no workspace centre to
// observe.
std::shared_ptr<CleaningUtility> CleaningUtility::make(const UtilityEnvironment& environment) {
    CleaningSession::Environment session{
        .machine = environment.machine,
        .application = environment.application,
        .events = environment.machine ? std::make_shared<QuartzEventServices>(
                                            environment.machine, environment.application ? environment.application->pid() : 0)
                                      : nullptr,
        .dispatch = environment.dispatch,
        .mainQueue = environment.mainQueue,
        .center = &NotificationCenter::defaultCenter(),
        .workspaceCenter = environment.application ? &environment.application->workspace()->notificationCenter() : nullptr,
        .distributedCenter = &DistributedNotificationCenter::defaultCenter(),
        .ownPID = environment.application ? environment.application->pid() : 0};
    return make(environment, std::move(session));
}

std::shared_ptr<CleaningUtility> CleaningUtility::make(const UtilityEnvironment& environment, CleaningSession::Environment session) {
    auto utility = std::shared_ptr<CleaningUtility>(new CleaningUtility(environment, std::move(session)));
    // Can't be done in the constructor: weak_from_this() is empty until a shared_ptr owns the
    // object, and the callbacks would never find it.
    utility->wire();
    return utility;
}

CleaningUtility::CleaningUtility(const UtilityEnvironment& environment, CleaningSession::Environment session)
    : environment_(environment),
      session_(CleaningSession::make(std::move(session))),
      statusItem_(CleaningStatusItem::make(session_, environment.statusItems)) {}

void CleaningUtility::wire() {
    // The utility owns the session and the status item, which store these callbacks. A strong
    // pointer in them would form a cycle and keep all three alive.
    std::weak_ptr<CleaningUtility> weak = weak_from_this();
    statusItem_->onOpenSettings = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto presenter = self->environment_.settings.lock()) presenter->show(self->id(), std::nullopt);
    };
    session_->isUtilityOn = [weak] {
        auto self = weak.lock();
        return self && self->isRunning_;
    };
    sessionChanges_ = session_->observeChanges([weak] {
        if (auto self = weak.lock()) self->changed();
    });
    // Back from System Settings, the page shows the permission as it is now.
    if (auto* center = session_->environment().center)
        activation_ = center->addObserver(AppKitNotification::applicationDidBecomeActive, std::nullopt,
                                          session_->environment().mainQueue, [weak](const Notification&) {
                                              auto self = weak.lock();
                                              // pageTrust_ has a value only while a settings page
                                              // is in use, so without one there is nothing to
                                              // refresh.
                                              if (!self || !self->pageTrust_) return;
                                              self->pageTrust_ = self->session_->accessibilityTrusted();
                                              self->changed();
                                          });
}

void CleaningUtility::changed() {
    // Works on a copy, as in the session, because a handler may add or remove observers while it
    // runs.
    auto observers = pageObservers_;
    for (auto& [id, observer] : observers) observer();
}

Subscription CleaningUtility::observePageChanges(std::function<void()> handler) {
    const int id = nextObserver_++;
    pageObservers_.emplace(id, std::move(handler));
    std::weak_ptr<CleaningUtility> weak = weak_from_this();
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->pageObservers_.erase(id);
    });
}

void CleaningUtility::start() {
    if (isRunning_) return;
    isRunning_ = true;
    statusItem_->install();
    std::weak_ptr<CleaningUtility> weak = weak_from_this();
    // The entry is looked up by id, so stop() can remove it with the same key. The rows are built
    // at each call, and a utility that is gone yields none.
    HouseManager::utilityMenus()[id()] = [weak]() -> std::vector<StatusMenuItem> {
        auto self = weak.lock();
        return self ? self->statusItem_->menuItems() : std::vector<StatusMenuItem>{};
    };
    changed();
}

void CleaningUtility::stop() {
    // The clean-up runs even if the utility was never started; only the flag and its change notice
    // depend on isRunning_. Ending the session first gives the input back before the menu entries
    // go.
    session_->end(CleaningEndReason::utilityStopped);
    session_->cancelPendingStart();
    HouseManager::utilityMenus().erase(id());
    statusItem_->remove();
    if (isRunning_) {
        isRunning_ = false;
        changed();
    }
}

void CleaningUtility::openAccessibilitySettings() {
    // Both results are dropped because the user's answer comes later. The page picks it up when
    // the application becomes active again.
    if (environment_.machine) (void)ProcessTrust::isProcessTrustedWithOptions(*environment_.machine, true);
    if (environment_.application) (void)environment_.application->workspace()->open(accessibilitySettingsURL);
}

ui::View CleaningUtility::settingsView() {
    // Read once and kept, so rebuilding the page for a session change doesn't ask for the
    // permission again. Disappearing clears it, and the next visit takes a new reading.
    if (!pageTrust_) pageTrust_ = session_->accessibilityTrusted();
    std::weak_ptr<CleaningUtility> weak = weak_from_this();
    return CleaningSettingsView{.isRunning = isRunning_,
                                .session = session_,
                                .accessibilityTrusted = *pageTrust_,
                                .openAccessibilitySettings =
                                    [weak] {
                                        if (auto self = weak.lock()) self->openAccessibilitySettings();
                                    }}
        .body()
        .onDisappear([weak] {
            if (auto self = weak.lock()) self->pageTrust_.reset();
        });
}

// The names must match the strings compared in handleControl(), where a name without a branch ends
// in the usage error.
std::vector<ControlCommandSpec> CleaningUtility::controlCommands() const {
    return {
        {.name = "status",
         .summary = "Whether cleaning mode is on, the tap, the ⌘ keys and hold progress, overlays, Accessibility, secure "
                    "input, and why it last ended",
         .changesState = false},
        {.name = "start",
         .summary = "Start cleaning mode after 1 s, as the menu bar item does (blocks the keyboard and trackpad until both "
                    "⌘ keys are held for 3 s)",
         .changesState = true},
        {.name = "stop", .summary = "End cleaning mode (the keyboard and trackpad work again)", .changesState = true},
    };
}

ControlValue CleaningUtility::statusReply(std::optional<std::string> note) const {
    const auto& s = *session_;
    // Permission and secure input are read once, so the fields shown and the wouldRefuse answer
    // below rest on the same readings.
    const bool trusted = s.accessibilityTrusted();
    const bool secure = s.secureInputOn();
    const auto snapshot = s.overlayState().snapshot.value();
    // Hold progress needs the current time on the cleaning clock; with no dispatch environment it
    // is worked out for time 0.
    const double now = s.environment().dispatch ? CleaningClock::now(s.environment().dispatch->clock()) : 0;
    const auto& application = s.environment().application;
    // Progress is rounded to two decimals: 0.666 becomes 66.6, then 67, then 0.67.
    ControlValue::Object reply{
        {"running", isRunning_},
        {"on", s.isOn()},
        {"starting", s.isStarting()},
        {"accessibility", trusted},
        {"secureInput", secure},
        {"tap", ControlValue::object({{"installed", s.isOn()},
                                      {"enabled", s.tap() && s.tap()->isEnabled()},
                                      {"reenabledCount", s.reenableCount()}})},
        {"keys", ControlValue::object({{"leftCommand", snapshot.leftDown},
                                       {"rightCommand", snapshot.rightDown},
                                       {"holding", snapshot.holdStart.has_value()},
                                       {"progress", ControlValue::number(std::round(snapshot.progress(now) * 100) / 100)}})},
        {"overlays", s.overlays().panels().size()},
        {"pointer", ControlValue::object({{"hidden", s.pointer().isHidden()},
                                          {"kelvoryActive", application && application->isActive()}})},
        {"inputBlockSignal", inputBlockActive},
        {"menuBarItem", statusItem_->item() != nullptr},
    };
    // From here on a key is added only when it has a value, so a reader must take a missing key as
    // none.
    if (s.startedAt()) reply.emplace("startedAt", dateText(*s.startedAt()));
    if (auto refusal = CleaningStartRules::refusal(isRunning_, trusted, secure)) reply.emplace("wouldRefuse", refusal->name());
    if (s.lastRefusal()) reply.emplace("lastRefusal", s.lastRefusal()->name());
    if (s.lastEnd())
        reply.emplace("lastEnd", ControlValue::object({{"reason", s.lastEnd()->reason.name()}, {"at", dateText(s.lastEnd()->at)}}));
    if (s.problem()) reply.emplace("problem", *s.problem());
    if (note) reply.emplace("note", *note);
    return ControlValue(std::move(reply));
}

Task<std::expected<ControlValue, ControlError>> CleaningUtility::handleControl(std::string command, ControlArguments) {
    // The coroutine's own strong pointer keeps the utility, and with it the session that the
    // reference below names, alive across the wait.
    auto self = shared_from_this();
    auto& session = *self->session_;
    if (command == "status") co_return self->statusReply(std::nullopt);
    if (command == "start") {
        if (session.isOn()) co_return self->statusReply("Cleaning mode was already on.");
        // Asks the rule directly instead of going through requestStart(), so a refusal is answered
        // at once, without the delay, and leaves the session's last refusal and problem unchanged.
        if (auto refusal = CleaningStartRules::refusal(self->isRunning_, session.accessibilityTrusted(), session.secureInputOn()))
            co_return std::unexpected(ControlError::failed("Not started: " + refusal->message()));
        session.requestStart();
        // Longer than the start delay: by then the start has happened or been refused.
        if (co_await kelvory::sleep(1.2) == SleepResult::cancelled)
            co_return std::unexpected(ControlError::failed("Cancelled."));
        if (self->session_->isOn())
            co_return self->statusReply("Hold both ⌘ keys for 3 s to unlock, or run: Kelvory --ctl cleaning stop");
        // requestStart() cleared the old problem, so one present now comes from this attempt: a
        // refusal after the delay, or an end soon after the start. With none, the start was
        // cancelled while waiting.
        co_return std::unexpected(
            ControlError::failed("Not started: " + self->session_->problem().value_or("the start was cancelled.")));
    }
    if (command == "stop") {
        if (session.isOn()) {
            session.end(CleaningEndReason::control);
            co_return self->statusReply(std::nullopt);
        }
        // Read before end(), which clears it. Stopping a start that is still waiting gets a plain
        // reply, and the note is added only when there was nothing to stop.
        const bool pending = session.isStarting();
        session.end(CleaningEndReason::control);
        co_return self->statusReply(pending ? std::nullopt : std::optional<std::string>("Cleaning mode wasn't on."));
    }
    co_return std::unexpected(ControlError::usage("Cleaning has no command '" + command + "'."));
}

}  // namespace kelvory
