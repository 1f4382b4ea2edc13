/*
 * Turns a request to stop a server into a confirmation alert and, if its first button is chosen,
 * into the monitor's stopServer call. confirmStop gets the wording from confirmation and hands it
 * to show; the answer then spawns stop on the monitor's main queue, and stop raises a second alert
 * if nothing was sent. The entry, force flag and container are carried along by value, so the
 * question and the stop work from the same data.
 */
#include "servers/ServersActions.hpp"

#include <unistd.h>

namespace kelvory {

ServersActions::ServersActions(std::shared_ptr<ServersMonitor> monitor, ServersAlertPresenter presentAlert,
                               std::function<void()> activate)
    : monitor_(std::move(monitor)), presentAlert_(std::move(presentAlert)), activate_(std::move(activate)) {}

std::string ServersActions::signalText(const ServersEntry& entry) const {
    using Kind = ServersOrigin::Kind;
    const ServersProcess& p = entry.process();
    std::string text = "Kelvory asks it to quit (SIGTERM)";
    // The origin counts only when the verdict is shown; an origin that isn't shown never earns the
    // wording about the whole group.
    const bool groupOrigin = entry.verdict.shown && (entry.verdict.origin.kind == Kind::terminal ||
                                                     entry.verdict.origin.kind == Kind::shell ||
                                                     entry.verdict.origin.kind == Kind::ide);
    // The group is mentioned only if the process leads it, belongs to this user and isn't in
    // Kelvory's own group. With pid 500 and pgid 500 the text includes the other processes; with
    // pid 501 and pgid 500 it speaks of that process alone.
    if (p.pid >= 2 && p.uid == ::getuid() && p.pid != ::getpid() && p.pgid == p.pid && p.pgid != ::getpgrp() && groupOrigin)
        text += ", along with the processes its command started";
    text += ". If it's still running after 5 seconds, you can force it to stop.";
    if (entry.verdict.isShown(Kind::launchAgent)) text += " It's a launch agent, so launchd may start it again.";
    return text;
}

std::pair<ServersAlert, bool> ServersActions::confirmation(const ServersEntry& entry, bool force,
                                                           const std::optional<std::string>& container) const {
    // The method comes from stopMethod, so the alert names the same service or container that
    // method.text holds. The force flag plays no part here and changes only the wording of the
    // signal case.
    const auto method = ServersSystem::stopMethod(entry.verdict.shownOrigin(), ServersSystem::brewPath().has_value(), container,
                                                  entry.containerNames());
    using Kind = ServersStopMethod::Kind;
    ServersAlert alert;
    switch (method.kind) {
        case Kind::homebrewService:
            alert = {ServersAlert::Style::informational, "Stop the Homebrew service " + method.text + "?",
                     "Kelvory runs \u201Cbrew services stop " + method.text + "\u201D, so it also won't start again when you log in.",
                     {"Stop", "Cancel"}};
            break;
        case Kind::container:
            alert = {ServersAlert::Style::informational, "Stop the container " + method.text + "?",
                     "Kelvory runs \u201Cdocker stop " + method.text + "\u201D.", {"Stop", "Cancel"}};
            break;
        case Kind::refused:
            // The false tells confirmStop that this alert is a notice, not a question.
            return {{ServersAlert::Style::informational, "Kelvory Can't Stop This Container", method.text, {"OK"}}, false};
        case Kind::signal:
            if (force)
                alert = {ServersAlert::Style::informational, "Force stop " + entry.displayName + "?",
                         "It quits at once, without saving or cleaning up (SIGKILL).", {"Force Stop", "Cancel"}};
            else
                alert = {ServersAlert::Style::informational, "Stop " + entry.displayName + "?", signalText(entry),
                         {"Stop", "Cancel"}};
            break;
    }
    return {alert, true};
}

void ServersActions::show(const ServersAlert& alert, std::function<void(int)> answer) {
    // Activation comes before the alert is presented. Without a presenter the answer is never
    // called, so nothing is stopped.
    if (activate_) activate_();
    if (presentAlert_) presentAlert_(alert, std::move(answer));
}

void ServersActions::confirmStop(const ServersEntry& entry, bool force, const std::optional<std::string>& container) {
    auto [alert, stops] = confirmation(entry, force, container);
    // The notice's OK is also a first button, so its answer must do nothing rather than go through
    // the check below.
    if (!stops) {
        show(alert, [](int) {});
        return;
    }
    // The alert may outlive this object; a weak pointer lets a late answer find nothing and do
    // nothing.
    std::weak_ptr<ServersActions> weak = weak_from_this();
    show(alert, [weak, entry, force, container](int response) {
        auto self = weak.lock();
        if (!self || response != firstButton) return;
        spawn(self->monitor_->mainQueue(), self->stop(entry, force, container));
    });
}

// The parameters are taken by value because the coroutine goes on after its caller has returned,
// when references could dangle.
Task<void> ServersActions::stop(ServersEntry entry, bool force, std::optional<std::string> container) {
    // Holds the object through the suspension below; this needs the object to be owned by a
    // shared_ptr.
    auto self = shared_from_this();
    auto outcome = co_await self->monitor_->stopServer(entry, force, container);
    if (outcome.sent) co_return;
    std::string text = outcome.text;
    if (outcome.detail) text += "\n\n" + *outcome.detail;
    self->show({ServersAlert::Style::warning, "Couldn't Stop " + entry.displayName, text, {"OK"}}, [](int) {});
}

}  // namespace kelvory
