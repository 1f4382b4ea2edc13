/*
 * Answers the control commands for Keep Awake: it describes them, runs them against the controller
 * and reports the result as a control value. A command enters through handle, which for anything
 * but status first checks that Keep Awake is on, then reads the arguments, calls the controller
 * and on success returns a status report taken after the change. The report gathers the
 * controller's decision and session, the system's list of assertions, the monitor's readings and
 * the menu bar item into one object. No state is kept here; it all comes from the context.
 */
#include "keepawake/KeepAwakeControl.hpp"

#include <cmath>

#include "app/StatusItems.hpp"
#include "keepawake/KeepAwakeControlInput.hpp"
#include "keepawake/KeepAwakePolicy.hpp"
#include "keepawake/KeepAwakeStatusItem.hpp"
#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/foundation/DateText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory::KeepAwakeControl {

using namespace KeepAwake;

namespace {

// These are the same words the start command takes as its kind, so a reported session can be
// started again with the word shown. A length that is none of the first three counts as
// indefinite.
std::string kindWord(const Length& length) {
    if (std::holds_alternative<Length::Duration>(length.value)) return "for";
    if (std::holds_alternative<Length::Until>(length.value)) return "until";
    if (std::holds_alternative<Length::UntilAppQuits>(length.value)) return "until-app";
    return "indefinitely";
}

std::string holdWord(Hold hold) {
    switch (hold) {
        case Hold::none: return "none";
        case Hold::system: return "system (PreventUserIdleSystemSleep)";
        case Hold::display: return "display (PreventUserIdleDisplaySleep)";
    }
    // Reached only if the value lies outside the enumeration; the switch has no default, so a
    // compiler can warn when a new kind is left out.
    return "none";
}

std::string pauseWord(const AutomaticPause& pause) {
    switch (pause.kind) {
        case AutomaticPause::Kind::batteryLow: return "battery-low";
        case AutomaticPause::Kind::stoppedByUser: return "stopped-by-user";
        case AutomaticPause::Kind::unplugged: return "unplugged";
        case AutomaticPause::Kind::screenLocked: return "screen-locked";
    }
    return "";
}

std::string reasonWord(const EndReason& reason) {
    switch (reason.kind) {
        case EndReason::Kind::appQuit: return "app-quit";
        case EndReason::Kind::batteryLow: return "battery-low";
        case EndReason::Kind::timeUp: return "time-up";
        case EndReason::Kind::unplugged: return "unplugged";
        case EndReason::Kind::screenLocked: return "screen-locked";
        case EndReason::Kind::macSlept: return "mac-slept";
    }
    return "";
}

// Gives a fixed word for scripts first and the state's own text for people second. Only the helper
// state splits in two, depending on whether approval is what it waits for.
std::pair<std::string, std::string> lidWords(const LidClosedState& state) {
    using Kind = LidClosedState::Kind;
    switch (state.kind) {
        case Kind::needsHelper: return {state.approval ? "needsHelperApproval" : "needsHelper", state.text()};
        case Kind::problem: return {"problem", state.text()};
        case Kind::off: return {"off", state.text()};
        case Kind::waitingForSession: return {"waitingForSession", state.text()};
        case Kind::asking: return {"asking", state.text()};
        case Kind::keepingAwake: return {"keepingAwake", state.text()};
        case Kind::disabledElsewhere: return {"disabledElsewhere", state.text()};
        case Kind::turnedOffElsewhere: return {"turnedOffElsewhere", state.text()};
    }
    return {"off", "Off"};
}

ControlValue number(double value) { return ControlValue::number(value); }

// Tells an argument that was not given (no value) from one given as empty text, and leaves judging
// both to the input parser.
std::optional<std::string> argument(const ControlArguments& values, const char* name) {
    auto at = values.arguments.find(name);
    if (at == values.arguments.end()) return std::nullopt;
    return at->second;
}

// No value means the command may go on; otherwise the caller returns the error as it is. The verb
// is set into the sentence after "it can't", so it has to be a bare phrase such as "extend a
// session".
std::optional<ControlError> requireActive(Context& context, const std::string& verb) {
    if (context.controller.isActive()) return std::nullopt;
    return ControlError::failed("Keep Awake is off, so it can't " + verb +
                                ". Turn it on with: Kelvory --ctl utility keepawake on");
}

}  // namespace

std::string timestamp(WallTime moment) {
    return DateText::iso8601(moment, {.zone = ISO8601Format::Zone::localCompact, .fractionalSeconds = false});
}

// The names here have to match the ones handle compares against, and the argument names the ones
// it looks up. The value is optional because "indefinitely" needs none.
std::vector<ControlCommandSpec> commands() {
    return {
        {.name = "status",
         .summary = "The session, the power assertion powerd holds, the lid-closed option, pauses and problems, and the cup"},
        {.name = "start",
         .summary = "Start a session, as Settings' Start button does (replaces the current one)",
         .arguments = {{.name = "kind",
                        .summary = "indefinitely; for <minutes>; until <HH:MM>; until-app <bundle id>",
                        .choices = {"indefinitely", "for", "until", "until-app"}},
                       {.name = "value",
                        .summary = "minutes (1–1440), a 24-hour time, or a running app's bundle id",
                        .isOptional = true}},
         .changesState = true},
        {.name = "stop",
         .summary = "Stop keeping awake, as the Stop button does (listed apps pause until they quit)",
         .changesState = true},
        {.name = "extend",
         .summary = "Add minutes to a timed session, as Add 15 Minutes does",
         .arguments = {{.name = "minutes", .summary = "1–1440"}},
         .changesState = true},
    };
}

// Works whether Keep Awake is on or off. Some keys are left out when there is nothing to tell,
// while others hold null or a word in its place, so a reader of the report has to allow for both.
ControlValue status(Context& context) {
    auto& controller = context.controller;
    // Read once, so the summary and the remaining seconds below are worked out from the same
    // moment.
    const auto now = controller.now();
    const auto& decision = controller.decision();
    const auto& settings = controller.settings();
    ControlValue::Object report;
    report["running"] = controller.isActive();
    report["keepingAwake"] = decision.hold != Hold::none;
    report["hold"] = holdWord(decision.hold);

    if (const auto& session = controller.session()) {
        ControlValue::Object object;
        object["kind"] = kindWord(session->length);
        object["summary"] = untilText(*session, now);
        object["started"] = timestamp(session->started);
        if (session->endsAt) {
            object["endsAt"] = timestamp(*session->endsAt);
            // A session whose end has passed but which is still there reports 0 and not a negative
            // number; 89.6 seconds left is reported as 90.
            const double left = std::max(0.0, std::chrono::duration<double>(*session->endsAt - now).count());
            object["remainingSeconds"] = number(static_cast<double>(WholeNumber::rounded(left).value_or(0)));
        }
        // Present only when the session waits for an app to quit.
        if (const auto* app = session->length.awaitedApp())
            object["app"] = ControlValue::object({{"bundleID", app->bundleID}, {"name", app->name}});
        report["session"] = ControlValue(std::move(object));
    } else {
        // The key stays in the report as null, so no session can be told from a missing field.
        report["session"] = nullptr;
    }

    // Two views of the same thing: the first is what the system lists under this process and the
    // assertion name, the second is the id remembered when it was created. They are compared
    // below.
    const auto reported = controller.assertion().reported();
    const auto heldID = controller.assertion().heldID();
    ControlValue::Array assertions;
    for (const auto& entry : reported) {
        ControlValue::Object object;
        object["type"] = entry.type;
        object["id"] = number(entry.id);
        object["name"] = entry.name;
        object["ours"] = heldID && *heldID == entry.id;
        if (entry.globalID) object["pmsetID"] = *entry.globalID;
        if (entry.details) object["details"] = *entry.details;
        // A time of zero or less is left out, just as when the entry carries no timeout.
        if (entry.timeoutSecondsLeft && *entry.timeoutSecondsLeft > 0)
            object["timeoutSecondsLeft"] = number(static_cast<double>(*entry.timeoutSecondsLeft));
        assertions.push_back(ControlValue(std::move(object)));
    }
    report["assertions"] = ControlValue(std::move(assertions));
    // True only when both views agree fully. Holding 5 with just 5 listed matches; holding 5 with
    // 5 and 9 listed does not, nor does holding nothing while one is listed. A failed read looks
    // like an empty list, so it matches only when nothing is held.
    report["assertionsMatch"] = heldID ? (reported.size() == 1 && reported.front().id == *heldID) : reported.empty();

    ControlValue::Object automatic;
    // The first list is what the settings name, the second the part the current decision counts as
    // keeping the Mac awake.
    ControlValue::Array listed, keeping;
    for (const auto& app : settings.automaticApps) listed.push_back(app.bundleID);
    for (const auto& app : decision.automaticApps) keeping.push_back(app.bundleID);
    automatic["listed"] = ControlValue(std::move(listed));
    automatic["keepingAwake"] = ControlValue(std::move(keeping));
    if (decision.automaticPause) {
        automatic["pause"] = pauseWord(*decision.automaticPause);
        automatic["pauseMessage"] = pauseText(*decision.automaticPause);
    }
    report["automatic"] = ControlValue(std::move(automatic));

    // While the controller is off, the power state is read from the monitor directly instead of
    // taken from the controller.
    const auto power = controller.isActive() ? controller.power() : controller.monitor().powerState();
    ControlValue::Object powerObject;
    powerObject["onPowerAdapter"] = power.onPowerAdapter;
    if (power.batteryPercent) powerObject["batteryPercent"] = number(*power.batteryPercent);
    report["power"] = ControlValue(std::move(powerObject));
    report["screenLocked"] = controller.monitor().screenLocked();

    ControlValue::Object cup;
    cup["mode"] = std::string(rawValue(settings.menuBarIcon));
    // Both the cup object and its item may be absent; the report then says it is not shown but
    // still gives the mode and the saved positions.
    const auto item = context.cup ? context.cup->item() : nullptr;
    cup["shown"] = item != nullptr;
    cup["autosaveName"] = KeepAwakeStatusItem::autosaveName;
    // The two positions are looked up separately, so either can appear without the other.
    if (context.statusItems) {
        if (auto position = context.statusItems->preferredPosition(KeepAwakeStatusItem::autosaveName))
            cup["macOSPosition"] = number(*position);
        if (auto position = context.statusItems->savedPosition(KeepAwakeStatusItem::autosaveName))
            cup["kelvoryPosition"] = number(*position);
    }
    // An item can exist without a window in the bar, and then the report has no place or width for
    // it.
    if (item)
        if (auto window = item->buttonWindow()) {
            cup["screenX"] = number(window->minX());
            cup["width"] = number(window->width);
        }
    report["cup"] = ControlValue(std::move(cup));

    ControlValue::Object settingsObject;
    settingsObject["keepDisplayOn"] = settings.keepDisplayOn;
    settingsObject["quickStartMinutes"] = number(static_cast<double>(settings.quickStartMinutes));
    settingsObject["onlyOnPowerAdapter"] = settings.onlyOnPowerAdapter;
    // Holds a number when the floor is on and the word "off" when it isn't, so the type of this
    // value varies. The number goes through the policy's limit first and can differ from the
    // stored setting.
    if (settings.batteryFloorEnabled)
        settingsObject["batteryFloor"] = number(limitedBatteryFloor(settings.batteryFloor));
    else
        settingsObject["batteryFloor"] = "off";
    settingsObject["lockBehavior"] = std::string(rawValue(settings.lockBehavior));
    settingsObject["endWhenMacSleeps"] = settings.endWhenMacSleeps;
    settingsObject["notifyWhenSessionEnds"] = settings.notifyWhenSessionEnds;
    settingsObject["shortcut"] = settings.shortcut ? ControlValue(settings.shortcut->displayText()) : ControlValue(nullptr);
    settingsObject["keepAwakeWithLidClosed"] = settings.keepAwakeWithLidClosed;
    report["settings"] = ControlValue(std::move(settingsObject));

    const auto [state, message] = lidWords(controller.lidClosed());
    ControlValue::Object lid;
    lid["option"] = settings.keepAwakeWithLidClosed;
    lid["state"] = state;
    lid["message"] = message;
    // Without a callback the value is 0, which reads as "not installed", as does anything other
    // than 1 or 2.
    const auto daemon = context.daemonStatus ? context.daemonStatus() : 0;
    lid["helper"] = daemon == 1 ? "installed" : daemon == 2 ? "needs approval" : "not installed";
    // The test is whether a reading exists, not whether it is true: a reading of false is reported
    // as false, and only a missing one as "unreadable".
    if (auto disabled = controller.lid().systemSleepDisabled())
        lid["systemSleepDisabled"] = *disabled;
    else
        lid["systemSleepDisabled"] = "unreadable";
    report["lidClosed"] = ControlValue(std::move(lid));

    ControlValue::Array problems;
    // An assertion problem takes the place of a start refusal, so at most one of them is listed.
    // The shortcut's problem is independent and can follow either, which makes two entries the
    // limit.
    if (controller.assertionProblem())
        problems.push_back(*controller.assertionProblem());
    else if (controller.startRefusal())
        problems.push_back(*controller.startRefusal());
    if (controller.shortcutProblem()) problems.push_back(*controller.shortcutProblem());
    if (!problems.empty()) report["problems"] = ControlValue(std::move(problems));

    // About the last session end the controller remembers, which can stand beside a session now
    // running.
    if (const auto& end = controller.lastEnd())
        report["lastEnd"] = ControlValue::object(
            {{"reason", reasonWord(end->reason)}, {"message", endedText(end->reason)}, {"at", timestamp(end->date)}});
    return ControlValue(std::move(report));
}

// Errors come in two kinds: usage for a command or argument that can't be understood, failed for a
// well-formed request that could not be carried out. Each command that changes something checks
// that Keep Awake is on before it looks at its arguments.
std::expected<ControlValue, ControlError> handle(Context& context, const std::string& command,
                                                 const ControlArguments& values) {
    auto& controller = context.controller;
    if (command == "status") return status(context);
    if (command == "start") {
        if (auto error = requireActive(context, "start a session")) return std::unexpected(*error);
        // The parser gets the list to check an app's bundle id against; without a callback it is
        // empty.
        const auto apps = context.runningApps ? context.runningApps() : std::vector<App>{};
        auto length = ControlInput::length(argument(values, "kind"), argument(values, "value"), apps);
        if (!length) return std::unexpected(ControlError::usage(length.error().message));
        if (controller.startSession(*length)) {
            // Started, but macOS holds nothing: that is no success. The session stays, and the
            // controller asks again at its next evaluation.
            if (controller.assertionProblem()) return std::unexpected(ControlError::failed(*controller.assertionProblem()));
            return status(context);
        }
        return std::unexpected(
            ControlError::failed("Not started: " + controller.startRefusal().value_or("Keep Awake refused the session.")));
    }
    if (command == "stop") {
        if (auto error = requireActive(context, "stop keeping awake")) return std::unexpected(*error);
        // Has to be read before the stop, which changes the decision. It looks at the hold and not
        // at the session, so stopping an app's automatic hold counts as stopped too.
        const bool held = controller.decision().hold != Hold::none;
        controller.stopSession();
        auto report = status(context);
        // The status report is built as an object, so its contents can be copied out here and
        // given the extra keys.
        ControlValue::Object object = *report.objectValue();
        object["stopped"] = held;
        if (!held) object["note"] = "Nothing was keeping the Mac awake.";
        return ControlValue(std::move(object));
    }
    if (command == "extend") {
        if (auto error = requireActive(context, "extend a session")) return std::unexpected(*error);
        auto minutes = ControlInput::minutes(argument(values, "minutes"), "extend");
        if (!minutes) return std::unexpected(ControlError::usage(minutes.error().message));
        // The controller takes seconds: 15 minutes are passed as 900.
        if (controller.extendSession(static_cast<double>(*minutes) * 60)) return status(context);
        // After a refusal the session tells the two cases apart: one that runs without a deadline
        // is named by its kind, and otherwise the message says that none is running.
        const auto& session = controller.session();
        return std::unexpected(ControlError::failed(
            "Only a timed session (for, until) can be extended. " +
            (session ? "The current session runs " + kindWord(session->length) + ", with no deadline."
                     : std::string("No session is running."))));
    }
    // Reached only when no name above matched, since each branch returns.
    return std::unexpected(ControlError::usage("Keep Awake has no command '" + command + "'."));
}

}  // namespace kelvory::KeepAwakeControl
