/*
 * Holds the state and the steps that turn trackpad contacts into pen output. Contact frames enter
 * through handleFrame and the event tap's reports through handleTappedEvent; both drive the same
 * press gate, pen button, tracker and output, so either can begin or end a stroke. The tracker and
 * the button decide what the pen does, PenOutput turns that into events and post() sends them.
 * Frames are watched for the edge swipe even while drawing mode is off, and go no further than the
 * calibration handler while one is set. The two paths share their state without locks, so they
 * have to stay on one thread.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/ProcessActivity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "tablet/app/TabletContactRecords.hpp"
#include "tablet/app/TabletEventTap.hpp"
#include "tablet/app/TabletHaptics.hpp"
#include "tablet/pipeline/DrawingMode.hpp"
#include "tablet/pipeline/EdgeSwipeDetector.hpp"
#include "tablet/pipeline/FrameClockMapping.hpp"
#include "tablet/pipeline/FrameGestureRecognizer.hpp"
#include "tablet/pipeline/OneEuroFilter.hpp"
#include "tablet/pipeline/PenButton.hpp"
#include "tablet/pipeline/PenContactClassifier.hpp"
#include "tablet/pipeline/PenOutput.hpp"
#include "tablet/pipeline/PenPressure.hpp"
#include "tablet/pipeline/PenTracker.hpp"
#include "tablet/pipeline/PressGate.hpp"
#include "tablet/pipeline/TabletFrame.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class Application;
class CarbonEventManager;
class DispatchEnvironment;
class DistributedNotificationCenter;
class NotificationCenter;
class QuartzEventServices;
class RunLoop;
class ScheduledWork;
class TabletFrameOverlay;
class TabletHotKey;
class TabletMultitouch;
class TabletMultitouchLibrary;
class TabletPenPoster;
class TabletPointerLock;
class TabletSettings;
class TabletTrackpadThreadState;
class TimerSource;

// What the drawing session uses of the system, handed in by the utility.
struct TabletSessionServices {
    // Asked for the pressed mouse buttons while drawing mode is off; when null, handleFrame takes
    // the button as up.
    std::shared_ptr<simmac::MachineAccess> machine;
    std::shared_ptr<Application> application;
    // The raw pointers in this struct own nothing, so what they point to must outlive the
    // session's use of it.
    DispatchEnvironment* dispatch = nullptr;
    // Brings the press gate's delayed check back to the main thread.
    DispatchQueuePtr mainQueue;
    std::shared_ptr<RunLoop> mainRunLoop;
    std::shared_ptr<QuartzEventServices> events;
    std::shared_ptr<CarbonEventManager> carbon;
    // Null when MultitouchSupport, its device or its actuator functions are missing.
    std::shared_ptr<TabletMultitouchLibrary> multitouch;
    std::shared_ptr<TabletActuatorAPI> actuatorAPI;
    std::shared_ptr<TabletTrackpadThreadState> threadState;
    NotificationCenter* defaultCenter = nullptr;
    NotificationCenter* workspaceCenter = nullptr;
    DistributedNotificationCenter* distributedCenter = nullptr;
    std::function<void()> beep;
    std::function<void(int pattern)> performFeedback;
    // CGDisplayCreateUUIDFromDisplayID as text; none when the display has no UUID.
    std::function<std::optional<std::string>(std::uint32_t displayID)> displayUUID;
    // NSProcessInfo's activities; none: the session only notes that it holds one.
    std::shared_ptr<ProcessActivities> activities;
    int processID = 0;
};

// Drawing mode of the Trackpad Tablet and the driver of the per-frame pen pipeline. While the
// utility runs it keeps the trackpad read for the bottom-edge swipe; while drawing mode is on
// it holds the pointer still, swallows the trackpad's events, reserves Esc, shows the frame
// and turns contact frames into tablet pen events. Main thread.
class TabletDrawingSession : public std::enable_shared_from_this<TabletDrawingSession> {
public:
    enum class Trigger { swipe, shortcut, control };
    using Exit = DrawingMode::Exit;

    // Seconds a click stays pending while the finger rests. Travel or a Force Touch stage settles
    // it sooner; a click released while still pending starts no stroke.
    static constexpr double pressGateDelay = 0.06;
    // Added to the timer but not to the test: the timer is set for 0.065 s and the test asks for
    // 0.06 s, so a small difference between the clocks doesn't leave the press pending.
    static constexpr double pressTimerSlack = 0.005;
    // Measured in trackpad coordinates, where the whole width is 1, before any mapping to the
    // frame. On a surface 360 points wide, 0.008 sideways is 0.008 * 360 / 72 * 25.4, about 1 mm.
    static constexpr double pressGateTravel = 0.008;
    // Measured after mapping to the frame, unlike pressGateTravel; a hovering pen that has moved
    // less posts nothing.
    static constexpr double hoverMinimumMove = 0.05;
    // While a frame has already dragged the pen, a smaller pressure change than this waits for
    // a later frame instead of posting a second drag at the same point.
    static constexpr double pressurePostingThreshold = 0.01;
    static constexpr double appSwitchGrace = 1.0;
    static constexpr double accessibilityCheckInterval = 1.0;

    static const char* const cantReadText;
    static const char* const layoutBrokenText;
    static const char* const layoutBrokenStartText;
    static const char* const postFailedStartText;
    static const char* const stalledText;

    // The press timer holds the session through weak_from_this, which needs a shared_ptr owner;
    // hence the private constructor.
    static std::shared_ptr<TabletDrawingSession> make(TabletSettings& settings, TabletSessionServices services);
    ~TabletDrawingSession();
    TabletDrawingSession(const TabletDrawingSession&) = delete;
    TabletDrawingSession& operator=(const TabletDrawingSession&) = delete;

    // Observed: observers subscribe through the non-const forms; only the session assigns.
    const Observable<bool>& isOn() const { return isOn_; }
    Observable<bool>& isOn() { return isOn_; }
    const Observable<std::optional<std::string>>& problem() const { return problem_; }
    Observable<std::optional<std::string>>& problem() { return problem_; }
    const Observable<bool>& touchesSeen() const { return touchesSeen_; }
    Observable<bool>& touchesSeen() { return touchesSeen_; }
    const Observable<bool>& isReadingTrackpad() const { return isReadingTrackpad_; }
    Observable<bool>& isReadingTrackpad() { return isReadingTrackpad_; }
    const Observable<std::optional<Exit>>& lastExit() const { return lastExit_; }
    Observable<std::optional<Exit>>& lastExit() { return lastExit_; }

    std::optional<Trigger> lastStart() const { return lastStart_; }
    std::optional<double> startedAt() const { return startedAt_; }
    std::optional<double> lastFrameReceived() const { return lastFrameReceived_; }
    const DrawingMode& mode() const { return mode_; }
    const std::optional<TabletFrame>& frame() const { return frame_; }
    const std::optional<std::string>& displayID() const { return displayID_; }
    const TabletMultitouch& multitouch() const { return *multitouch_; }
    TabletMultitouch& multitouch() { return *multitouch_; }
    const TabletPointerLock& pointer() const { return *pointer_; }
    const TabletEventTap& tap() const { return *tap_; }
    const TabletFrameOverlay& overlay() const { return *overlay_; }
    // Null while the session holds no key. The session keeps ownership, so the pointer mustn't be
    // stored.
    const TabletHotKey* escapeKey() const { return escapeKey_.get(); }
    const EdgeSwipeDetector& swipe() const { return swipe_; }
    const PenTracker& tracker() const { return tracker_; }
    const PenOutput& output() const { return output_; }
    const PenButton& penButton() const { return penButton_; }
    const PenContactClassifier& classifier() const { return classifier_; }
    const FrameClockMapping& frameClock() const { return frameClock_; }
    DrawStyle style() const { return style_; }
    bool isCalibrating() const { return static_cast<bool>(calibrationHandler_); }
    bool holdsActivity() const { return latencyActivity_.has_value(); }
    // Counts classifier updates. Perturbed samples are a part of these, and fail-safe samples are
    // the perturbed ones seen before the frame clock was established.
    int touchSamples() const { return touchSamples_; }
    int perturbedSamples() const { return perturbedSamples_; }
    int failSafeSamples() const { return failSafeSamples_; }
    std::optional<Vec2> penPoint() const { return penPoint_; }
    Size2 surfaceSize() const;
    // Made on first use.
    TabletHaptics& haptics();
    // Asks without creating anything, which haptics() would do.
    bool hasHaptics() const { return haptics_ != nullptr; }

    void activate();
    void deactivate();
    // A refusal shows in `problem`, the log and a beep; nothing is thrown.
    void start(Trigger trigger);
    // Safe at any time.
    void end(Exit exit);
    bool beginCalibration(std::function<void(const TabletTouchFrame&)> handler);
    void endCalibration();
    bool runGrainTest(std::function<void(TabletHaptics::GrainStats)> completion);

    // Needs frames in the order they were taken, because contacts are compared with those of the
    // frame before.
    void handleFrame(const TabletTouchFrame& frame);
    void handleTappedEvent(const TabletTappedEvent& event);

    // The display UUID of the screen with this "NSScreenNumber".
    std::optional<std::string> displayUUID(std::optional<std::uint32_t> screenNumber) const;

private:
    TabletDrawingSession(TabletSettings& settings, TabletSessionServices services);

    double now() const;
    bool trusted() const;
    void refreshReading();
    void readerLayoutBroken();
    void readerStalled();
    void installObservers();
    void observe(NotificationCenter& center, const char* name, std::function<void(TabletDrawingSession&)> handler);
    void observeDistributed(const char* name, Exit exit);
    void refuse(const std::string& message);
    void runExitSteps();
    void afterExitSteps();
    void scheduleAccessibilityCheck();
    void stopAccessibilityCheck();
    void resetSwipe();
    void playCue(TabletHaptics::Cue cue);
    ProcessActivities::Token beginActivity(const std::string& reason);
    void endActivity(const ProcessActivities::Token& token);
    TabletPenPoster& poster();
    bool post(const PenOutput::Events& events);
    void postIgnoringFailure(const PenOutput::Events& events);

    // Frame handling.
    std::vector<TouchSample> diffContacts(const std::vector<TouchContact>& previous,
                                          const std::vector<TouchContact>& current) const;
    void applyPenEvents(const PenEvents& events);
    // Not const: when there is a filter, each call moves it on by one point.
    Vec2 mapToFrame(Vec2 position);
    Vec2 mapPoint(Vec2 position);
    void penButtonChanged(std::optional<bool> transition);
    void pressBegan();
    void pressTimerFired();
    void updateClassifier(const TabletTouchFrame& frame);
    // Not const: in press-to-draw it may feed the contact field to pressureSmoother_.
    double downPressure();
    double glidePressure() const;
    void grainTick(double time);
    bool engaged() const;

    // Frame placement.
    void placeFrame();
    void adjustFrame(Vec2 translation, double scale);
    void saveMovedFrame();
    double aspect() const;

    // A reference, so the settings must outlive the session.
    TabletSettings& settings_;
    TabletSessionServices services_;

    Observable<bool> isOn_{false};
    Observable<std::optional<std::string>> problem_;
    Observable<bool> touchesSeen_{false};
    Observable<bool> isReadingTrackpad_{false};
    Observable<std::optional<Exit>> lastExit_;
    std::optional<Trigger> lastStart_;
    std::optional<double> startedAt_;
    // Read from the session's own clock, whereas lastFrameTime_ carries the time stamped on the
    // frame.
    std::optional<double> lastFrameReceived_;

    std::shared_ptr<TabletMultitouch> multitouch_;
    std::shared_ptr<TabletPointerLock> pointer_;
    std::unique_ptr<TabletPenPoster> poster_;
    std::shared_ptr<TabletEventTap> tap_;
    std::unique_ptr<TabletFrameOverlay> overlay_;
    std::shared_ptr<TabletHaptics> haptics_;
    // Limits the cue to one for each stay on the trackpad; cleared when the last finger lifts or a
    // swipe completes.
    bool swipeCuePlayed_ = false;
    std::unique_ptr<TabletHotKey> escapeKey_;
    DrawingMode mode_;
    ReaderLiveness liveness_{0};
    EdgeSwipeDetector swipe_;
    FrameGestureRecognizer frameGesture_;
    PenTracker tracker_{DrawTrigger::click};
    // Decides whether a physical click draws: idle, pending, pressed, or ignored until the button
    // comes up.
    PressGate gate_;
    PenOutput output_;
    // None leaves mapped points unsmoothed.
    std::optional<OneEuroFilter> filter_;
    // Shared by Force Touch values and contact-field values, and reset at button down so a new
    // click doesn't start from the last one's pressure.
    ScalarSmoother pressureSmoother_{0.35};
    DrawStyle style_ = DrawStyle::glideToAim;
    PenContactClassifier classifier_;
    // The finger the classifier's state belongs to; another pen finger resets the classifier
    // before its first reading.
    std::optional<int> classifierFinger_;
    // The pen can be held down by a click, by a touch or by both, and a click's release lifts it
    // only when the touch isn't holding it.
    PenButton penButton_{DrawStyle::glideToAim};
    double maxLevelThisPress_ = 0;
    int touchSamples_ = 0;
    int perturbedSamples_ = 0;
    int failSafeSamples_ = 0;
    FrameClockMapping frameClock_;
    std::function<void(const TabletTouchFrame&)> calibrationHandler_;
    // Without a frame, handleFrame stops after the swipe check.
    std::optional<TabletFrame> frame_;
    std::optional<std::string> displayID_;
    Rect2 bounds_;
    Rect2 screenRect_;
    bool frameMoved_ = false;
    // The base for the next diff, and the finger count that decides whether a click may draw.
    std::vector<TouchContact> lastContacts_;
    // Pressure by contact id, rebuilt on each frame so a lifted finger leaves no old reading.
    std::map<int, double> lastPressureFields_;
    // Follows the tap's button events, which are swallowed while drawing mode is on.
    bool hardwareButtonDown_ = false;
    // The latest mapped and filtered point; the overlay's marker is drawn from it.
    std::optional<Vec2> penPoint_;
    // Where the pen was at button down, in trackpad coordinates. With none, travel and frames
    // can't settle a pending click, and the timer or a Force Touch stage does.
    std::optional<Vec2> pressStartPen_;
    // Set by the first Force Touch stage of a click; from then on press-to-draw ignores the
    // contact field.
    bool forceThisPress_ = false;
    // The smoothed Force Touch value. Glide-to-aim drops it at button up, press-to-draw at the
    // next button down.
    std::optional<double> forcePressure_;
    // The maxima are kept for the log line written at the end of a stroke.
    double maxForceThisPress_ = 0;
    double maxFieldThisPress_ = 0;
    // Minus infinity makes the time since the last press infinite until there has been one.
    double lastPostedDown_ = -std::numeric_limits<double>::infinity();
    double lastFrameTime_ = 0;
    bool draggedThisFrame_ = false;  // the frame being handled has posted a drag
    std::shared_ptr<TimerSource> accessibilityCheck_;
    std::optional<ProcessActivities::Token> latencyActivity_;
    // Declared last and so destroyed first, before the members above.
    std::vector<Subscription> observers_;
};

std::string_view rawValue(TabletDrawingSession::Trigger trigger);

}  // namespace kelvory
