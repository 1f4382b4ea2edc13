/*
 * Runs drawing mode, which turns touches on the trackpad into pen events for the app under an
 * on-screen frame. activate() hooks up the reader and the observers; start() then takes the event
 * tap, the Esc key and the pointer in turn, and a failure at one of them undoes the lot. Later
 * exits pass through end(), whose steps give these back and also run when the mode is already off.
 * mode_ guards the logic, while isOn_ is published once a start has succeeded. Calibration shares
 * the reader with drawing, and the two exclude each other.
 */
#include "tablet/app/TabletDrawingSession.hpp"

#include "app/InputBlock.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/appkit/WindowNotifications.hpp"
#include "platform/ax/ProcessTrust.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/app/TabletHotKey.hpp"
#include "tablet/app/TabletLog.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletPenPoster.hpp"
#include "tablet/app/TabletPointerLock.hpp"
#include "tablet/app/TabletSettings.hpp"
#include "tablet/app/TabletTrackpadThreadState.hpp"
#include "tablet/pipeline/TrackpadGeometry.hpp"

namespace kelvory {
namespace {

constexpr EdgeSwipeDetector::Thresholds swipeThresholds{0.12, 0.18, 0.55, 0.06, 0.08, 0.12, 1.5};
constexpr PenContactClassifier::Timing classifierTiming{0.01, 0.03, 0.012, 0.02, 0.036};
constexpr FrameClockMapping::Parameters clockParameters{2.0, 0.25, 0.01, 6, 0.04, 1.0};

}  // namespace

const char* const TabletDrawingSession::cantReadText =
    "Kelvory can't read this Mac's trackpad, so the bottom-edge swipe won't work.";
const char* const TabletDrawingSession::layoutBrokenText =
    "This version of macOS reports trackpad touches differently. The Trackpad Tablet is off until Kelvory is updated.";
const char* const TabletDrawingSession::layoutBrokenStartText =
    "This version of macOS reports trackpad touches differently. Drawing mode is off until Kelvory is updated.";
const char* const TabletDrawingSession::postFailedStartText =
    "macOS didn't accept Kelvory's pen events, so drawing mode couldn't start.";
const char* const TabletDrawingSession::stalledText =
    "Drawing mode ended: the pointer moved, but Kelvory got no touches from the built-in trackpad. Draw with the "
    "built-in trackpad; if this happens with it, turn the Trackpad Tablet off and on.";

std::string_view rawValue(TabletDrawingSession::Trigger trigger) {
    switch (trigger) {
        case TabletDrawingSession::Trigger::swipe: return "swipe";
        case TabletDrawingSession::Trigger::shortcut: return "shortcut";
        case TabletDrawingSession::Trigger::control: return "control";
    }
    return "control";
}

std::shared_ptr<TabletDrawingSession> TabletDrawingSession::make(TabletSettings& settings, TabletSessionServices services) {
    // The session must live in a shared_ptr: its callbacks hold weak_from_this(), which never
    // locks for an object owned any other way, so they would silently do nothing.
    auto session = std::shared_ptr<TabletDrawingSession>(new TabletDrawingSession(settings, std::move(services)));
    session->tap_ = std::make_shared<TabletEventTap>(session->services_.events, session->services_.mainRunLoop,
                                                     session->services_.mainQueue, session->services_.processID);
    return session;
}

TabletDrawingSession::TabletDrawingSession(TabletSettings& settings, TabletSessionServices services)
    : settings_(settings),
      services_(std::move(services)),
      swipe_(swipeThresholds),
      classifier_(ContactThresholds::standard, classifierTiming, false),
      frameClock_(clockParameters) {
    if (!services_.threadState) services_.threadState = TabletTrackpadThreadState::shared();
    multitouch_ = std::make_shared<TabletMultitouch>(services_.multitouch, services_.threadState, services_.mainQueue,
                                                     services_.dispatch->clock());
    pointer_ = std::make_shared<TabletPointerLock>(settings_.defaults(), services_.events, services_.mainQueue);
    overlay_ = std::make_unique<TabletFrameOverlay>(services_.application, services_.mainQueue);
}

TabletDrawingSession::~TabletDrawingSession() {
    // Weak pointers to the session have already expired by now, so a late callback finds nothing.
    // The mode's exit steps don't run here; end the mode, as deactivate() does, before letting go
    // of the session.
    stopAccessibilityCheck();
    if (tap_) tap_->remove();
    if (escapeKey_) escapeKey_->removeHandler();
}

double TabletDrawingSession::now() const { return toSeconds(services_.dispatch->clock().uptime()); }

bool TabletDrawingSession::trusted() const { return services_.machine && ProcessTrust::isProcessTrusted(*services_.machine); }

Size2 TabletDrawingSession::surfaceSize() const {
    if (services_.multitouch) {
        if (auto size = services_.multitouch->surfaceSize()) return *size;
    }
    return TrackpadGeometry::defaultSizePoints;
}

double TabletDrawingSession::aspect() const {
    const Size2 size = surfaceSize();
    // A zero width or height gives a square, which avoids dividing by zero.
    return size.width > 0 && size.height > 0 ? size.width / size.height : 1.0;
}

TabletHaptics& TabletDrawingSession::haptics() {
    if (!haptics_) {
        haptics_ = std::make_shared<TabletHaptics>(
            settings_.grainActuation(), settings_.grainMinimumInterval(),
            TabletHaptics::Services{services_.dispatch, services_.mainQueue, services_.multitouch, services_.actuatorAPI,
                                    services_.performFeedback});
    }
    return *haptics_;
}

TabletPenPoster& TabletDrawingSession::poster() {
    if (!poster_) poster_ = std::make_unique<TabletPenPoster>(services_.events, pointer_);
    return *poster_;
}

// MARK: life cycle

void TabletDrawingSession::activate() {
    // The session owns the objects that keep these closures, so a strong capture would form a
    // cycle and the session would never be freed.
    std::weak_ptr<TabletDrawingSession> weakSelf = weak_from_this();
    escapeKey_ = std::make_unique<TabletHotKey>(*services_.carbon, 2, [weakSelf] {
        if (auto self = weakSelf.lock()) self->end(Exit::escape);
    });
    multitouch_->onFrame = [weakSelf](const TabletTouchFrame& frame) {
        if (auto self = weakSelf.lock()) self->handleFrame(frame);
    };
    multitouch_->onLayoutBroken = [weakSelf] {
        if (auto self = weakSelf.lock()) self->readerLayoutBroken();
    };
    // Starts the reader after its callbacks are set, so the first frame already has somewhere to
    // go.
    refreshReading();
    installObservers();
}

void TabletDrawingSession::refreshReading() {
    isReadingTrackpad_.set(multitouch_->start());
    problem_.set(*isReadingTrackpad_ ? std::nullopt : std::optional<std::string>(cantReadText));
}

void TabletDrawingSession::readerLayoutBroken() {
    end(Exit::trackpadLost);
    isReadingTrackpad_.set(false);
    problem_.set(std::string(layoutBrokenText));
}

void TabletDrawingSession::readerStalled() {
    end(Exit::trackpadLost);
    tabletLog().error("Trackpad motion without contact frames; reader restarted");
    multitouch_->stop();
    refreshReading();
    swipe_.reset(false);
    // refreshReading() clears the problem text on success, so the stall message has to come after
    // it. If the restart failed, the can't-read text stays.
    if (*isReadingTrackpad_) problem_.set(std::string(stalledText));
}

void TabletDrawingSession::deactivate() {
    // Comes before the reader is stopped because end() asks it for the current contacts to reset
    // the swipe detector. With the mode already off the exit steps still run, but no cue plays.
    end(Exit::utilityStopped);
    endCalibration();
    multitouch_->stop();
    isReadingTrackpad_.set(false);
    observers_.clear();
    if (escapeKey_) escapeKey_->removeHandler();
    escapeKey_ = nullptr;
    auto& h = haptics();
    if (h.actuator()) h.actuator()->reset();
    h.grain().penUp();
}

void TabletDrawingSession::observe(NotificationCenter& center, const char* name,
                                   std::function<void(TabletDrawingSession&)> handler) {
    observers_.push_back(center.addObserver(
        std::string(name), std::nullopt, services_.mainQueue,
        [weakSelf = weak_from_this(), handler = std::move(handler)](const Notification&) {
            auto self = weakSelf.lock();
            if (self && self->mode_.isOn) handler(*self);
        }));
}

void TabletDrawingSession::observeDistributed(const char* name, Exit exit) {
    if (!services_.distributedCenter) return;
    observers_.push_back(services_.distributedCenter->addObserver(
        std::string(name), std::nullopt,
        [weakSelf = weak_from_this(), exit](const Notification&) {
            auto self = weakSelf.lock();
            if (self && self->mode_.isOn) self->end(exit);
        },
        services_.mainQueue));
}

void TabletDrawingSession::installObservers() {
    std::weak_ptr<TabletDrawingSession> weakSelf = weak_from_this();
    if (auto* workspace = services_.workspaceCenter) {
        observers_.push_back(workspace->addObserver(
            std::string(Workspace::didWakeNotification), std::nullopt, services_.mainQueue, [weakSelf](const Notification&) {
                auto self = weakSelf.lock();
                // Unlike the observers below, this one works with the mode off too. It restarts a
                // reader that was running; one that wasn't stays off, and a broken layout isn't
                // retried after a wake.
                if (!self || !*self->isReadingTrackpad_ || self->multitouch_->layoutBroken()) return;
                self->multitouch_->stop();
                self->refreshReading();
            }));
        observe(*workspace, Workspace::didActivateApplicationNotification, [](TabletDrawingSession& s) {
            // A posted pen press can itself bring the app under the frame to the front. An
            // activation within appSwitchGrace of lastPostedDown_ is therefore taken as the
            // drawing's own and doesn't end the mode.
            if (s.now() - s.lastPostedDown_ > appSwitchGrace) s.end(Exit::appSwitched);
        });
        observe(*workspace, Workspace::activeSpaceDidChangeNotification, [](auto& s) { s.end(Exit::spaceChanged); });
        observe(*workspace, Workspace::willSleepNotification, [](auto& s) { s.end(Exit::sleep); });
    }
    if (auto* center = services_.defaultCenter) {
        observe(*center, inputBlockStartedNotification, [](auto& s) { s.end(Exit::cleaningMode); });
    }
    if (auto* workspace = services_.workspaceCenter) {
        observe(*workspace, Workspace::screensDidSleepNotification, [](auto& s) { s.end(Exit::sleep); });
        observe(*workspace, Workspace::sessionDidResignActiveNotification, [](auto& s) { s.end(Exit::screenLocked); });
    }
    if (auto* center = services_.defaultCenter) {
        observe(*center, AppKitNotification::applicationDidChangeScreenParameters, [](auto& s) { s.end(Exit::screensChanged); });
        observe(*center, AppKitNotification::applicationWillTerminate, [](auto& s) { s.end(Exit::appQuit); });
    }
    observeDistributed("com.apple.screenIsLocked", Exit::screenLocked);
    observeDistributed("com.apple.screensaver.didstart", Exit::screenLocked);
}

// MARK: start and end

void TabletDrawingSession::refuse(const std::string& message) {
    problem_.set(message);
    tabletLog().notice("Drawing mode didn't start: %{public}s", message);
    if (services_.beep) services_.beep();
}

void TabletDrawingSession::start(Trigger trigger) {
    if (mode_.isOn) return;
    // Without a reader there is nothing to draw with; why is on the page already.
    if (!*isReadingTrackpad_) return;
    if (inputBlockActive) {
        if (trigger != Trigger::swipe) refuse("Cleaning mode is on. Unlock it first.");
        return;
    }
    if (calibrationHandler_) return refuse("Finish or close Calibrate… first.");
    if (!trusted()) return refuse("Drawing mode needs Accessibility, to send your strokes to the app under the frame.");
    // At least one verified frame is needed before touches are used for drawing. Having none means
    // either a changed layout or simply no touch yet, and the message tells the two apart.
    if (multitouch_->verifiedFrames() < 1) {
        return refuse(multitouch_->layoutBroken() ? layoutBrokenStartText : "Touch the trackpad once, then try again.");
    }
    if (multitouch_->layoutBroken()) return refuse(layoutBrokenStartText);

    std::weak_ptr<TabletDrawingSession> weakSelf = weak_from_this();
    // The three things that can be refused are taken in order: tap, Esc, pointer. If one fails,
    // the exit steps give back whatever was already taken. That path bypasses end(), so isOn_ and
    // lastExit_ stay as they were and no end cue plays.
    const bool tapInstalled = tap_->install([weakSelf](const TabletTappedEvent& event) {
        if (auto self = weakSelf.lock()) self->handleTappedEvent(event);
    });
    if (!tapInstalled) {
        mode_.exit(Exit::startFailed);
        runExitSteps();
        return refuse("Kelvory couldn't hold back the trackpad's events. Check Accessibility in System Settings.");
    }
    if (!escapeKey_ || !escapeKey_->registerKey(TabletHotKey::escapeKeyCode, 0)) {
        mode_.exit(Exit::startFailed);
        runExitSteps();
        return refuse(
            "Kelvory couldn't reserve Esc, so drawing mode would have no way out. Another app may use Esc as a global "
            "shortcut.");
    }
    // From here a failure that goes through end() counts as leaving a running mode, so it
    // publishes the exit. isOn_ follows much later, once the start has succeeded.
    mode_.isOn = true;
    mode_.lastExit = std::nullopt;
    if (!pointer_->engage()) {
        mode_.exit(Exit::startFailed);
        runExitSteps();
        return refuse("macOS didn't let Kelvory hold the pointer still.");
    }

    placeFrame();
    if (trigger != Trigger::swipe) {
        // A shortcut or control start can happen with fingers already resting on the trackpad.
        // They are read now, and the swipe detector learns whether the pad is touched. A swipe
        // start keeps lastContacts_ and the detector's state as they are.
        lastContacts_ = multitouch_->currentContacts();
        swipe_.reset(!lastContacts_.empty());
    }
    liveness_ = ReaderLiveness(now());
    tracker_ = PenTracker(DrawTrigger::click);
    {
        // The fresh tracker is told about contacts already down as moved samples and its result is
        // dropped, so nothing is posted here for fingers that were there before the mode began.
        std::vector<TouchSample> samples;
        for (const auto& contact : lastContacts_)
            samples.push_back({contact.id, contact.position, TouchSample::Phase::moved});
        (void)tracker_.update(samples);
    }
    frameGesture_ = FrameGestureRecognizer();
    gate_.reset();
    style_ = *settings_.drawStyle();
    penButton_ = PenButton(style_);
    classifier_ = PenContactClassifier(settings_.contactThresholds(), classifierTiming, *settings_.pressureFieldSeen());
    classifierFinger_ = std::nullopt;
    touchSamples_ = perturbedSamples_ = failSafeSamples_ = 0;
    filter_ = OneEuroFilter::forSmoothing(*settings_.smoothing());
    penPoint_ = std::nullopt;
    auto& h = haptics();
    h.grain().spacing = spacing(*settings_.grain());
    h.grain().penUp();
    // The gate is shared with the actuator's queue, which times ticks in it, so it is reset under
    // the state's lock.
    if (h.actuator()) h.actuator()->withState([](TabletActuator::State& state) { state.gate.resetTiming(); });
    if (!latencyActivity_) latencyActivity_ = beginActivity("Trackpad Tablet drawing mode");

    // A failed post has already run end(), which also closes the activity begun above, so what
    // remains is the message. The overlay, the forwarding and the Accessibility check come later
    // and aren't reached.
    if (!post(output_.begin())) return refuse(postFailedStartText);  // post() ended it with postFailed
    if (frame_) overlay_->show(frame_->rect);
    multitouch_->addForwardReason(TabletMultitouch::ForwardReason::drawing);
    scheduleAccessibilityCheck();
    if (!swipeCuePlayed_ && *settings_.playsHaptics()) playCue(TabletHaptics::Cue::start);
    problem_.set(std::nullopt);
    // Turns true after the last step that can fail, so an observer doesn't see a start that is
    // then refused.
    isOn_.set(true);
    lastStart_ = trigger;
    startedAt_ = now();
    const auto& t = classifier_.thresholds;
    // In this message -1 stands for a threshold that isn't set: the pressure pair and the density
    // floor are optional.
    tabletLog().notice(
        "Drawing mode started: %{public}s, %{public}s, still size down %f lift %f, moving size down %f lift %f, pressure "
        "down %f lift %f, density floor %f",
        rawValue(trigger), rawValue(style_), t.stillSize.down, t.stillSize.lift, t.movingSize.down, t.movingSize.lift,
        t.movingPressure ? t.movingPressure->down : -1.0, t.movingPressure ? t.movingPressure->lift : -1.0,
        t.stillDensityFloor.value_or(-1.0));
}

void TabletDrawingSession::end(Exit exit) {
    // Taken before mode_.exit() can change it. The exit steps run either way; publishing, logging
    // and the cue happen just when the mode was on, so a second end() stays quiet.
    const bool wasOn = mode_.isOn;
    mode_.exit(exit);
    runExitSteps();
    if (!wasOn) return;
    isOn_.set(false);
    lastExit_.set(exit);
    tabletLog().notice("Drawing mode ended: %{public}s", rawValue(exit));
    // After an edge swipe the detector keeps its state, and the cue is skipped if one was already
    // played for the swipe. Other exits start the detector afresh and ask for the cue regardless.
    if (exit != Exit::edgeSwipe) {
        resetSwipe();
        playCue(TabletHaptics::Cue::end);
    } else if (!swipeCuePlayed_) {
        playCue(TabletHaptics::Cue::end);
    }
}

void TabletDrawingSession::playCue(TabletHaptics::Cue cue) {
    if (*settings_.playsHaptics()) haptics().play(cue);
}

void TabletDrawingSession::resetSwipe() { swipe_.reset(!multitouch_->currentContacts().empty()); }

void TabletDrawingSession::runExitSteps() {
    // The order comes from DrawingMode::exitSteps, not from the cases below. Each step must cope
    // with something that was never taken, because a refused start runs the whole list too.
    for (auto step : DrawingMode::exitSteps) {
        switch (step) {
            case DrawingMode::ExitStep::releaseButton:
                gate_.reset();
                penButton_.reset();
                classifier_.reset();
                classifierFinger_ = std::nullopt;
                (void)tracker_.reset();
                postIgnoringFailure(output_.release());
                break;
            case DrawingMode::ExitStep::leaveProximity: postIgnoringFailure(output_.finish()); break;
            case DrawingMode::ExitStep::reattachPointer: pointer_->release(); break;
            case DrawingMode::ExitStep::removeTap: tap_->remove(); break;
            case DrawingMode::ExitStep::unregisterEscape:
                if (escapeKey_) escapeKey_->unregisterKey();
                break;
            case DrawingMode::ExitStep::hideFrame:
                saveMovedFrame();
                overlay_->hide();
                break;
        }
    }
    afterExitSteps();
}

void TabletDrawingSession::afterExitSteps() {
    multitouch_->removeForwardReason(TabletMultitouch::ForwardReason::drawing);
    if (haptics_) haptics_->grain().penUp();
    if (latencyActivity_) endActivity(*latencyActivity_);
    latencyActivity_.reset();
    stopAccessibilityCheck();
    hardwareButtonDown_ = false;
    penPoint_ = std::nullopt;
}

void TabletDrawingSession::scheduleAccessibilityCheck() {
    // Accessibility can be withdrawn while the mode is on, so trust is polled. An earlier timer is
    // cancelled first to keep a single one running.
    stopAccessibilityCheck();
    accessibilityCheck_ = TimerSource::repeating(services_.mainQueue, accessibilityCheckInterval, 0,
                                                 [weakSelf = weak_from_this()] {
                                                     auto self = weakSelf.lock();
                                                     if (self && self->mode_.isOn && !self->trusted())
                                                         self->end(Exit::accessibilityLost);
                                                 });
}

void TabletDrawingSession::stopAccessibilityCheck() {
    if (accessibilityCheck_) accessibilityCheck_->cancel();
    accessibilityCheck_ = nullptr;
}

// No events counts as success. On failure the mode has already ended when this returns false, so a
// caller must stop and not go on drawing.
bool TabletDrawingSession::post(const PenOutput::Events& events) {
    if (events.size() == 0) return true;
    if (poster().post(std::span(events.begin(), events.size()))) return true;
    end(Exit::postFailed);
    return false;
}

// Used by the exit steps. Calling post() there could loop: a failure calls end(), which runs the
// steps again, which post again.
void TabletDrawingSession::postIgnoringFailure(const PenOutput::Events& events) {
    if (events.size() > 0) (void)poster().post(std::span(events.begin(), events.size()));
}

// MARK: calibration and grain test

bool TabletDrawingSession::beginCalibration(std::function<void(const TabletTouchFrame&)> handler) {
    // Calibration and drawing exclude each other: this refuses while the mode is on, and start()
    // refuses while a handler is set. The handler must not be empty, because an empty one reads as
    // no calibration and endCalibration() would leave the forward reason in place.
    if (!*isReadingTrackpad_ || mode_.isOn) return false;
    calibrationHandler_ = std::move(handler);
    multitouch_->addForwardReason(TabletMultitouch::ForwardReason::calibration);
    return true;
}

void TabletDrawingSession::endCalibration() {
    if (!calibrationHandler_) return;
    calibrationHandler_ = nullptr;
    multitouch_->removeForwardReason(TabletMultitouch::ForwardReason::calibration);
    resetSwipe();
}

bool TabletDrawingSession::runGrainTest(std::function<void(TabletHaptics::GrainStats)> completion) {
    auto& h = haptics();
    h.grain().spacing = spacing(*settings_.grain());
    const auto activity = beginActivity("Paper grain test");
    // The completion captures the activities service and not the session, so it doesn't need the
    // session to end the token. If the test doesn't start, the token is ended below instead.
    const bool started = h.runGrainTest(
        [activities = services_.activities, activity, completion = std::move(completion)](TabletHaptics::GrainStats stats) {
            if (activities) activities->end(activity);
            if (completion) completion(stats);
        });
    if (!started) endActivity(activity);
    return started;
}

// Drawing and the grain test are latency-critical work the user asked for; the Mac may still
// idle-sleep.
ProcessActivities::Token TabletDrawingSession::beginActivity(const std::string& reason) {
    // Without the service the token is empty; endActivity() makes the same check, so that token is
    // never used.
    if (!services_.activities) return {};
    return services_.activities->begin(
        {ProcessActivities::Option::latencyCritical, ProcessActivities::Option::userInitiatedAllowingIdleSystemSleep}, reason);
}

void TabletDrawingSession::endActivity(const ProcessActivities::Token& token) {
    if (services_.activities) services_.activities->end(token);
}

}  // namespace kelvory
