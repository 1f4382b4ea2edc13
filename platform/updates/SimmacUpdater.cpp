/*
 * Compares the versions in an update feed, read through the simulated machine, with the running
 * bundle's version and reports the outcome to a delegate, with an alert where one is called for.
 * Checks start from a timer or from the user; both read the feed the same way, but the user's
 * check opens a window for each outcome, while a timed one lets the delegate decide. Nothing can
 * be checked until startUpdater succeeds. A session lasts while window_ is not none, and
 * endSession clears its state. Machine events are moved to the main queue before they touch this
 * state.
 */
#include "platform/updates/SimmacUpdater.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/updates/UpdateVersion.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

const Logger& frameworkLog() {
    static const Logger log("com.pomerind.kelvory", "update-framework");
    return log;
}

// Missing, non-string and empty values all come back as nullopt, so callers can fall back with
// value_or.
std::optional<std::string> stringField(const json& object, const char* name) {
    auto at = object.find(name);
    // The type test must come before get_ref, which throws when the value is not a string.
    if (at == object.end() || !at->is_string() || at->get_ref<const std::string&>().empty()) return std::nullopt;
    return at->get<std::string>();
}

}  // namespace

// ---- configuration

UpdaterConfiguration UpdaterConfiguration::fromInfoDictionary(const Bundle& bundle) {
    UpdaterConfiguration configuration;
    configuration.feedURL = bundle.stringForInfoDictionaryKey("SUFeedURL");
    configuration.enableAutomaticChecks = bundle.boolForInfoDictionaryKey("SUEnableAutomaticChecks");
    configuration.scheduledCheckInterval = bundle.integerForInfoDictionaryKey("SUScheduledCheckInterval");
    configuration.bundleVersion = bundle.stringForInfoDictionaryKey("CFBundleVersion").value_or("");
    // Falls back to the bundle version, so bundleVersion has to be filled in first.
    configuration.displayVersion =
        bundle.stringForInfoDictionaryKey("CFBundleShortVersionString").value_or(configuration.bundleVersion);
    configuration.applicationName = bundle.stringForInfoDictionaryKey("CFBundleName").value_or("Kelvory");
    return configuration;
}

TimeInterval UpdaterConfiguration::checkInterval() const {
    // An unset, zero or negative interval means the default of 86400 seconds. A positive one is
    // raised to at least 3600: 600 becomes 3600, while 7200 stays as it is.
    if (!scheduledCheckInterval || *scheduledCheckInterval <= 0) return SimmacUpdater::defaultCheckInterval;
    return std::max(static_cast<TimeInterval>(*scheduledCheckInterval), SimmacUpdater::minimumCheckInterval);
}

// ---- the updater

struct SimmacUpdater::FeedResult {
    // Both empty means the feed was read and holds nothing newer than this build. The two are
    // never set together.
    std::optional<AppcastItem> update;
    std::optional<UpdateFrameworkError> error;
};

SimmacUpdater::SimmacUpdater(Environment environment, UpdaterDelegate& delegate)
    : environment_(std::move(environment)), delegate_(delegate) {
    // The caller's defaults are borrowed, not owned, so they must outlive this object. Without
    // them memoryDefaults_ owns a store and defaults_ points into it, which leaves defaults_
    // non-null for the other methods.
    defaults_ = environment_.defaults;
    if (!defaults_) {
        memoryDefaults_ = UserDefaults::inMemory();
        defaults_ = memoryDefaults_.get();
    }
}

// Clearing the flag first makes blocks already waiting on the main queue do nothing when they run,
// since ending a subscription doesn't take back what was queued. Destroy the object on the main
// queue, so that no such block is running meanwhile.
SimmacUpdater::~SimmacUpdater() {
    *alive_ = false;
    events_.reset();
    answers_.reset();
    if (timer_) timer_->cancel();
}

// Returns nullopt on success, otherwise a message for the user. started_ is set only after the
// checks pass, so a failed start can be tried again.
std::optional<std::string> SimmacUpdater::startUpdater() {
    if (started_) return "The updater has already been started.";
    const auto& feed = environment_.configuration.feedURL;
    if (!feed || feed->find_first_not_of(" \t\r\n") == std::string::npos)
        return "The update feed address (SUFeedURL) is missing from the application’s Info.plist.";
    if (!environment_.machine || !environment_.mainQueue) return "The update server can’t be reached.";
    started_ = true;

    // Events come on simmac's threads; the delegate hears them on the main queue.
    std::weak_ptr<bool> alive = alive_;
    // Wraps a member function as an event handler. The event is captured by copy because the block
    // runs after the machine's callback has returned, and this is used only once the token shows
    // the object still exists.
    auto onMain = [this, alive, queue = environment_.mainQueue](void (SimmacUpdater::*handler)(const json&)) {
        return [this, alive, queue, handler](const json& event) {
            queue->async([this, alive, handler, event] {
                if (auto token = alive.lock(); token && *token) (this->*handler)(event);
            });
        };
    };
    events_ = environment_.machine->subscribe("update.*", onMain(&SimmacUpdater::deliver));
    answers_ = environment_.machine->subscribe("alert.answered", onMain(&SimmacUpdater::windowAnswered));
    // Setting started_ is what lets canCheck_ become true, so observers registered before the
    // start hear of it here. Scheduling may then arm a timer with no delay if a check is due.
    updateCanCheck();
    scheduleNextCheck();
    return std::nullopt;
}

bool SimmacUpdater::automaticallyChecksForUpdates() const {
    // A stored value wins over Info.plist even when it is false, hence the test for presence
    // before the value is read.
    if (defaults_->objectForKey(automaticChecksKey)) return defaults_->boolForKey(automaticChecksKey);
    return environment_.configuration.enableAutomaticChecks.value_or(false);
}

void SimmacUpdater::setAutomaticallyChecksForUpdates(bool on) {
    defaults_->set(on, automaticChecksKey);
    // Turning checks off also goes through scheduling, which cancels the running timer before it
    // looks at the setting.
    if (started_) scheduleNextCheck();
}

std::optional<WallTime> SimmacUpdater::lastUpdateCheckDate() const {
    if (auto date = defaults_->dateForKey(lastCheckTimeKey)) return date->wallTime();
    return std::nullopt;
}

bool SimmacUpdater::canCheckForUpdates() const { return canCheck_; }

// The handler is called once straight away, before the caller holds the subscription, so it can
// take its first value from canCheckForUpdates. The returned subscription may outlive the updater:
// its cleanup then does nothing.
Subscription SimmacUpdater::observeCanCheckForUpdates(std::function<void()> handler) {
    if (!handler) return {};
    const int id = nextObserver_++;
    canCheckObservers_[id] = handler;
    handler();
    std::weak_ptr<bool> alive = alive_;
    return Subscription([this, alive, id] {
        if (auto token = alive.lock(); token && *token) canCheckObservers_.erase(id);
    });
}

// Call after any change to started_, checking_ or window_. Handlers run only when the result
// changes, and canCheck_ is stored first so that they read the new value.
void SimmacUpdater::updateCanCheck() {
    const bool value = started_ && !checking_ && window_ == Window::none;
    if (value == canCheck_) return;
    canCheck_ = value;
    // Iterating over the copy keeps the loop valid when a handler erases an entry. A handler
    // erased during this round is still called once more.
    auto observers = canCheckObservers_;  // an observer may end its observation
    for (auto& [id, handler] : observers) handler();
}

// Reads the feed and picks the highest version above the bundle's. With bundle version 100 and
// items 90, 120 and 110, 90 is skipped, 120 is taken and 110 loses to it. Changes no updater
// state; callers set checking_ around it.
SimmacUpdater::FeedResult SimmacUpdater::fetchFeed() {
    const auto& configuration = environment_.configuration;
    auto reply = environment_.machine->request({{"op", "update.feed"}, {"url", configuration.feedURL.value_or("")}});
    if (!reply)
        return {std::nullopt, UpdateFrameworkError{feedError, "Kelvory couldn’t read the update feed: " + reply.error().message}};
    if (!reply->is_object() || !reply->contains("items") || !(*reply)["items"].is_array())
        return {std::nullopt, UpdateFrameworkError{feedError, "The update feed isn’t in the expected form."}};
    std::optional<AppcastItem> newest;
    for (const auto& entry : (*reply)["items"]) {
        // A malformed entry is passed over, so it doesn't spoil the rest of the feed.
        if (!entry.is_object()) continue;
        auto version = stringField(entry, "version");
        if (!version || compareUpdateVersions(*version, configuration.bundleVersion) <= 0) continue;
        // On equal versions the earlier entry in the feed stays.
        if (newest && compareUpdateVersions(*version, newest->versionString) <= 0) continue;
        newest = AppcastItem{stringField(entry, "displayVersion").value_or(*version), *version};
    }
    return {newest, std::nullopt};
}

void SimmacUpdater::recordCheck() {
    defaults_->set(DefaultsValue::Date::fromWallTime(environment_.mainQueue->clock().now()), lastCheckTimeKey);
}

// Replaces the current timer, so at most one is pending. An explicit delay is used as given;
// otherwise the delay is what remains of the interval since the last recorded check, or zero if
// none is recorded.
void SimmacUpdater::scheduleNextCheck(std::optional<TimeInterval> after) {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (!started_ || !automaticallyChecksForUpdates()) return;
    const TimeInterval interval = environment_.configuration.checkInterval();
    TimeInterval delay = 0;
    if (after) {
        delay = *after;
    } else if (auto last = lastUpdateCheckDate()) {
        // With an interval of 86400, a check 80000 seconds ago leaves 6400, and one 100000 seconds
        // ago gives 0. A stored date 500 seconds ahead would give 86900, which is cut to 86400.
        const TimeInterval since = std::chrono::duration<double>(environment_.mainQueue->clock().now() - *last).count();
        // A last check "in the future" (the clock was set back) waits at most one interval.
        delay = std::clamp(interval - since, 0.0, interval);
    }
    std::weak_ptr<bool> alive = alive_;
    timer_ = TimerSource::once(environment_.mainQueue, delay, 0, [this, alive] {
        if (auto token = alive.lock(); token && *token) checkInBackground();
    });
}

void SimmacUpdater::checkInBackground() {
    if (!started_) return;
    const TimeInterval interval = environment_.configuration.checkInterval();
    // Busy with a session, or the delegate says not now: try again an interval later.
    if (!canCheck_ || !delegate_.mayPerformUpdateCheck()) {
        // The timer fires once, so it has to be armed again here or scheduled checks would stop.
        scheduleNextCheck(interval);
        return;
    }
    checking_ = true;
    updateCanCheck();
    auto result = fetchFeed();
    // A failed read leaves the last check date alone, so that date means the feed was really read.
    if (!result.error) recordCheck();
    checking_ = false;
    updateCanCheck();
    // After a failure the full interval is passed explicitly. Computed from the old date, the
    // delay could be zero, and an unreachable feed would be asked again and again without pause.
    scheduleNextCheck(result.error ? std::optional(interval) : std::nullopt);
    if (result.error) {
        delegate_.didFinishUpdateCycle(result.error);
    } else if (!result.update) {
        if (pendingItem_) {
            // What waited is no longer on offer.
            pendingItem_.reset();
            delegate_.willFinishUpdateSession();
        }
        // Finding nothing newer is reported as an error value too, so the delegate can tell it
        // from a check that found an update.
        delegate_.didFinishUpdateCycle(UpdateFrameworkError{
            UpdateFrameworkError::noUpdateFound, environment_.configuration.applicationName + " " +
                                                     environment_.configuration.displayVersion +
                                                     " is currently the newest version available."});
    } else {
        foundInBackground(*result.update);
        delegate_.didFinishUpdateCycle(std::nullopt);
    }
}

// Shared by scheduled checks and delivered "found" events. The delegate is first asked whether to
// show the update now, then told what was decided; an item that isn't shown stays in pendingItem_.
void SimmacUpdater::foundInBackground(const AppcastItem& item) {
    if (pendingItem_ == item || (window_ != Window::none && shownItem_ == item)) return;  // already announced
    const bool showNow = delegate_.shouldHandleShowingScheduledUpdate(item, false);
    delegate_.willHandleShowingUpdate(showNow, item);
    // Set before the window opens: if showing it fails, endSession clears pendingItem_, and a
    // later assignment would bring the item back.
    pendingItem_ = item;
    if (showNow && window_ == Window::none) showWindow(Window::update, item, std::nullopt);
}

// Runs the user's check and opens a window whether it finds an update, finds none or fails. Does
// nothing while another check or window is active, or when the delegate refuses.
void SimmacUpdater::checkForUpdates() {
    if (!started_ || !canCheck_) return;
    if (!delegate_.mayPerformUpdateCheck()) return;
    checking_ = true;
    updateCanCheck();
    auto result = fetchFeed();
    if (!result.error) recordCheck();
    // Observers aren't told yet. showWindow sets window_ before it calls updateCanCheck, so
    // canCheck_ stays false between the check and its window instead of briefly turning true.
    checking_ = false;
    if (result.error) {
        showWindow(Window::checkError, std::nullopt, result.error);
    } else if (!result.update) {
        pendingItem_.reset();
        showWindow(Window::upToDate, std::nullopt,
                   UpdateFrameworkError{UpdateFrameworkError::noUpdateFound, "You’re up to date!"});
    } else {
        // An update a background check announced is now in front of the user.
        if (pendingItem_ == result.update)
            delegate_.didReceiveUserAttention(*result.update);
        else
            delegate_.willHandleShowingUpdate(true, *result.update);
        pendingItem_ = result.update;
        showWindow(Window::update, result.update, std::nullopt);
    }
    updateCanCheck();
    // After an error the timer armed earlier keeps running, because no new check date was recorded
    // to count from.
    if (!result.error) scheduleNextCheck();
}

// Opens a window, or replaces the current one within the same session. The update window requires
// an item, which is dereferenced unchecked; the two error windows accept a missing error and show
// empty text.
void SimmacUpdater::showWindow(Window window, std::optional<AppcastItem> item,
                               std::optional<UpdateFrameworkError> error) {
    const auto& configuration = environment_.configuration;
    const std::string& name = configuration.applicationName;
    json alert = {{"op", "alert.show"}, {"style", "informational"}, {"buttons", json::array({"OK"})}};
    switch (window) {
        case Window::update:
            alert["messageText"] = "A new version of " + name + " is available!";
            alert["informativeText"] = name + " " + item->displayVersionString + " is now available—you have " +
                                       configuration.displayVersion + ".";
            // windowAnswered recognises the choice by comparing the returned title with
            // installButton, so both must use the same constant.
            alert["buttons"] = json::array({std::string(installButton), std::string(laterButton)});
            break;
        case Window::upToDate:
            alert["messageText"] = "You’re up to date!";
            alert["informativeText"] = name + " " + configuration.displayVersion +
                                       " is currently the newest version available.";
            break;
        case Window::checkError:
            alert["messageText"] = name + " couldn’t check for updates";
            alert["informativeText"] = error ? error->localizedDescription : "";
            alert["style"] = "warning";
            break;
        case Window::installError:
            alert["messageText"] = name + " can’t install this update";
            alert["informativeText"] = error ? error->localizedDescription : "";
            alert["style"] = "warning";
            break;
        case Window::none:
            return;
    }
    window_ = window;
    // Kept for the answer, which arrives later as an event and carries no item.
    shownItem_ = std::move(item);
    // The session ends with this error (none: a clean end; noUpdateFound when up to date).
    sessionError_ = window == Window::update ? std::nullopt : std::move(error);
    updateCanCheck();
    delegate_.willShowModalAlert();
    auto shown = environment_.machine->request(alert);
    // Looking up a missing "alert" key on this non-const object inserts null, which then fails the
    // integer test.
    if (!shown || !shown->is_object() || !(*shown)["alert"].is_number_integer()) {
        const std::string why = shown ? "no alert number came back" : shown.error().message;
        frameworkLog().error("The update window couldn’t be shown: %{public}s", why);
        // No answer will come for a window that didn't open, so the session ends here. A failed
        // check keeps its own error; an update window has none and reports feedError.
        endSession(sessionError_ ? sessionError_
                                 : UpdateFrameworkError{feedError, "The update window couldn’t be shown: " + why});
        return;
    }
    // Set in time for the answer, which is queued on the main queue and so can't be handled until
    // this call has returned.
    alert_ = (*shown)["alert"].get<int>();
}

void SimmacUpdater::windowAnswered(const json& event) {
    // Answers to other alerts arrive here as well; only the number of the open one counts.
    // Clearing alert_ afterwards makes a repeated answer have no effect.
    if (!alert_ || !event.is_object() || event.value("alert", -1) != *alert_) return;
    alert_.reset();
    const std::string button = event.value("button", "");
    if (window_ == Window::update && button == installButton && shownItem_) {
        // Nothing here can fetch or replace the bundle: say so rather than pretend.
        const AppcastItem item = *shownItem_;
        UpdateFrameworkError error{installUnsupported, environment_.configuration.applicationName + " " +
                                                           item.displayVersionString +
                                                           " can’t be downloaded: this build can’t install updates."};
        delegate_.failedToDownloadUpdate(item, error);
        // The session stays open with the new window, and its installUnsupported error is what the
        // session ends with once that window is answered.
        showWindow(Window::installError, item, error);
        return;
    }
    // "Remind Me Later" ends without an error, the up-to-date window with noUpdateFound, and the
    // other windows with the error they showed.
    endSession(sessionError_);
}

// All session state is cleared before the delegate is called, so a delegate that asks
// canCheckForUpdates from these callbacks already sees the session as over.
void SimmacUpdater::endSession(std::optional<UpdateFrameworkError> error) {
    window_ = Window::none;
    alert_.reset();
    shownItem_.reset();
    sessionError_.reset();
    pendingItem_.reset();
    updateCanCheck();
    delegate_.willFinishUpdateSession();
    delegate_.didFinishUpdateCycle(error);
}

// Turns machine events into delegate callbacks. An event without an owner is accepted, and an
// unknown kind is ignored.
void SimmacUpdater::deliver(const json& event) {
    if (!started_ || !event.is_object()) return;
    // Addressed to another application: not ours.
    if (auto owner = event.find("owner"); owner != event.end() && !(owner->is_number_integer() && owner->get<long>() == environment_.pid))
        return;
    const std::string name = event.value("event", "");
    // The prefix "update." is seven characters long, so "update.found" becomes "found".
    const std::string kind = name.starts_with("update.") ? name.substr(7) : name;
    // Events such as willInstall may carry no version. They then refer to the pending item, else
    // the one shown, else an empty item.
    AppcastItem item = pendingItem_.value_or(shownItem_.value_or(AppcastItem{}));
    if (auto version = stringField(event, "version"))
        item = AppcastItem{stringField(event, "displayVersion").value_or(*version), *version};
    // Starts from deliveredError and the given text, then lets the event's own code and message
    // replace each of them separately.
    auto errorOf = [&](std::string fallback) {
        UpdateFrameworkError error{deliveredError, std::move(fallback)};
        if (auto code = event.find("code"); code != event.end() && code->is_number_integer()) error.code = code->get<long>();
        if (auto message = stringField(event, "message")) error.localizedDescription = *message;
        return error;
    };
    if (kind == "found") {
        // The item is empty only when the event named no version and nothing was pending or shown.
        if (item.versionString.empty()) {
            frameworkLog().error("An update was delivered without a version; ignored");
            return;
        }
        foundInBackground(item);
    } else if (kind == "notFound") {
        delegate_.didFinishUpdateCycle(UpdateFrameworkError{UpdateFrameworkError::noUpdateFound, "No update was found."});
    } else if (kind == "willInstall") {
        delegate_.willInstallUpdate(item);
    } else if (kind == "willRelaunch") {
        delegate_.willRelaunchApplication();
    } else if (kind == "aborted") {
        delegate_.didAbort(errorOf("The update was aborted."));
    } else if (kind == "downloadFailed") {
        delegate_.failedToDownloadUpdate(item, errorOf("The update couldn’t be downloaded."));
    } else if (kind == "cancelled") {
        delegate_.userDidCancelDownload();
    } else if (kind == "cycleError") {
        delegate_.didFinishUpdateCycle(errorOf("The update cycle ended with an error."));
    }
}

}  // namespace kelvory
