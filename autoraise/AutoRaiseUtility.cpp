/*
 * Ties AutoRaise's settings, engine and page together and answers its control commands. The
 * constructor makes the settings first, because the engine and the page are both built on that one
 * object; starting and stopping then go straight to the engine. A command enters at handleControl,
 * which checks its text, changes a setting or calls a report method, and returns a value built
 * from nested objects. The reports read the settings and the engine at the moment of the call, so
 * the reply to a change shows what is stored after it.
 */
#include "autoraise/AutoRaiseUtility.hpp"

#include <ctime>
#include <filesystem>

#include "autoraise/AutoRaiseSettingsView.hpp"
#include "focus-agent/FocusText.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {
namespace {

// Both limits also go into the help text of `status`, which follows a change here. The usage error
// in handleControl spells its range out, so keep it in step with kMaxLast.
constexpr int kDefaultLast = 10;
constexpr int kMaxLast = 20;

// "14:03:27.512": hour, minute, second and milliseconds, local time.
std::string timeText(WallTime time) {
    const auto since = time.time_since_epoch();
    // floor rounds towards the past, so the rest is 0 to 999 ms even before the epoch: -0.25 s
    // becomes second -1 and 750 ms, where a cast would give second 0 and -250 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t t = seconds.count();
    std::tm local{};
    ::localtime_r(&t, &local);
    // The usual text takes 12 characters and a terminator; snprintf is given the size and cuts
    // anything longer.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return buffer;
}

// "--last": an optional sign and digits only, from 1 to 20.
std::optional<int> lastCount(const std::string& text) {
    // A view of the caller's text, so the sign can be dropped without a copy.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Three digits at most keep the sum below at 999 or less, so it can't overflow. Leading zeros
    // count as digits: "007" is 7, "0010" is refused, and so is a sign on its own.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // A minus sign is read but leads to a refusal: "-5" becomes -5 and "-0" stays 0, both under 1.
    // "+5" gives 5.
    if (negative) value = -value;
    if (value < 1 || value > kMaxLast) return std::nullopt;
    return value;
}

// Keeps the order and any duplicates. An empty list gives an empty array, so a reply that uses it
// still has the key.
ControlValue strings(const std::vector<std::string>& list) {
    ControlValue::Array array;
    for (const auto& s : list) array.emplace_back(s);
    return ControlValue(std::move(array));
}

std::string fallbackReason(FocusAgentFallback fallback) {
    switch (fallback) {
        case FocusAgentFallback::missing: return "the focus helper is missing from Kelvory.app";
        case FocusAgentFallback::couldNotStart: return "the focus helper couldn't be started";
        case FocusAgentFallback::keepsQuitting: return "the focus helper kept quitting";
        case FocusAgentFallback::wrongVersion: return "the focus helper is from another Kelvory version";
        case FocusAgentFallback::symbolsMissing: return "the focus helper can't find the private macOS calls";
    }
    // Reached just for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new fallback has no text.
    return "";
}

// The name shown for an installed application: its bundle's file name without ".app".
std::string appDisplayName(const std::string& path) {
    // The path must not end in a slash, since filename() is then empty.
    std::string name = std::filesystem::path(path).filename().string();
    // Cuts out ".app" wherever it stands, searching from the start again after each cut:
    // "Safari.app" gives "Safari" and "A.app.beta" gives "A.beta".
    for (auto at = name.find(".app"); at != std::string::npos; at = name.find(".app")) name.erase(at, 4);
    return name;
}

}  // namespace

// The utility has to be owned by a shared_ptr from the start: handleControl calls
// shared_from_this, which throws for an object without such an owner.
std::shared_ptr<AutoRaiseUtility> AutoRaiseUtility::make(UserDefaults& defaults, AutoRaiseEngineEnvironment environment,
                                                         std::function<void()> askForAccessibility) {
    return std::make_shared<AutoRaiseUtility>(defaults, std::move(environment), std::move(askForAccessibility));
}

AutoRaiseUtility::AutoRaiseUtility(UserDefaults& defaults, AutoRaiseEngineEnvironment environment,
                                   std::function<void()> askForAccessibility)
    : settings_(std::make_unique<AutoRaiseSettings>(defaults)) {
    // The environment is moved into the engine, so later code such as ignoreApp reaches the
    // workspace through engine_->environment().
    engine_ = AutoRaiseEngine::make(*settings_, std::move(environment));
    page_ = std::make_shared<AutoRaiseSettingsView>(*settings_, engine_, std::move(askForAccessibility));
}

ui::View AutoRaiseUtility::settingsView() { return page_->body(); }

// Refused pointer tracking is the one status reported as a failed start. With any other status, a
// missing Accessibility permission included, the engine stays started and the call succeeds; the
// page and `status` tell the rest.
std::expected<void, UtilityError> AutoRaiseUtility::tryStart() {
    engine_->start();
    if (engine_->status() == AutoRaiseStatus::trackingUnavailable()) {
        // Undoes start(), so that a caller who is told of a failure isn't left with a started
        // engine.
        engine_->stop();
        return std::unexpected(UtilityError{AutoRaiseStartError::pointerTrackingRefused});
    }
    return {};
}

// Has no failing path; the result type comes from the interface it overrides.
std::expected<void, UtilityError> AutoRaiseUtility::tryStop() {
    engine_->stop();
    return {};
}

Subscription AutoRaiseUtility::observePageChanges(std::function<void()> handler) {
    // Two subscriptions call the same handler object. Two copies of the function would each carry
    // their own captured state.
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto a = std::make_shared<Subscription>(engine_->observe([shared] { (*shared)(); }));
    auto b = std::make_shared<Subscription>(settings_->observe([shared] { (*shared)(); }));
    // The closure holds both subscriptions, so they last as long as the returned one does, and
    // cancelling that cancels the pair.
    return Subscription([a, b] {
        a->cancel();
        b->cancel();
    });
}

// The argument and option names here are the keys handleControl looks up, such as "seconds" and
// "bundle id". A name changed in one place alone would read as absent there. The last field is
// false for `status`, which just reads, and true for the three commands that change a setting.
std::vector<ControlCommandSpec> AutoRaiseUtility::controlCommands() const {
    return {
        {"status",
         "State, mode, whether focus-only works and why, settings, recent decisions and focus checks",
         {},
         {{"last",
           "how many recent decisions to show (1–" + std::to_string(kMaxLast) + ", default " + std::to_string(kDefaultLast) + ")", true,
           {}}},
         false},
        {"mode",
         "What happens to the window under the resting pointer, as the page's picker sets it",
         {{"mode", "focus: focus it, keep it behind; raise: bring it to the front", false, {"focus", "raise"}}},
         {},
         true},
        {"delay",
         "How long the pointer rests before AutoRaise acts, snapped to 0.05 s like the slider",
         {{"seconds", describeNumber(RaiseSettings::delayMin) + " to " + describeNumber(RaiseSettings::delayMax), false, {}}},
         {},
         true},
        {"ignore",
         "Add an installed app to Ignored Apps, or remove one, as the page's list does",
         {{"action", "add or remove", false, {"add", "remove"}}, {"bundle id", "e.g. com.apple.Safari", false, {}}},
         {},
         true},
    };
}

// A coroutine, so the command and its values are taken by value: they then live in its frame,
// where the lambda below can refer to them until the end.
Task<std::expected<ControlValue, ControlError>> AutoRaiseUtility::handleControl(std::string command, ControlArguments values) {
    // Keeps the utility, and with it the settings and the engine, alive from here until the
    // coroutine ends.
    auto self = shared_from_this();
    auto argument = [&](const std::string& name) {
        auto at = values.arguments.find(name);
        // An absent argument reads as empty text, which leaves it to the command's own check to
        // refuse it.
        return at == values.arguments.end() ? std::string() : at->second;
    };
    if (command == "status") {
        int last = kDefaultLast;
        if (auto at = values.options.find("last"); at != values.options.end()) {
            // Without the option the default of 10 stands; a value that doesn't parse ends the
            // command instead of falling back to the default.
            auto count = lastCount(at->second);
            if (!count) co_return std::unexpected(ControlError::usage("--last must be a whole number from 1 to 20."));
            last = *count;
        }
        co_return self->statusReport(last);
    }
    if (command == "mode") {
        // Anything other than "raise" selects focus-only, so "focus" needs no test of its own.
        self->settings_->setMode(argument("mode") == "raise" ? RaiseMode::raise : RaiseMode::focusOnly);
        co_return self->modeReport();
    }
    if (command == "delay") {
        double seconds = 0;
        try {
            // parseDelay throws for text it can't accept. The error becomes a usage reply here,
            // before any setting has changed.
            seconds = RaiseSettings::parseDelay(argument("seconds"));
        } catch (const RaiseSettings::DelayInputError& error) {
            co_return std::unexpected(ControlError::usage(error.message()));
        }
        self->settings_->setDelay(RaiseSettings::snappedDelay(seconds));
        // Reads the delay back from the settings, so the reply shows the snapped value in use and
        // not the number typed.
        co_return ControlValue::object({{"delay", ControlValue::number(self->settings_->delay())}});
    }
    if (command == "ignore") co_return self->ignoreApp(argument("action"), argument("bundle id"));
    co_return std::unexpected(ControlError::usage("AutoRaise has no command '" + command + "'."));
}

// Tells the chosen mode from the one in effect. Raise chosen gives raise for both; focus-only
// gives focus-only while the focuser is available; otherwise `modeInUse` is raise and a note says
// why.
ControlValue AutoRaiseUtility::modeReport() const {
    const bool raise = settings_->mode() == RaiseMode::raise;
    const bool available = engine_->inspector().focuser().isAvailable();
    ControlValue::Object report{{"mode", raise ? "raise" : "focus-only"},
                                {"modeInUse", raise || !available ? "raise" : "focus-only"}};
    if (!raise && !available) report.emplace("note", "Focus-only isn't available on this macOS version; windows are brought to the front.");
    return ControlValue(std::move(report));
}

ControlValue AutoRaiseUtility::statusReport(int last) const {
    // Starts from the reply of `mode`, so the two commands agree. This is a copy, needed because
    // that reply is a temporary.
    auto report = *modeReport().objectValue();
    const auto& engine = *engine_;
    const auto& status = engine.status();
    std::string state;
    switch (status.kind) {
        case AutoRaiseStatus::Kind::off: state = "off"; break;
        case AutoRaiseStatus::Kind::needsAccessibility: state = "needs Accessibility"; break;
        case AutoRaiseStatus::Kind::trackingUnavailable: state = "can't follow the pointer"; break;
        case AutoRaiseStatus::Kind::active: state = "on"; break;
        case AutoRaiseStatus::Kind::paused: state = "paused while " + status.pausedFor + " is running"; break;
    }
    report.emplace("state", state);
    const auto& mode = engine.trackingMode();
    report.emplace("tracking", !mode ? "none" : *mode == AutoRaisePointerTap::Mode::eventTap ? "listen-only event tap" : "AppKit event monitors");
    report.emplace("accessibility", engine.isTrusted());
    report.emplace("pausedBecauseKelvoryIsActive", engine.pausedBecauseKelvoryIsActive());

    // One report serves the helper, health and check entries below, so they describe the same
    // moment.
    const auto focus = engine.inspector().focuser().report();
    const auto& agent = focus.agent;
    ControlValue::Object helper;
    using Kind = FocusAgentState::Kind;
    switch (agent.state.kind) {
        case Kind::stopped: helper.emplace("state", "stopped"); break;
        case Kind::starting: helper.emplace("state", "starting"); break;
        case Kind::ready: helper.emplace("state", "running"); break;
        case Kind::restarting: helper.emplace("state", "restarting"); break;
        case Kind::unavailable: helper.emplace("state", "fallback"); break;
    }
    // Just two states have a sender: ready means the helper and unavailable means Kelvory itself.
    // While stopped, starting or restarting, nothing is posted.
    helper.emplace("postsFrom", agent.state.kind == Kind::ready         ? "the focus helper"
                                : agent.state.kind == Kind::unavailable ? "Kelvory (fallback: pauses while Kelvory is in front)"
                                                                        : "nowhere until the focus helper is ready");
    helper.emplace("restarts", agent.restarts);
    helper.emplace("restartLimit", FocusAgentRestartPolicy::maxQuickFailures);
    // From here on a key is left out when its value isn't known, so a reader must allow for its
    // absence.
    if (agent.pid) helper.emplace("pid", *agent.pid);
    if (auto fallback = agent.state.fallback()) helper.emplace("fallbackReason", fallbackReason(*fallback));
    if (agent.accessibilityTrusted) helper.emplace("accessibilityAsSeenByHelper", *agent.accessibilityTrusted);
    if (!agent.missingSymbols.empty()) helper.emplace("missingSymbols", strings(agent.missingSymbols));
    if (agent.lastExit) helper.emplace("lastExit", *agent.lastExit);
    report.emplace("focusHelper", ControlValue(std::move(helper)));

    const auto& conflict = engine.conflict();
    // Any kind other than none and launcherIdle counts as an app that is raising windows, and is
    // given by name.
    report.emplace("autoRaiseApp", conflict.kind == ConflictStatus::Kind::none          ? "not running"
                                   : conflict.kind == ConflictStatus::Kind::launcherIdle ? "open, switched off"
                                                                                         : conflict.name + " is raising windows");
    const auto& health = focus.health;
    // Stays "available" as long as the health report carries no reason for being off.
    std::string why = "available";
    if (health.offReason) switch (*health.offReason) {
            case FocusOnlyHealth::OffReason::symbolsMissing: why = "a private macOS call it needs is missing"; break;
            case FocusOnlyHealth::OffReason::callErrors: why = "the private calls failed several times in a row"; break;
            case FocusOnlyHealth::OffReason::missesBeforeItWorked:
                why = "windows of several apps didn't take the focus before it ever worked";
                break;
        }
    ControlValue::Array checks;
    // `last` must not be negative, as it becomes an unsigned size here. handleControl passes 1 to
    // 20.
    const auto n = static_cast<std::size_t>(last);
    const auto& recentChecks = focus.recentChecks;
    // Takes the newest n entries, oldest of them first: of 25 with n = 10 it starts at index 15.
    // With n or fewer it starts at the beginning, since stepping back further would leave the
    // list.
    for (auto it = recentChecks.size() > n ? recentChecks.end() - static_cast<std::ptrdiff_t>(n) : recentChecks.begin();
         it != recentChecks.end(); ++it)
        checks.push_back(ControlValue::object({{"time", timeText(it->time)}, {"app", it->app}, {"outcome", it->outcome}}));
    report.emplace("focusOnly", ControlValue::object({{"available", health.isAvailable},
                                                      {"why", why},
                                                      {"hasWorkedThisSession", health.hasWorked},
                                                      {"consecutiveCallErrors", health.consecutiveCallErrors},
                                                      {"appsThatMissedBeforeItWorked", health.appsThatMissed.size()},
                                                      {"failureLimit", 3},
                                                      {"missingSymbols", strings(focus.missingSymbols)},
                                                      {"appsThatRaiseThemselves", strings(focus.appsThatRaiseThemselves)},
                                                      {"selfRaiseLimit", SelfRaisingApps::threshold},
                                                      {"recentChecks", ControlValue(std::move(checks))}}));
    const auto& s = *settings_;
    report.emplace("settings", ControlValue::object({{"delay", ControlValue::number(s.delay())},
                                                     {"modifierKey", std::string(rawValue(s.modifierKey()))},
                                                     {"modifierMode", std::string(rawValue(s.modifierMode()))},
                                                     {"switchWithinSameApp", s.raiseWithinSameApp()},
                                                     {"waitWhileTyping", s.waitWhileTyping()},
                                                     {"ignoredApps", strings(s.neverRaise())},
                                                     {"keepFocusApps", strings(s.keepFocus())}}));
    ControlValue::Array decisions;
    const auto& recent = engine.recentDecisions();
    // The same cut as for the checks, so `--last` limits both lists separately.
    for (auto it = recent.size() > n ? recent.end() - static_cast<std::ptrdiff_t>(n) : recent.begin(); it != recent.end(); ++it) {
        ControlValue::Object entry{{"time", timeText(it->time)}, {"outcome", it->outcome}};
        if (it->app) entry.emplace("app", *it->app);
        if (it->reason) entry.emplace("reason", *it->reason);
        decisions.emplace_back(std::move(entry));
    }
    report.emplace("recentDecisions", ControlValue(std::move(decisions)));
    return ControlValue(std::move(report));
}

std::expected<ControlValue, ControlError> AutoRaiseUtility::ignoreApp(const std::string& action, const std::string& bundleID) {
    const auto trimmed = FocusText::trimmingSpacesAndTabs(bundleID);
    // The check uses the trimmed text, while the message quotes what was typed, so stray spaces
    // can be seen.
    if (!AppList::isBundleID(trimmed)) return std::unexpected(ControlError::usage("'" + bundleID + "' isn't a bundle ID (like com.apple.Safari)."));
    const auto& workspace = *engine_->environment().system.workspace;
    const auto url = workspace.urlForApplication(trimmed);
    bool changed = false;
    if (action == "add") {
        bool running = false;
        for (const auto& app : workspace.runningApplications()) running = running || app.bundleIdentifier == trimmed;
        // An app can be added if it is installed or running, which also admits a running app that
        // has no known location. Removing has no such test, so the entry of a deleted app can
        // still be taken out.
        if (!url && !running) return std::unexpected(ControlError::failed("No app with bundle ID " + trimmed + " is installed or running."));
        changed = settings_->addApps({trimmed}, AutoRaiseSettings::AppListKind::ignored);
    } else {
        changed = settings_->removeApp(trimmed, AutoRaiseSettings::AppListKind::ignored);
    }
    // The name comes from the bundle's path when there is one, otherwise the ID stands in for it.
    // `changed` passes on what the settings call returned.
    return ControlValue::object(
        {{"changed", changed}, {"app", url ? appDisplayName(*url) : trimmed}, {"ignoredApps", strings(settings_->neverRaise())}});
}

}  // namespace kelvory
