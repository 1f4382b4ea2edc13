/*
 * Declares the object that keeps a Mac awake for a session or for listed apps and publishes its
 * state. After make() it is idle: setActive(true) permits work, then applyShortcut() and
 * evaluate() put the hot key and the hold in place, and deactivate() takes them down. News travels
 * two ways: observe() handlers run in the middle of an operation at each field change, while
 * onUpdate runs when an evaluation has finished, so it sees the fields settled.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeAssertion.hpp"
#include "keepawake/KeepAwakeHotKey.hpp"
#include "keepawake/KeepAwakeLidClosed.hpp"
#include "keepawake/KeepAwakeMonitor.hpp"
#include "keepawake/KeepAwakeNotifier.hpp"
#include "keepawake/KeepAwakeValues.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

class UserDefaults;

// Keep Awake's model and engine: after every change of the settings, the session or the
// system it reads the system, asks the policy and applies the decision in a fixed order.
// Main queue only; callbacks reach it through weak references.
class KeepAwakeController : public std::enable_shared_from_this<KeepAwakeController> {
public:
    // Stored settings are found by this key, so a different one would make existing settings
    // unreadable to the constructor.
    static constexpr const char* settingsKey = "keepAwake.settings";

    // Equality lets assign() skip the notification when the same end is stored twice.
    struct LastEnd {
        KeepAwake::EndReason reason;
        WallTime date;
        bool operator==(const LastEnd&) const = default;
    };

    // What the controller needs from outside. The defaults and the clock are plain pointers that
    // it doesn't own, so they must outlive it. The clock, the queue and the power part are used
    // without a null check.
    struct Parts {
        UserDefaults* defaults = nullptr;
        DispatchQueuePtr mainQueue;
        const Clock* clock = nullptr;
        std::string timeZone;  // the calendar's zone; empty: the current one
        std::shared_ptr<IOPMAssertions> power;
        std::int64_t pid = 0;
        KeepAwakeMonitor::Environment monitor;
        std::shared_ptr<UserNotificationCenter> notifications;
        std::shared_ptr<CarbonEventManager> carbon;
        KeepAwakeLidClosed::Environment lid;
    };

    static std::shared_ptr<KeepAwakeController> make(Parts parts);

    // Observed fields.
    const KeepAwake::Settings& settings() const { return settings_; }
    bool isRecordingShortcut() const { return isRecordingShortcut_; }
    const std::optional<std::string>& shortcutProblem() const { return shortcutProblem_; }
    bool isActive() const { return isActive_; }
    const std::optional<KeepAwake::Session>& session() const { return session_; }
    const KeepAwake::Decision& decision() const { return decision_; }
    const KeepAwake::PowerState& power() const { return power_; }
    // Set when the policy or a coming sleep ends a session. A stop by the user leaves the previous
    // value, and deactivate() clears it.
    const std::optional<LastEnd>& lastEnd() const { return lastEnd_; }
    // Set by a refused start; cleared by an accepted start, a stop or the next evaluation.
    const std::optional<std::string>& startRefusal() const { return startRefusal_; }
    const std::optional<std::string>& assertionProblem() const { return assertionProblem_; }
    const KeepAwake::LidClosedState& lidClosed() const { return lidClosed_; }
    // Runs after any observed field changed to a different value.
    Subscription observe(std::function<void()> handler);

    // Assigning a different value saves it and applies it.
    void setSettings(KeepAwake::Settings settings);
    void setRecordingShortcut(bool recording);
    void setActive(bool active);

    // Called after an evaluation, a refused start, a lid change and deactivate(). It may be left
    // empty.
    std::function<void()> onUpdate;
    std::function<void()> onOpenFansSettings;

    // False when inactive or refused. An accepted start replaces the session that was running.
    bool startSession(const KeepAwake::Length& length);
    void stopSession();
    // False when inactive or when there is no session with a time limit to extend.
    bool extendSession(double seconds);
    void toggleQuickStart();
    void evaluate();
    void applyShortcut();
    void deactivate();
    std::string statusLine(WallTime now) const;

    KeepAwakeAssertion& assertion() { return *assertion_; }
    KeepAwakeMonitor& monitor() { return *monitor_; }
    KeepAwakeLidClosed& lid() { return *lid_; }
    KeepAwakeHotKey& hotKey() { return *hotKey_; }
    WallTime now() const { return parts_.clock->now(); }
    // When the deadline timer fires next, if one is set.
    std::optional<WallTime> deadline() const { return deadlineAt_; }

private:
    explicit KeepAwakeController(Parts parts);
    void wire();
    KeepAwake::SystemState readSystem() const;
    void macWillSleep();
    void lidStateChanged();
    void scheduleDeadline(std::optional<WallTime> nextCheck);
    void cancelDeadline();
    bool anyListedAppRuns(const std::set<std::string>& running) const;
    // Handlers run before this returns, so one called during evaluate() can see fields that later
    // steps haven't updated yet. The value is taken by copy, which keeps it valid whatever a
    // handler changes.
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        changed();
    }
    void changed();
    void runUpdate();

    // Declared before the helpers and so destroyed after them, since they are built from these
    // parts.
    Parts parts_;
    KeepAwake::Settings settings_;
    bool isRecordingShortcut_ = false;
    std::optional<std::string> shortcutProblem_;
    // Starts false, and until it is set, starting, stopping, extending and evaluating do nothing.
    bool isActive_ = false;
    std::optional<KeepAwake::Session> session_;
    KeepAwake::Decision decision_;
    KeepAwake::PowerState power_;
    std::optional<LastEnd> lastEnd_;
    std::optional<std::string> startRefusal_;
    std::optional<std::string> assertionProblem_;
    KeepAwake::LidClosedState lidClosed_;
    // True after the user stopped while a listed app was running. It isn't an observed field, so
    // changing it notifies nobody.
    bool pausedByUser_ = false;

    std::unique_ptr<KeepAwakeAssertion> assertion_;
    std::shared_ptr<KeepAwakeMonitor> monitor_;
    std::unique_ptr<KeepAwakeNotifier> notifier_;
    std::unique_ptr<KeepAwakeHotKey> hotKey_;
    std::shared_ptr<KeepAwakeLidClosed> lid_;

    // The moment the pending timer is meant for; empty exactly when no timer is awaited.
    std::optional<WallTime> deadlineAt_;
    ScheduledWork deadlineTimer_;
    // Compared by the timer block with the number it captured, to tell whether it is still the
    // current one.
    std::uint64_t deadlineGeneration_ = 0;
    // Shared so that subscriptions can refer to the list weakly and do nothing once the controller
    // is gone.
    std::shared_ptr<std::vector<std::pair<std::uint64_t, std::function<void()>>>> observers_ =
        std::make_shared<std::vector<std::pair<std::uint64_t, std::function<void()>>>>();
    // Only counts up, so an old subscription can't remove a newer observer.
    std::uint64_t nextObserver_ = 0;
};

}  // namespace kelvory
