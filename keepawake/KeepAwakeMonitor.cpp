/*
 * Watches for events that may change whether the Mac should be kept awake, and reads the facts on
 * request. start() subscribes to application, wake, clock, time zone, screen lock and power
 * notices, which end in changed() and so in onChange, while the coming sleep goes to onWillSleep.
 * A repeating heartbeat covers changes that bring no notice. Callbacks hold the monitor weakly, so
 * it must be owned by a shared_ptr before start(). The lock flag is kept from notices; power and
 * running applications are read afresh at each query.
 */
#include "keepawake/KeepAwakeMonitor.hpp"

#include "platform/appkit/Workspace.hpp"
#include "platform/cg/CGSession.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/foundation/WholeNumber.hpp"
#include "platform/iokit/IOPowerSources.hpp"

namespace kelvory {

KeepAwakeMonitor::KeepAwakeMonitor(Environment environment) : environment_(std::move(environment)) {}

KeepAwakeMonitor::~KeepAwakeMonitor() { stop(); }

void KeepAwakeMonitor::changed() {
    if (onChange) onChange();
}

void KeepAwakeMonitor::start() {
    // A second start() does nothing, which avoids doubled subscriptions and a second heartbeat.
    if (!observers_.empty()) return;
    // The notices report only changes, so the state at the start has to be read once.
    screenLocked_ = isScreenLocked();
    std::weak_ptr<KeepAwakeMonitor> weak = weak_from_this();
    // Wraps a member function as a notification callback that does nothing once the monitor is
    // gone.
    auto run = [weak](void (KeepAwakeMonitor::*member)()) {
        return [weak, member](const Notification&) {
            if (auto self = weak.lock()) (self.get()->*member)();
        };
    };
    const auto& main = environment_.mainQueue;
    if (auto& workspace = environment_.workspace) {
        auto& center = workspace->notificationCenter();
        observers_.push_back(center.addObserver(Workspace::didLaunchApplicationNotification, std::nullopt, main,
                                                run(&KeepAwakeMonitor::changed)));
        // An application's quit shows in the running list a moment later: look again after a second.
        observers_.push_back(center.addObserver(
            Workspace::didTerminateApplicationNotification, std::nullopt, main, [weak, main](const Notification&) {
                auto self = weak.lock();
                if (!self) return;
                self->changed();
                main->asyncAfter(1.0, [weak] {
                    if (auto again = weak.lock()) again->changed();
                });
            }));
        observers_.push_back(
            center.addObserver(Workspace::didWakeNotification, std::nullopt, main, run(&KeepAwakeMonitor::changed)));
        observers_.push_back(center.addObserver(Workspace::willSleepNotification, std::nullopt, main, [weak](const Notification&) {
            if (auto self = weak.lock(); self && self->onWillSleep) self->onWillSleep();
        }));
    }
    if (auto* distributed = environment_.distributed) {
        for (bool locked : {true, false})
            observers_.push_back(distributed->addObserver(
                locked ? "com.apple.screenIsLocked" : "com.apple.screenIsUnlocked", std::nullopt,
                [weak, locked](const Notification&) {
                    auto self = weak.lock();
                    if (!self) return;
                    // The flag is stored before changed(), so that onChange already sees the new
                    // lock state.
                    self->screenLocked_ = locked;
                    self->changed();
                },
                main));
    }
    if (auto* local = environment_.local) {
        observers_.push_back(local->addObserver(clockDidChangeNotification, std::nullopt, main, run(&KeepAwakeMonitor::changed)));
        observers_.push_back(local->addObserver(timeZoneDidChangeNotification, std::nullopt, main, run(&KeepAwakeMonitor::changed)));
    }
    // Something marks the monitor as started even without centres (a bare test environment).
    if (observers_.empty()) observers_.emplace_back();
    if (environment_.powerSources)
        powerToken_ = environment_.powerSources->notifyRegisterDispatch(main, [weak] {
            if (auto self = weak.lock()) self->changed();
        });
    scheduleHeartbeat();
}

void KeepAwakeMonitor::scheduleHeartbeat() {
    // Each scheduling outdates the one before it, so work that was already on its way when stop()
    // ran finds another number and returns.
    const auto generation = ++heartbeatGeneration_;
    std::weak_ptr<KeepAwakeMonitor> weak = weak_from_this();
    heartbeat_ = environment_.mainQueue->asyncAfter(heartbeatInterval, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->heartbeatGeneration_ != generation) return;
        // Re-arms before announcing: onChange may call stop(), which then cancels this new work
        // too. The other order would restart a stopped monitor.
        self->scheduleHeartbeat();
        self->changed();
    });
}

// May be called repeatedly or without a start(): the lists are then empty and the token is -1, so
// nothing is cancelled twice.
void KeepAwakeMonitor::stop() {
    for (auto& observer : observers_) observer.cancel();
    observers_.clear();
    if (powerToken_ != -1 && environment_.powerSources) environment_.powerSources->notifyCancel(powerToken_);
    powerToken_ = -1;
    ++heartbeatGeneration_;
    heartbeat_.cancel();
    heartbeat_ = {};
}

// Without information the Mac counts as on its adapter with no battery level, so power can't end a
// session.
KeepAwake::PowerState KeepAwakeMonitor::powerStateFrom(const std::optional<PropertyList>& info) {
    if (!info) return {true, std::nullopt};
    KeepAwake::PowerState state;
    const auto type = IOPowerSources::providingPowerSourceType(*info);
    if (auto list = IOPowerSources::powerSourcesList(*info); list && list->array()) {
        for (const auto& source : *list->array()) {
            const auto* description = IOPowerSources::powerSourceDescription(source);
            if (!description) continue;
            if (description->string("Type") != std::optional<std::string>("InternalBattery")) continue;
            // Only an explicit false rules a battery out; a missing or non-boolean entry counts as
            // present.
            if (const auto* present = description->find("Is Present"); present && present->boolean() && !*present->boolean())
                continue;
            auto current = description->integer("Current Capacity");
            auto maximum = description->integer("Max Capacity");
            // A maximum of zero or less would make the division meaningless, so such a source is
            // skipped and the level keeps its earlier value.
            if (!current || !maximum || *maximum <= 0) continue;
            // The capacities are a ratio, not percentages: 45 of 60 gives 75. With several
            // internal batteries the last usable one decides.
            const double percent = static_cast<double>(*current) / static_cast<double>(*maximum) * 100;
            // Held to what a percentage can be, so a bad reading never overflows the conversion.
            if (auto rounded = WholeNumber::rounded(percent); rounded && *rounded >= -1'000'000 && *rounded <= 1'000'000)
                state.batteryPercent = static_cast<int>(*rounded);
        }
    }
    // An unknown source type counts as adapter power; any other type, such as battery or UPS
    // power, doesn't.
    state.onPowerAdapter = !type || *type == "AC Power";
    return state;
}

KeepAwake::PowerState KeepAwakeMonitor::powerState() const {
    if (!environment_.powerSources) return {true, std::nullopt};
    return powerStateFrom(environment_.powerSources->copyPowerSourcesInfo());
}

// A missing machine, session dictionary or lock entry reads as unlocked.
bool KeepAwakeMonitor::isScreenLocked() const {
    if (!environment_.machine) return false;
    auto session = CGSessionCopyCurrentDictionary(*environment_.machine);
    const auto* dictionary = session ? session->dictionary() : nullptr;
    if (!dictionary) return false;
    return dictionary->boolean("CGSSessionScreenIsLocked").value_or(false);
}

std::set<std::string> KeepAwakeMonitor::runningApps() const {
    std::set<std::string> result;
    if (!environment_.workspace) return result;
    // Applications without a bundle identifier are left out, since rules match by identifier;
    // several instances of one application merge into one entry.
    for (const auto& app : environment_.workspace->runningApplications())
        if (!app.isTerminated && !app.bundleIdentifier.empty()) result.insert(app.bundleIdentifier);
    return result;
}

}  // namespace kelvory
