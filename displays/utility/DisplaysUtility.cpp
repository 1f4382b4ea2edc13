/*
 * Runs the Displays utility: it owns the model and the system parts around it, from the scanner
 * and dimming to the audio monitor, key tap and menu bar item, and passes events between them.
 * make() has to build it, because the watchers need a shared pointer to the object. start() runs
 * the model first and then the parts that check whether it runs; stop() silences the event sources
 * before the model. Changes in the watched values end in changed(), which redraws the popover and
 * calls the page observers. Control commands work on the same model as the views, and wait for a
 * display's values where they need them.
 */
#include "displays/utility/DisplaysUtility.hpp"

#include <fmt/format.h>

#include "displays/DisplayCommandTarget.hpp"
#include "displays/control/DisplaysReplies.hpp"
#include "displays/system/DisplaySystem.hpp"
#include "displays/DisplayValueIndicator.hpp"
#include "displays/utility/DisplayAudioOutputMonitor.hpp"
#include "displays/utility/DisplayKeyTapControl.hpp"
#include "displays/utility/DisplaysIndicatorWindow.hpp"
#include "displays/utility/DisplaysMacDimming.hpp"
#include "displays/utility/DisplaysMenuBarItem.hpp"
#include "platform/appkit/Pasteboard.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "platform/iokit/SimulatedHost.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

namespace {

constexpr const char* offFailure = "Displays is off. Turn it on with: Kelvory --ctl utility displays on";

// A missing argument comes back as an empty string, just like one given empty, so callers handle
// both as one case.
std::string argument(const ControlArguments& values, const std::string& name) {
    const auto found = values.arguments.find(name);
    return found == values.arguments.end() ? std::string() : found->second;
}

// Gives the fraction that the model's setters take, not the percentage. Text that doesn't parse is
// repeated in the error, so the user sees what arrived.
std::expected<double, ControlError> percentArgument(const ControlArguments& values) {
    const auto text = argument(values, "percent");
    if (auto fraction = DisplayCommandTarget::parsePercent(text)) return *fraction;
    return std::unexpected(ControlError::usage("<percent> must be a number from 0 to 100, not '" + text + "'."));
}

// An awaiter, not a coroutine of its own: the display is held by the closure alone.
ContinuationAwaiter<void> valuesOf(DisplaysModel& model, std::shared_ptr<ControlledDisplay> display, bool force) {
    // The model is captured by reference across the wait. That holds because handleControl keeps a
    // shared pointer to the utility, which owns the model, until the command ends.
    return suspendUntil<void>([&model, display = std::move(display), force](Continuation<void> c) {
        // The command stays suspended until awaitValues runs this callback, so its answer to the
        // user depends on it.
        model.awaitValues(display, force, [c] { c.resume(); });
    });
}

}  // namespace

// The settings view compares keyStatus with these exact strings, and the report carries them too.
// Changing one here means changing keyboardSection as well.
std::string toString(DisplaysUtility::KeyStatus status) {
    switch (status) {
        case DisplaysUtility::KeyStatus::off: return "off";
        case DisplaysUtility::KeyStatus::needsPermission: return "needsPermission";
        case DisplaysUtility::KeyStatus::active: return "active";
        case DisplaysUtility::KeyStatus::failed: return "failed";
    }
    return "off";
}

// Works in two steps: weak pointers to the object exist only once a shared pointer owns it, so the
// settings callback and the watchers are set up here and not in the constructor.
std::shared_ptr<DisplaysUtility> DisplaysUtility::make(const UtilityEnvironment& environment) {
    auto utility = std::shared_ptr<DisplaysUtility>(new DisplaysUtility(environment));
    std::weak_ptr<DisplaysUtility> weak = utility;
    utility->model_->onSettingsChanged = [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The system prompt shows only at the moment the keys are switched on.
        const bool keysOn = *self->model_->settings().keysEnabled();
        // True for the one change that switches the keys on. Off to on gives keysOn true and
        // keysWereOn_ false, so the prompt may show; a later change to the menu bar switch finds
        // both true and doesn't prompt.
        const bool justOn = keysOn && !self->keysWereOn_;
        self->keysWereOn_ = keysOn;
        // Comes after keysWereOn_ is updated, so that switching the keys on while Displays is off
        // is still remembered and doesn't look new at the next change.
        if (!*self->model_->isRunning) return;
        self->updateKeyTap(justOn);
        self->updateStatusItem();
        self->changed();
    };
    utility->watchModel();
    return utility;
}

// Builds the parts in the order in which they are needed: the model gets a raw pointer to the
// dimming and functions that use the system object, so both exist before it. Nothing is started
// here.
DisplaysUtility::DisplaysUtility(const UtilityEnvironment& environment) : environment_(environment) {
    auto application = environment.application;
    system_ = std::make_unique<DisplaySystem>(environment.machine, [application](std::uint32_t id) -> std::optional<std::string> {
        if (!application) return std::nullopt;
        const auto screen = Screen::forDisplay(Screen::screens(*application), id);
        return screen ? std::optional(screen->localizedName) : std::nullopt;
    });
    dimming_ = std::make_unique<DisplaysMacDimming>(environment.machine, application);
    indicator_ = std::make_unique<DisplayValueIndicator>(environment.mainQueue, [application, queue = environment.mainQueue](std::int32_t level) {
        return std::make_unique<DisplaysIndicatorWindow>(application, queue, level);
    });
    audio_ = std::make_unique<DisplayAudioOutputMonitor>(
        environment.machine ? std::make_shared<AudioHardware>(environment.machine) : nullptr, environment.mainQueue);
    auto channels = system_->channelEnvironment(*environment.dispatch);
    // A raw pointer is enough for the scan closure: the object stays where it is while system_
    // owns it, and the destructor ends the model before it.
    DisplaySystem* system = system_.get();
    // The model lives inside this object and goes first when it ends, so it may call back here.
    model_ = std::make_unique<DisplaysModel>(DisplaysModel::Environment{
        .dispatch = environment.dispatch,
        .defaults = environment.defaults,
        .dimming = dimming_.get(),
        .scan = [system] { return scanDisplays(*system); },
        .makeTransport = channels.makeTransport,
        .currentProxy = channels.currentProxy,
        .showIndicator = [this](DisplayIndicatorKind kind, const std::string& title, const std::string& message, std::uint32_t id,
                                double level) { return showIndicator(kind, title, message, id, level); },
        .hideIndicator = [this] { indicator_->hide(); },
        .keyContextChanged =
            [this](const DisplayKeyContext& context) {
                // Kept even when there is no tap, so that updateKeyTap can give the latest context
                // to the next one it makes.
                keyContext_ = context;
                if (keyTap_) keyTap_->setContext(context);
            }});
    // Starts from the saved setting. With the keys already on from an earlier run, the first
    // change of some other setting would otherwise count as switching them on and bring up the
    // prompt.
    keysWereOn_ = *model_->settings().keysEnabled();
}

bool DisplaysUtility::trusted() const { return environment_.machine && ProcessTrust::isProcessTrusted(*environment_.machine); }

// Tells the model whether the indicator could be shown: false without an application, or when no
// screen matches the display ID.
bool DisplaysUtility::showIndicator(DisplayIndicatorKind kind, const std::string& title, const std::string& message,
                                    std::uint32_t displayID, double level) {
    if (!environment_.application) return false;
    const auto screen = Screen::forDisplay(Screen::screens(*environment_.application), displayID);
    if (!screen) return false;
    // The visible frame leaves out the menu bar and the Dock, so the indicator is placed within
    // the area that is free of them.
    const auto& v = screen->visibleFrame;
    indicator_->show(kind, title, message, CGRect{{v.x, v.y}, {v.width, v.height}}, level);
    return true;
}

// Brings the tap, the status and the permission timer in line with the model and settings. It can
// be called again in each state: a running tap is kept, and a second timer isn't made. `prompt`
// matters only when the tap can't start and the process isn't trusted.
void DisplaysUtility::updateKeyTap(bool prompt) {
    if (!*model_->isRunning || !*model_->settings().keysEnabled()) {
        if (keyTap_) keyTap_->stop();
        keyTap_.reset();
        if (permissionTimer_) permissionTimer_->cancel();
        permissionTimer_.reset();
        keyStatus_ = KeyStatus::off;
        changed();
        return;
    }
    if (!keyTap_) {
        std::weak_ptr<DisplaysUtility> weak = weak_from_this();
        keyTap_ = makeDisplayMediaKeyTap(
            environment_.machine, environment_.application ? environment_.application->pid() : 0, environment_.dispatch,
            environment_.mainQueue, [weak](const DisplayKeyDecision& decision, const DisplayMediaKeyPress& press, CGPoint location) {
                // Holds the utility weakly, so a key press that arrives after the utility has gone
                // is dropped.
                if (auto self = weak.lock()) self->model_->handleKey(decision, press, location);
            });
    }
    // Set before the tap starts, so the first key press is already judged by the right context.
    // Until the model has reported one, it is asked for it directly.
    keyTap_->setContext(keyContext_ ? *keyContext_ : model_->keyContext());
    // Asking isRunning() first keeps a working tap from being started again each time a setting
    // changes.
    if (keyTap_->isRunning() || keyTap_->start()) {
        keyStatus_ = KeyStatus::active;
        if (permissionTimer_) permissionTimer_->cancel();
        permissionTimer_.reset();
    } else if (trusted()) {
        // The tap didn't start although the process is trusted, so permission isn't the cause. The
        // settings page then shows "Not working" instead of asking for access.
        keyStatus_ = KeyStatus::failed;
    } else {
        keyStatus_ = KeyStatus::needsPermission;
        // The result is ignored because the user answers later; the timer below finds out when
        // access is granted.
        if (prompt && environment_.machine) (void)ProcessTrust::isProcessTrustedWithOptions(*environment_.machine, true);
        // Calls come here repeatedly while access is missing, and one timer is enough. It tries
        // the tap again once the process is trusted, and runs on until a start succeeds or the
        // keys, Displays or the utility itself go away.
        if (!permissionTimer_) {
            std::weak_ptr<DisplaysUtility> weak = weak_from_this();
            permissionTimer_ = TimerSource::repeating(environment_.mainQueue, 2.0, 0, [weak] {
                auto self = weak.lock();
                if (self && self->trusted()) self->updateKeyTap(false);
            });
        }
    }
    changed();
}

// Ends the sources of events first, then the subscriptions, then the model, so that nothing calls
// into a half-destroyed object. Shared pointers to this object can't be made any more, so the weak
// callbacks already do nothing.
DisplaysUtility::~DisplaysUtility() {
    if (keyTap_) keyTap_->stop();
    if (permissionTimer_) permissionTimer_->cancel();
    if (menuBarItem_) menuBarItem_->remove();
    audio_->stop();
    observers_.clear();
    // These subscriptions are to values inside the model and its displays, so they are dropped
    // while those still exist.
    modelWatch_.clear();
    displayWatch_.clear();
    // Done by hand instead of being left to the order of the members: the model holds a raw
    // pointer to the dimming and closures that use the indicator and the system object, which all
    // still exist at this point.
    model_.reset();
}

// A second call while running returns at once, so observers and the audio monitor aren't set up
// twice.
void DisplaysUtility::start() {
    if (*model_->isRunning) return;
    // Comes first because updateKeyTap and updateStatusItem below both ask isRunning and would
    // otherwise take their off branch.
    model_->start();
    // The sound output decides where the volume keys go.
    audio_->onChange = [this] { model_->setAudioOutput(audio_->currentOutput()); };
    audio_->start();
    // Passes on the output in use now, so the volume keys have a target without waiting for the
    // sound output to change.
    model_->setAudioOutput(audio_->currentOutput());
    observe();
    // No prompt here: starting Displays shouldn't bring up the system's question, which is kept
    // for the moment the keys are switched on.
    updateKeyTap(false);
    updateStatusItem();
}

// Observers, keys and audio are silenced before the model stops, so no late event reaches it on
// the way down. The same object can be started again, as start() makes what is dropped here anew.
void DisplaysUtility::stop() {
    observers_.clear();
    if (keyTap_) keyTap_->stop();
    keyTap_.reset();
    if (permissionTimer_) permissionTimer_->cancel();
    permissionTimer_.reset();
    keyStatus_ = KeyStatus::off;
    audio_->stop();
    audio_->onChange = nullptr;
    model_->stop();
    // Has to follow the model's stop: it goes by isRunning, and called earlier it would leave the
    // icon in the menu bar.
    updateStatusItem();
}

// Makes the icon follow the model's state and the setting. With an item already in place it
// returns early, so changing another setting neither makes a second icon nor closes an open
// popover.
void DisplaysUtility::updateStatusItem() {
    if (*model_->isRunning && *model_->settings().showInMenuBar()) {
        if (menuBarItem_) return;
        std::weak_ptr<DisplaysUtility> weak = weak_from_this();
        menuBarItem_ = DisplaysMenuBarItem::make(environment_.statusItems, environment_.application, environment_.mainQueue,
                                                 [weak]() -> std::optional<DisplaysViewContext> {
                                                     auto self = weak.lock();
                                                     return self ? std::optional(self->viewContext()) : std::nullopt;
                                                 });
        menuBarItem_->install();
        return;
    }
    if (!menuBarItem_) return;
    menuBarItem_->remove();
    menuBarItem_.reset();
}

// Follows the model's own values and, through the list, those of its displays, so that each change
// ends in changed(). The observers hold the utility weakly, as it owns their subscriptions and a
// strong pointer would keep it alive for good.
void DisplaysUtility::watchModel() {
    std::weak_ptr<DisplaysUtility> weak = weak_from_this();
    const auto poke = [weak](const auto&) {
        if (auto self = weak.lock()) self->changed();
    };
    auto& m = *model_;
    modelWatch_.push_back(m.isRunning.observe(poke));
    modelWatch_.push_back(m.lastKey.observe(poke));
    modelWatch_.push_back(m.audioOutput.observe(poke));
    modelWatch_.push_back(m.displays.observe([weak](const auto& displays) {
        auto self = weak.lock();
        if (!self) return;
        // Each display's own values, followed again for the new list.
        self->displayWatch_.clear();
        // Subscribes afresh for the whole list, after the old subscriptions were cleared. Without
        // the clearing, a display that stays in the list would report each change twice, and one
        // that left would still be followed.
        for (const auto& d : displays) {
            const auto each = [weak](const auto&) {
                if (auto s = weak.lock()) s->changed();
            };
            auto& w = self->displayWatch_;
            w.push_back(d->info.observe(each));
            w.push_back(d->preferences.observe(each));
            w.push_back(d->support.observe(each));
            w.push_back(d->brightness.observe(each));
            w.push_back(d->contrast.observe(each));
            w.push_back(d->volume.observe(each));
            w.push_back(d->isReading.observe(each));
            w.push_back(d->hasRead.observe(each));
            w.push_back(d->writesFailing.observe(each));
        }
        self->changed();
    }));
}

void DisplaysUtility::changed() {
    if (menuBarItem_) menuBarItem_->refresh();
    // Loops over a copy because an observer may subscribe or unsubscribe while it is called, which
    // would alter the map under the loop. One that is removed during the round can still be called
    // once.
    auto observers = pageObservers_;
    for (auto& [id, observer] : observers) observer();
}

// The ID is a running number, so a handler can be removed without comparing functions, and an old
// subscription can't remove a newer handler.
Subscription DisplaysUtility::observePageChanges(std::function<void()> handler) {
    const int id = nextObserver_++;
    pageObservers_.emplace(id, std::move(handler));
    std::weak_ptr<DisplaysUtility> weak = weak_from_this();
    // Weak, because a page may keep its subscription longer than the utility lives; ending it then
    // does nothing.
    return Subscription([weak, id] {
        if (auto self = weak.lock()) self->pageObservers_.erase(id);
    });
}

// A snapshot for building one view: key status and trust are read now and don't change afterwards,
// so a new context is made for each build. The model pointer is valid while the utility lives,
// which is why the closures hold the utility weakly and don't use that pointer.
DisplaysViewContext DisplaysUtility::viewContext() {
    std::weak_ptr<DisplaysUtility> weak = weak_from_this();
    return {.model = model_.get(),
            .keyStatus = toString(keyStatus_),
            .accessibilityTrusted = environment_.machine && ProcessTrust::isProcessTrusted(*environment_.machine),
            .withModel =
                [weak](std::function<void(DisplaysModel&)> action) {
                    // The locked pointer keeps the utility, and with it the model, alive until the
                    // action has returned.
                    if (auto self = weak.lock()) action(*self->model_);
                },
            .requestAccessibility =
                [weak] {
                    if (auto self = weak.lock()) self->requestAccessibility();
                },
            .copyReport =
                [weak] {
                    if (auto self = weak.lock()) self->copyReport();
                }};
}

// Asks with the system prompt and opens the settings page too. Neither result is used here; the
// timer from updateKeyTap notices when access has been granted.
void DisplaysUtility::requestAccessibility() {
    if (environment_.machine) (void)ProcessTrust::isProcessTrustedWithOptions(*environment_.machine, true);
    if (environment_.application) (void)environment_.application->workspace()->open(accessibilitySettingsURL);
}

void DisplaysUtility::copyReport() {
    if (environment_.machine) kelvory::Pasteboard(environment_.machine).write(report());
}

// Screen changes rescan a moment later; sleep pauses the channels and wake resumes them.
void DisplaysUtility::observe() {
    std::weak_ptr<DisplaysUtility> weak = weak_from_this();
    const auto queue = environment_.mainQueue;
    // The subscriptions go into observers_, which stop() clears, so a stopped utility doesn't
    // rescan.
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        AppKitNotification::applicationDidChangeScreenParameters, std::nullopt, queue, [weak](const Notification&) {
            if (auto self = weak.lock()) self->model_->scheduleRescans();
        }));
    // The sleep and wake notices come from the application's workspace; without an application,
    // screen changes alone are followed.
    if (!environment_.application) return;
    auto& workspace = environment_.application->workspace()->notificationCenter();
    // Display sleep and system sleep are separate notices with the same effect. When the Mac
    // sleeps with its screens, setAsleep(true) can come twice in a row, and likewise false on
    // waking.
    const std::pair<const char*, bool> notices[] = {{Workspace::screensDidSleepNotification, true},
                                                    {Workspace::willSleepNotification, true},
                                                    {Workspace::screensDidWakeNotification, false},
                                                    {Workspace::didWakeNotification, false}};
    for (const auto& [name, asleep] : notices)
        observers_.push_back(workspace.addObserver(name, std::nullopt, queue, [weak, asleep](const Notification&) {
            if (auto self = weak.lock()) self->model_->setAsleep(asleep);
        }));
}

ui::View DisplaysUtility::settingsView() { return DisplaysSettingsView{viewContext()}.body(); }

std::vector<ControlCommandSpec> DisplaysUtility::controlCommands() const { return commandSpecs(); }

// The names here are the ones handleControl compares, and the argument names are those it looks
// up: "display", "percent" and "state". Renaming one means changing it in both places.
std::vector<ControlCommandSpec> DisplaysUtility::commandSpecs() {
    const ControlCommandSpec::Argument display{.name = "display",
                                               .summary = "a display ID from 'list', or a unique part of the display's name"};
    const ControlCommandSpec::Argument percent{.name = "percent", .summary = "0 to 100"};
    const ControlCommandSpec::Argument state{.name = "state", .summary = "on or off", .choices = {"on", "off"}};
    return {
        {.name = "list",
         .summary = "Each display: connection, DDC verdict and pairing, and the levels Kelvory believes. Asks no display anything"},
        {.name = "report", .summary = "The Display Report, as Copy Display Report in Settings"},
        {.name = "brightness",
         .summary = "Set brightness as the Brightness slider does: over DDC, or by software dimming",
         .arguments = {display, percent},
         .changesState = true},
        {.name = "volume",
         .summary = "Set the display's speaker volume over DDC as the Volume slider does (this unmutes)",
         .arguments = {display, percent},
         .changesState = true},
        {.name = "mute", .summary = "Mute or unmute over DDC as the Mute switch does", .arguments = {display, state}, .changesState = true},
        {.name = "retry-ddc",
         .summary = "Ask the display for its values again, as Try DDC Again does (DDC reads only, no writes)",
         .arguments = {display},
         .changesState = true},
    };
}

// Finds the display a command means, with an error that fits the cause: "failed" when Displays is
// off or the display went away, "usage" when the text matches no display or several.
std::expected<std::shared_ptr<ControlledDisplay>, ControlError> DisplaysUtility::targetDisplay(const ControlArguments& values) const {
    if (!*model_->isRunning) return std::unexpected(ControlError::failed(offFailure));
    const auto text = argument(values, "display");
    std::vector<DisplayCommandTarget::Candidate> candidates;
    for (const auto& d : *model_->displays) candidates.push_back({d->displayID(), d->info->identity.name, d->info->key});
    const auto outcome = DisplayCommandTarget::resolve(text, candidates);
    switch (outcome.kind) {
        case DisplayCommandTarget::Outcome::Kind::matched:
            if (auto d = model_->display(outcome.ids.front())) return d;
            return std::unexpected(ControlError::failed(fmt::format("Display {} just went away.", outcome.ids.front())));
        // The message lists the IDs to choose from: for IDs 2 and 3 it ends in "matches displays
        // 2, 3. Use the ID."
        case DisplayCommandTarget::Outcome::Kind::ambiguous:
            return std::unexpected(ControlError::usage(fmt::format("'{}' matches displays {}. Use the ID.", text, fmt::join(outcome.ids, ", "))));
        case DisplayCommandTarget::Outcome::Kind::none: break;
    }
    return std::unexpected(ControlError::usage("No display matches '" + text + "'. See: Kelvory --ctl displays list"));
}

// A coroutine that can be suspended while a display answers, so it takes its arguments by value.
// Checks that need no answer come before the wait, and what may have changed meanwhile is checked
// after it.
Task<std::expected<ControlValue, ControlError>> DisplaysUtility::handleControl(std::string command, ControlArguments values) {
    // Keeps the utility alive over the waits below; `model` is a reference into it.
    auto self = shared_from_this();
    auto& model = *self->model_;
    const auto off = [] { return std::unexpected(ControlError::failed(offFailure)); };
    if (command == "list") co_return self->listValue();
    if (command == "report") co_return ControlValue(self->report());
    if (command == "brightness") {
        auto display = self->targetDisplay(values);
        if (!display) co_return std::unexpected(display.error());
        auto fraction = percentArgument(values);
        if (!fraction) co_return std::unexpected(fraction.error());
        // Refers to the object that `display` shares ownership of, so it stays valid across the
        // wait even if the display leaves the list meanwhile.
        auto& d = **display;
        if (!isAppControlled(d.info->kind))
            co_return std::unexpected(ControlError::failed("macOS controls " + d.info->identity.name + "'s brightness; Kelvory doesn't change it."));
        // Only brightness over DDC depends on values read from the display; with software dimming
        // the command goes straight on.
        if (d.brightnessMethod() == DisplayBrightnessMethod::ddc) co_await valuesOf(model, *display, false);
        // Displays may have been switched off during the wait, so the check made in targetDisplay
        // no longer counts.
        if (!*model.isRunning) co_return off();
        model.setBrightness(d, *fraction);
        co_return DisplaysReplies::controlValue(d);
    }
    if (command == "volume" || command == "mute") {
        auto display = self->targetDisplay(values);
        if (!display) co_return std::unexpected(display.error());
        // Stays empty for "mute", which is how the two commands are told apart after the shared
        // part.
        std::optional<double> fraction;
        if (command == "volume") {
            auto parsed = percentArgument(values);
            if (!parsed) co_return std::unexpected(parsed.error());
            fraction = *parsed;
        }
        auto& d = **display;
        const auto name = d.info->identity.name;
        if (d.info->kind != DisplayKind::external)
            co_return std::unexpected(
                ControlError::failed("Kelvory changes the volume of external displays only; macOS handles " + name + "."));
        // The wait comes before volumeRowAvailable() is asked, so that the answer can take into
        // account what the display reported.
        co_await valuesOf(model, *display, false);
        if (!*model.isRunning) co_return off();
        // Gives the display's own reason when it has one, and otherwise a general sentence with
        // its name.
        if (!d.volumeRowAvailable())
            co_return std::unexpected(ControlError::failed(d.volumeNote().value_or("Volume isn't available for " + name + ".")));
        if (fraction) {
            model.setVolume(d, false, *fraction);
        } else {
            // Whatever isn't "on" counts as off; the command's spec names "on" and "off" as the
            // choices.
            const bool muted = argument(values, "state") == "on";
            const auto current = *d.volume;
            // Muting sends a level as well, so one has to be found: the current one, else the
            // saved one, else 0.125. With neither known, "on" becomes setVolume(d, true, 0.125).
            const double level = current ? current->level : d.preferences->volume.value_or(0.125);
            model.setVolume(d, muted, level);
        }
        co_return DisplaysReplies::controlValue(d);
    }
    if (command == "retry-ddc") {
        auto display = self->targetDisplay(values);
        if (!display) co_return std::unexpected(display.error());
        // Without a channel there is nothing to ask again, so the verdict on the connection is the
        // answer.
        if (!(*display)->channel) co_return std::unexpected(ControlError::failed((*display)->info->ddcVerdict()));
        // Forces a new read unless one is already running; in that case false is passed, so that
        // the command doesn't ask for another on top of it.
        co_await valuesOf(model, *display, !*(*display)->isReading);
        if (!*model.isRunning) co_return off();
        co_return DisplaysReplies::controlValue(**display);
    }
    co_return std::unexpected(ControlError::usage("Displays has no command '" + command + "'."));
}

// Works while Displays is off too, unlike the commands that go through targetDisplay: it then
// scans on the spot and lists what is connected, without the model's levels.
ControlValue DisplaysUtility::listValue() {
    if (*model_->isRunning) return DisplaysReplies::runningList(*model_->displays, *model_->audioOutput);
    return DisplaysReplies::offList(scanDisplays(*system_).first);
}

// Collects what the report prints, so that the text can be made without access to the system.
// Display infos and the registry are filled in both states; the controlled displays are added only
// while Displays runs.
DisplaysReportFacts DisplaysUtility::reportFacts() {
    DisplaysReportFacts facts;
    facts.osVersion = readHostFacts(environment_.machine.get()).osVersion;
    facts.avServiceCalls = system_->api().avService().has_value();
    facts.coreDisplayInfo = system_->api().createInfoDictionary().has_value();
    facts.accessibilityTrusted = environment_.machine && ProcessTrust::isProcessTrusted(*environment_.machine);
    facts.keyStatus = toString(keyStatus_);
    facts.soundOutput = *model_->audioOutput;
    if (*model_->isRunning) {
        for (const auto& d : *model_->displays) facts.infos.push_back(*d->info);
        facts.displays = *model_->displays;
        // Uses the registry the model kept, so that it belongs with the displays listed above; a
        // new scan could show a different state.
        facts.registry = model_->lastRegistry();
    } else {
        auto [infos, registry] = scanDisplays(*system_);
        facts.infos = std::move(infos);
        facts.registry = std::move(registry);
    }
    return facts;
}

std::string DisplaysUtility::report() { return displaysReport(reportFacts()); }

}  // namespace kelvory
