/*
 * Ties the settings, the drawing session, the global shortcut and the settings page into one
 * utility that can be switched on and off. Starting activates the session and then claims the
 * shortcut; stopping undoes both. The hot key calls back into toggleDrawing, which acts on the
 * session. Changes in the utility, the settings and the session are merged into one callback for
 * whoever shows the page.
 */
#include "tablet/utility/TrackpadTabletUtility.hpp"

#include "platform/ax/ProcessTrust.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/utility/TabletSettingsView.hpp"

namespace kelvory {

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, since start and page hand out weak_from_this.
std::shared_ptr<TrackpadTabletUtility> TrackpadTabletUtility::make(TabletUtilityEnvironment environment) {
    return std::shared_ptr<TrackpadTabletUtility>(new TrackpadTabletUtility(std::move(environment)));
}

TrackpadTabletUtility::TrackpadTabletUtility(TabletUtilityEnvironment environment)
    : environment_(std::move(environment)) {
    // The argument has been moved from, so only the member may be read here. Settings come first
    // because the session is made from them.
    settings_ = std::make_unique<TabletSettings>(environment_.defaults ? *environment_.defaults : UserDefaults::standard());
    session_ = TabletDrawingSession::make(*settings_, environment_.services);
}

TrackpadTabletUtility::~TrackpadTabletUtility() {
    if (hotKey_) hotKey_->removeHandler();
}

void TrackpadTabletUtility::start() {
    // A second start while running changes nothing, so the session is not activated twice.
    if (*isRunning_) return;
    isRunning_.set(true);
    session_->activate();
    if (hotKey_) hotKey_->removeHandler();
    // The utility owns the hot key and the hot key holds this closure, so a strong capture would
    // form a cycle and the destructor would never run.
    hotKey_ = std::make_unique<TabletHotKey>(*environment_.services.carbon, 1, [weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->toggleDrawing();
    });
    applyShortcut();
}

void TrackpadTabletUtility::stop() {
    session_->deactivate();
    if (hotKey_) hotKey_->removeHandler();
    hotKey_ = nullptr;
    isRunning_.set(false);
    shortcutProblem_.set(std::nullopt);
}

// The hot key exists only between start and stop. A shortcut changed while stopped is therefore
// picked up by the next start, which calls this.
void TrackpadTabletUtility::applyShortcut() {
    if (!hotKey_) return;
    const TabletShortcut shortcut = *settings_->shortcut();
    auto combination = keyCombination(shortcut);
    if (!combination) {
        hotKey_->unregisterKey();
        shortcutProblem_.set(std::nullopt);
        return;
    }
    if (hotKey_->registerKey(combination->keyCode, combination->modifiers)) {
        shortcutProblem_.set(std::nullopt);
    } else {
        shortcutProblem_.set(std::string(label(shortcut)) + " is already used by another app. Choose another shortcut.");
    }
}

// The session's own mode decides, so the shortcut also ends drawing that was begun some other way.
void TrackpadTabletUtility::toggleDrawing() {
    if (session_->mode().isOn) {
        session_->end(DrawingMode::Exit::shortcut);
    } else {
        session_->start(TabletDrawingSession::Trigger::shortcut);
    }
}

// Made on first use, because weak_from_this is still empty inside the constructor.
TabletSettingsView& TrackpadTabletUtility::page() {
    if (!page_) page_ = std::make_shared<TabletSettingsView>(weak_from_this());
    return *page_;
}

// Tests page_ instead of calling page(), so closing the window never creates a page just to cancel
// its calibration.
void TrackpadTabletUtility::settingsWindowDidClose() {
    if (page_) page_->closeCalibration(false);
}

ui::View TrackpadTabletUtility::settingsView() {
    // The permission may have changed in System Settings since the page was last built.
    page().refreshTrust();
    return page().body();
}

bool TrackpadTabletUtility::accessibilityTrusted() const {
    const auto& machine = environment_.services.machine;
    return machine && ProcessTrust::isProcessTrusted(*machine);
}

void TrackpadTabletUtility::openAccessibilitySettings() const {
    if (environment_.openAccessibilitySettings) environment_.openAccessibilitySettings();
}

// The observables carry different types, so one generic lambda ignores the value and calls the
// shared handler. The returned subscription holds the whole list, and ending it clears them
// together. For example, the first pageChanged moves pageRevision_ from 0 to 1, which reaches the
// handler through its entry here.
Subscription TrackpadTabletUtility::observePageChanges(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    auto call = [shared](const auto&) { (*shared)(); };
    auto& s = *settings_;
    auto& d = *session_;
    std::vector<Subscription> subscriptions;
    subscriptions.push_back(isRunning_.observe(call));
    subscriptions.push_back(shortcutProblem_.observe(call));
    subscriptions.push_back(pageRevision_.observe(call));
    subscriptions.push_back(s.shortcut().observe(call));
    subscriptions.push_back(s.smoothing().observe(call));
    subscriptions.push_back(s.pressureSensitivity().observe(call));
    subscriptions.push_back(s.playsHaptics().observe(call));
    subscriptions.push_back(s.paperGrain().observe(call));
    subscriptions.push_back(s.grain().observe(call));
    subscriptions.push_back(s.drawStyle().observe(call));
    subscriptions.push_back(s.touchSensitivity().observe(call));
    subscriptions.push_back(s.calibration().observe(call));
    subscriptions.push_back(d.isOn().observe(call));
    subscriptions.push_back(d.problem().observe(call));
    subscriptions.push_back(d.touchesSeen().observe(call));
    subscriptions.push_back(d.isReadingTrackpad().observe(call));
    auto all = std::make_shared<std::vector<Subscription>>(std::move(subscriptions));
    return Subscription([all] { all->clear(); });
}

}  // namespace kelvory
