// `Kelvory --ctl tablet …`: the Trackpad Tablet's control commands.

#include <cmath>
#include <cstdio>

#include "platform/appkit/Screen.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "tablet/app/TabletFrameOverlay.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletMultitouchLibrary.hpp"
#include "tablet/app/TabletPointerLock.hpp"
#include "tablet/utility/TrackpadTabletUtility.hpp"

namespace kelvory {
namespace {

// Shared by the two commands that need the utility running, `drawing start` and `haptic`, so both
// refuse with the same words.
const char* const offText = "Trackpad Tablet is off. Turn it on first: Kelvory --ctl utility tablet on";

// n decimals, halves away from zero.
ControlValue rounded(double value, int decimals) {
    // Shifts the wanted decimals in front of the point, rounds to a whole number and shifts back.
    // With 1 decimal, 12.345 becomes 123.45, then 123, then 12.3; with 0 decimals, -2.5 becomes
    // -3. An infinite value stays infinite, so callers have to keep those out.
    const double scale = std::pow(10.0, decimals);
    return ControlValue::number(std::round(value * scale) / scale);
}
// An absent value becomes null instead of 0, so a reader of the report can tell "no reading" from
// a reading of zero.
ControlValue rounded(std::optional<double> value, int decimals) {
    return value ? rounded(*value, decimals) : ControlValue::null();
}
// Null for a missing string; an empty string that is present stays an empty string.
ControlValue text(const std::optional<std::string>& value) { return value ? ControlValue(*value) : ControlValue::null(); }

// The format must consume exactly two doubles, since snprintf can't check a format passed in at
// run time. Output longer than 63 bytes is cut off but still terminated. "%.3f–%.3f" with 0.41 and
// 0.5 gives "0.410–0.500".
std::string printed(const char* format, double a, double b) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// Returns an object, which withKey relies on when statusReport adds the display to the current
// frame.
ControlValue rectangle(const Rect2& rect) {
    return ControlValue::object({{"x", rounded(rect.origin.x, 1)},
                                 {"y", rounded(rect.origin.y, 1)},
                                 {"width", rounded(rect.size.width, 1)},
                                 {"height", rounded(rect.size.height, 1)}});
}

// One precision serves all three values of a band: the caller passes 3 decimals for contact sizes
// and 1 for the pressure field, whose readings are also printed with 1 everywhere else here.
ControlValue band(const ContactBand& b, int decimals) {
    return ControlValue::object(
        {{"down", rounded(b.down, decimals)}, {"lift", rounded(b.lift, decimals)}, {"firm", rounded(b.firm, decimals)}});
}

// Two of the entries change type. When the pressure band or the density floor is absent, its place
// is taken by a sentence saying that the signal is off, so a script reading this must accept a
// string where it otherwise gets an object or a number.
ControlValue thresholdsObject(const ContactThresholds& t) {
    return ControlValue::object(
        {{"size, still", band(t.stillSize, 3)},
         {"size, moving", band(t.movingSize, 3)},
         {"pressure field, moving", t.movingPressure ? band(*t.movingPressure, 1) : ControlValue("off (no booster)")},
         {"density floor, still", t.stillDensityFloor ? rounded(*t.stillDensityFloor, 3) : ControlValue("off (no vote)")}});
}

// Used for the raw and the smoothed reading alike, so the two can be compared field by field at
// the same precision.
ControlValue readingObject(double pressure, double size, double density) {
    return ControlValue::object({{"pressure", rounded(pressure, 1)}, {"size", rounded(size, 3)}, {"density", rounded(density, 3)}});
}

// The low–high ranges are strings meant for reading, while the peaks and the median speed stay
// numbers that a script can use directly.
ControlValue takeObject(const TouchCalibration::Take& take) {
    return ControlValue::object({{"size low–high", printed("%.3f–%.3f", take.sizeLow, take.sizeHigh)},
                                 {"size peak", rounded(take.sizePeak, 3)},
                                 {"pressure peak", rounded(take.pressurePeak, 1)},
                                 {"density low–high", printed("%.3f–%.3f", take.densityLow, take.densityHigh)},
                                 {"median speed (mm/s)", rounded(take.medianSpeed, 0)}});
}

// Groups a calibration's takes by kind. Each kind is listed even when it has no takes, in which
// case its list is empty.
ControlValue calibrationReport(const TouchCalibration::Result& result) {
    // Captures the result by reference, which is fine because the lambda is called only inside
    // this function, before the result can go away.
    auto takes = [&](TouchCalibration::Kind kind) {
        ControlValue::Array list;
        for (const auto& take : result.takesOf(kind)) list.push_back(takeObject(take));
        return ControlValue(std::move(list));
    };
    return ControlValue::object({{"light holds", takes(TouchCalibration::Kind::lightHold)},
                                 {"light glides", takes(TouchCalibration::Kind::lightGlide)},
                                 {"normal holds", takes(TouchCalibration::Kind::normalHold)},
                                 {"normal glides", takes(TouchCalibration::Kind::normalGlide)},
                                 {"pressure field reported", result.pressureReported}});
}

// Only pressToDraw is tested, so a style added later would be reported as gliding until this is
// extended.
const char* drawStyleText(DrawStyle style) {
    return style == DrawStyle::pressToDraw ? "Press to draw" : "Glide to aim, touch to draw";
}

// The switch has no default, so a compiler can warn when a new kind isn't handled. The return
// after it covers a value outside the enumeration.
const char* touchStateText(PenButton::TouchState::Kind kind) {
    switch (kind) {
        case PenButton::TouchState::Kind::pending: return "touching, not confirmed yet";
        case PenButton::TouchState::Kind::up: return "up";
        case PenButton::TouchState::Kind::down: return "down";
        case PenButton::TouchState::Kind::cancelled: return "cancelled (a second finger landed)";
    }
    return "up";
}

// Built like touchStateText: no default in the switch, and a fallback after it that reads as the
// resting phase.
const char* penPhaseText(PenPhase phase) {
    switch (phase) {
        case PenPhase::idle: return "idle";
        case PenPhase::hovering: return "hovering";
        case PenPhase::drawing: return "drawing";
    }
    return "idle";
}

// Builds the answer for both `calibration show` and `calibration reset`. It lists the thresholds
// before and after the settings have had their say: "base thresholds" come from the saved
// calibration or the standard set, "in use" from settings.contactThresholds(). Comparing the two
// shows what the settings change.
ControlValue calibrationShow(TabletSettings& settings) {
    // value() belongs to the setting's holder, not to std::optional. It yields an optional that is
    // empty when nothing is saved, hence the checks on `saved` below. This is a reference into the
    // settings, so nothing here may change the calibration while it is in use.
    const auto& saved = settings.calibration().value();
    // Two cases lead to the standard set: no calibration at all, and a calibration whose takes
    // gave no thresholds. Testing `saved` first keeps the second test from dereferencing an empty
    // optional.
    const ContactThresholds base =
        saved && saved->thresholds ? *saved->thresholds : ContactThresholds::standard;
    return ControlValue::object({{"saved", saved.has_value()},
                                 {"calibration", saved ? calibrationReport(*saved) : ControlValue::null()},
                                 {"base thresholds", thresholdsObject(base)},
                                 {"touch sensitivity", rounded(*settings.touchSensitivity(), 2)},
                                 {"in use", thresholdsObject(settings.contactThresholds())},
                                 {"how to draw", drawStyleText(*settings.drawStyle())}});
}

// Adds one member to an object that is already built, by copying its members into a new value. The
// argument must hold an object, because objectValue() is dereferenced unchecked. emplace doesn't
// overwrite, so the key should be one the object doesn't have yet.
ControlValue withKey(ControlValue object, std::string key, ControlValue value) {
    ControlValue::Object members = *object.objectValue();
    members.emplace(std::move(key), std::move(value));
    return ControlValue(std::move(members));
}

// The haptics figures are kept in seconds and shown in milliseconds: 0.00123 s comes out as 1.23.
// A missing figure stays null.
ControlValue milliseconds(std::optional<double> seconds) {
    return seconds ? rounded(*seconds * 1000, 2) : ControlValue::null();
}

}  // namespace

// The command, argument and choice strings here are the ones handleControl compares against, and
// nothing ties the two together. A command added or renamed in one place has to be changed in the
// other, or it ends in the "has no command" error.
std::vector<ControlCommandSpec> TrackpadTabletUtility::commandSpecs() {
    return {
        {"status",
         "Trackpad reading, swipe detector, drawing mode and why it last started and ended, frames per display, "
         "placement, tap, Esc and haptics",
         {},
         {},
         false},
        {"drawing",
         "Start drawing mode exactly as the shortcut does (every check and exit armed), or end it with the full clean-up",
         {{"action", "start or stop", false, {"start", "stop"}}},
         {},
         true},
        {"frame",
         "Forget every saved frame position and size, like Settings › Frame positions › Reset",
         {{"action", "reset", false, {"reset"}}},
         {},
         true},
        {"haptic",
         "Play the start or end trackpad click once, or about 2 s of paper grain (rest a finger on the trackpad to feel it)",
         {{"action", "test", false, {"test"}}, {"cue", "start, end or grain", false, {"start", "end", "grain"}}},
         {},
         true},
        {"calibration",
         "Show the saved touch calibration (glide to aim, touch to draw) and the thresholds in use, or forget it",
         {{"action", "show or reset", false, {"show", "reset"}}},
         {},
         true},
    };
}

// Runs one command as a coroutine. The name and arguments are taken by value so that they live in
// the coroutine and outlast its waits. Each branch ends in its own co_return, and an unmatched
// name falls through to the last line. Usage errors mean the words were wrong; failed errors mean
// the request was understood but can't be carried out now.
Task<std::expected<ControlValue, ControlError>> TrackpadTabletUtility::handleControl(std::string command,
                                                                                     ControlArguments values) {
    // Keeps the utility alive while the haptic commands are suspended. After a co_await the
    // caller's own reference may be gone, and the session and settings used below are reached
    // through this one.
    auto self = shared_from_this();
    // A missing argument reads as an empty string. That matches none of the words compared below,
    // so leaving out a needed argument gives the same usage error as a wrong one.
    auto argument = [&values](const char* name) {
        auto found = values.arguments.find(name);
        return found == values.arguments.end() ? std::string() : found->second;
    };
    auto& session = *self->session_;
    auto& settings = *self->settings_;

    // Answered even when the utility is off; the report itself says whether it is running.
    if (command == "status") co_return self->statusReport();

    if (command == "drawing") {
        const std::string action = argument("action");
        if (action == "start") {
            // Checked before the session is touched, so a start request can't bring up drawing
            // mode while the utility is off.
            if (!*self->isRunning_) co_return std::unexpected(ControlError::failed(offText));
            // Starting twice counts as success and leaves the running session alone, so scripts
            // can repeat the command freely.
            if (*session.isOn()) co_return ControlValue::object({{"drawing mode", "on (it already was)"}});
            // The outcome of start() is read from the mode afterwards instead of from a return
            // value, which is why the same test appears twice. If the mode is still off, the
            // session's problem text explains the refusal, with a general sentence as the fallback
            // when it has none.
            if (!session.mode().isOn) session.start(TabletDrawingSession::Trigger::control);
            if (!session.mode().isOn)
                co_return std::unexpected(ControlError::failed(session.problem()->value_or("Drawing mode didn't start.")));
            co_return ControlValue::object(
                {{"drawing mode", "on"}, {"end it with", "Esc, the swipe, the shortcut, or Kelvory --ctl tablet drawing stop"}});
        }
        if (action == "stop") {
            // Like start, stop succeeds when there is nothing to do, and then end() isn't called,
            // so no exit is recorded for a mode that wasn't on.
            if (!*session.isOn()) co_return ControlValue::object({{"drawing mode", "off (it already was)"}});
            session.end(DrawingMode::Exit::control);
            co_return ControlValue::object({{"drawing mode", "off"}, {"exit", "control"}});
        }
        co_return std::unexpected(ControlError::usage("drawing takes start or stop."));
    }

    if (command == "frame") {
        // Resetting is the only action the command offers, so the argument isn't looked at. The
        // answer asks the settings again afterwards, and so reports what is really left instead of
        // assuming the reset worked.
        settings.forgetSavedFrames();
        co_return ControlValue::object({{"frames", "reset"}, {"saved frames left", settings.hasSavedFrames()}});
    }

    if (command == "haptic") {
        // The checks run from the request to the state: first the word, then whether the utility
        // runs, then the switches. A misspelled cue is therefore a usage error even while the
        // tablet is off.
        const std::string cue = argument("cue");
        if (cue != "start" && cue != "end" && cue != "grain")
            co_return std::unexpected(ControlError::usage("haptic test takes start, end or grain."));
        if (!*self->isRunning_) co_return std::unexpected(ControlError::failed(offText));
        // This switch governs the start and end clicks as well as the grain. The grain has a
        // second switch of its own, tested further down.
        if (!*settings.playsHaptics())
            co_return std::unexpected(ControlError::failed(
                "Trackpad clicks are switched off in Settings (Trackpad clicks when drawing mode starts and ends)."));
        if (cue != "grain") {
            auto& haptics = session.haptics();
            const auto which = cue == "start" ? TabletHaptics::Cue::start : TabletHaptics::Cue::end;
            // Turns the callback interface of play() into something that can be awaited: the
            // callback resumes the coroutine with the route that was used. The haptics are
            // captured by reference and stay reachable during the wait because `self` holds the
            // utility.
            std::function<void(Continuation<TabletHaptics::Route>)> play = [&haptics, which](auto continuation) {
                haptics.play(which, [continuation](TabletHaptics::Route route) { continuation.resume(route); });
            };
            // `play` is a local of the coroutine, so it survives the suspension. The route shows
            // what really produced the click, which can't be known before it has been played.
            const auto route = co_await suspendUntil<TabletHaptics::Route>(play);
            co_return ControlValue::object({{"cue", cue}, {"played with", std::string(rawValue(route))}});
        }
        // Reached only with the general haptics switch on, so the grain test needs both switches,
        // the same pair that "plays" in the status report requires.
        if (!*settings.paperGrain())
            co_return std::unexpected(ControlError::failed("Paper grain is switched off in Settings (Paper grain while drawing)."));
        // The result is optional so that a test which never began can be told apart from one that
        // ran and played nothing.
        std::function<void(Continuation<std::optional<TabletHaptics::GrainStats>>)> run = [self](auto continuation) {
            const bool started = self->session_->runGrainTest(
                [continuation](TabletHaptics::GrainStats stats) { continuation.resume(std::optional(stats)); });
            // When the test doesn't start, the coroutine is resumed here with nothing. Without
            // this the command could stay suspended with no one left to wake it.
            if (!started) continuation.resume(std::optional<TabletHaptics::GrainStats>());
        };
        const auto stats = co_await suspendUntil<std::optional<TabletHaptics::GrainStats>>(run);
        // Fails when the test didn't start, or when it ran without a single tick and the actuator
        // reports failure. Zero ticks alone isn't treated as an error: the counts are then
        // returned, and the dropped and failed figures show where the ticks went.
        if (!stats || (stats->played == 0 && session.haptics().actuatorFailed()))
            co_return std::unexpected(ControlError::failed(
                "The trackpad's actuator couldn't be opened, so paper grain is off (it has no fallback)."));
        const auto coarseness = *settings.grain();
        // The counts make sense next to the spacing. With a spacing of 0.5 mm, for example, the
        // fastest part of the stroke, 150 mm/s, would ask for 300 ticks a second, and ticks above
        // the rate cap or landing on an unfinished one are counted as dropped.
        co_return ControlValue::object({{"cue", "grain"},
                                        {"pattern", "about 2 s, a stroke speeding up from 25 to 150 mm/s"},
                                        {"grain", std::string(kelvory::title(coarseness))},
                                        {"spacing (mm)", rounded(spacing(coarseness), 2)},
                                        {"ticks played", stats->played},
                                        {"dropped by the rate cap", stats->droppedByRateCap},
                                        {"dropped, previous tick still playing", stats->droppedBusy},
                                        {"failed", stats->failed},
                                        {"achieved (ticks/s)", rounded(stats->achievedRate, 1)},
                                        {"call avg (ms)", milliseconds(stats->averageCall)},
                                        {"call longest (ms)", milliseconds(stats->longestCall)},
                                        {"sample lateness median (ms)", milliseconds(stats->medianLateness)},
                                        {"sample lateness longest (ms)", milliseconds(stats->longestLateness)}});
    }

    if (command == "calibration") {
        const std::string action = argument("action");
        if (action == "show") co_return calibrationShow(settings);
        if (action == "reset") {
            // Has to be read before the calibration is cleared, since it decides which of the two
            // messages is given.
            const bool wasSaved = settings.calibration()->has_value();
            settings.setCalibration(std::nullopt);
            // The report is built after the reset, so it already shows nothing saved and the
            // standard set as the base.
            co_return withKey(calibrationShow(settings), "reset",
                              wasSaved ? "forgotten; the standard thresholds apply" : "nothing was saved");
        }
        co_return std::unexpected(ControlError::usage("calibration takes show or reset."));
    }

    co_return std::unexpected(ControlError::usage("Trackpad Tablet has no command '" + command + "'."));
}

// Takes a snapshot of the whole tablet for `tablet status` without changing any of it. The parts
// that need working out come first: displays, current frame, haptics and classifier readings. One
// large object is then put together from them. Readings that only mean something during drawing
// mode are null or "unknown" outside it.
ControlValue TrackpadTabletUtility::statusReport() {
    auto& session = *session_;
    auto& settings = *settings_;
    const auto& reader = session.multitouch();
    // Uptime, not wall-clock time. The ages further down subtract the session's own times from it,
    // so those must come from the same clock.
    const double now = toSeconds(environment_.services.dispatch->clock().uptime());
    const bool on = session.mode().isOn;
    const Size2 surface = session.surfaceSize();
    // The frame's shape follows the trackpad: a surface of 320 × 200 gives 1.6. A surface with no
    // width or height counts as square, which avoids a division by zero.
    const double aspect = surface.width > 0 && surface.height > 0 ? surface.width / surface.height : 1.0;

    ControlValue::Array displays;
    // Without an application object there are no screens to ask, and the list of displays stays
    // empty.
    if (environment_.services.application) {
        const auto screens = Screen::screens(*environment_.services.application);
        // AppKit measures y upwards from the bottom of the primary screen, which comes first in
        // its list. That screen's height is what turns every rectangle below into one measured
        // downwards from the top.
        const double height = screens.empty() ? 0 : screens.front().frame.height;
        for (const auto& screen : screens) {
            const auto uuid = session.displayUUID(screen.screenNumber());
            std::optional<std::vector<double>> saved;
            // Frames are stored per display UUID, so a display without one has nothing saved to
            // look up.
            if (uuid) saved = settings.savedFrame(*uuid);
            std::optional<TabletFrame> restored;
            if (saved) {
                const auto& f = screen.frame;
                const auto& v = screen.visibleFrame;
                // Flips both rectangles with height - (y + rectangle height). With a primary
                // screen 900 high, a 1080-high display sitting directly above it has y = 900 and
                // lands at 900 - 1980 = -1080. Every display uses the primary screen's height, not
                // its own, or displays of different heights would be misplaced against each other.
                restored = TabletFrame::restored(*saved, Rect2(f.x, height - (f.y + f.height), f.width, f.height),
                                                 Rect2(v.x, height - (v.y + v.height), v.width, v.height), aspect);
            }
            // Shows the stored numbers as they are, next to the rectangle they lead to, so a frame
            // that opens in an odd place can be traced to either the stored values or the
            // restoring step.
            ControlValue savedValue = ControlValue::null();
            if (saved) {
                ControlValue::Array numbers;
                for (double n : *saved) numbers.push_back(rounded(n, 3));
                savedValue = ControlValue(std::move(numbers));
            }
            displays.push_back(ControlValue::object(
                {{"name", screen.localizedName},
                 {"uuid", text(uuid)},
                 {"saved (x, y, width relative)", savedValue},
                 {"opens at", restored ? rectangle(restored->rect) : ControlValue("centred on the pointer (nothing saved)")}}));
        }
    }

    ControlValue current = ControlValue::null();
    // Requires drawing mode to be on as well as a frame to exist, so "current" is null whenever
    // the mode is off.
    if (on && session.frame()) current = withKey(rectangle(session.frame()->rect), "display", text(session.displayID()));

    auto& haptics = session.haptics();
    const auto stats = haptics.grainStats();
    const bool actuatorAvailable = haptics.actuatorAvailable();
    // The actuator pointer can be null, so it is tested before its state is read. Availability is
    // asked separately, which lets the report say "available, not opened yet".
    const bool actuatorOpen = haptics.actuator() && haptics.actuator()->state().isOpen;
    const double interval = haptics.grain().minimumInterval;
    const auto& classifier = session.classifier();
    // Gates the live classifier values below. With the mode off or in press-to-draw they are
    // reported as null, so old readings aren't mistaken for the current touch.
    const bool glidingOn = on && session.style() == DrawStyle::glideToAim;
    const std::optional<double> level = glidingOn ? classifier.level() : std::nullopt;
    std::optional<double> speed;
    if (glidingOn) speed = classifier.motion().speed;
    ControlValue motion = ControlValue("unknown");
    // Worked out here from the speed: 10 mm/s and below gives 0, 40 and above gives 1, with a
    // straight line between, so 25 mm/s gives 0.5. With no speed the text "unknown" stays in
    // place.
    if (speed) motion = rounded(std::clamp((*speed - 10) / 30, 0.0, 1.0), 2);
    ControlValue raw = ControlValue::null(), smoothed = ControlValue::null();
    if (glidingOn && classifier.lastReading())
        raw = readingObject(classifier.lastReading()->pressure, classifier.lastReading()->size, classifier.lastReading()->density);
    if (glidingOn && classifier.smoothed())
        smoothed = readingObject(classifier.smoothed()->pressure, classifier.smoothed()->size, classifier.smoothed()->density);
    // Either source is enough: the classifier has seen the field itself, or the setting remembers
    // it from before. The remembered one gives an answer before any finger has touched.
    const bool pressureReported = classifier.pressureReported() || *settings.pressureFieldSeen();
    const auto& clock = session.frameClock();
    std::optional<std::string> shortcutLabel = std::string(label(*settings.shortcut()));

    // While drawing mode is on, style and thresholds come from the session and its classifier;
    // otherwise from the settings, so the report shows what applies now. The layout counts as
    // verified only after at least one frame has arrived. lastExit() is dereferenced twice because
    // its holder contains an optional. `displays` is moved into the object and can't be used
    // afterwards. The rate cap is the inverse of the interval in seconds: 0.005 gives 200 ticks a
    // second.
    return ControlValue::object({
        {"utility running", *isRunning_},
        {"accessibility", accessibilityTrusted() ? "granted" : "not granted"},
        {"problem", text(*session.problem())},
        {"trackpad",
         ControlValue::object({{"framework", reader.library() ? "available" : "unavailable"},
                               {"reading", *session.isReadingTrackpad()},
                               {"layout verified", !reader.layoutBroken() && reader.verifiedFrames() >= 1},
                               {"layout broken", reader.layoutBroken()},
                               {"frames received", reader.verifiedFrames()},
                               {"last frame age (s)",
                                session.lastFrameReceived() ? rounded(now - *session.lastFrameReceived(), 2) : ControlValue::null()},
                               {"fingers down", reader.currentContacts().size()},
                               {"size (pt)", printed("%.1f × %.1f", surface.width, surface.height)}})},
        {"swipe detector", std::string(rawValue(session.swipe().phase()))},
        {"drawing mode",
         ControlValue::object({{"on", on},
                               {"on for (s)", on && session.startedAt() ? rounded(now - *session.startedAt(), 1) : ControlValue::null()},
                               {"last start", session.lastStart() ? ControlValue(std::string(rawValue(*session.lastStart())))
                                                                  : ControlValue::null()},
                               {"last exit", *session.lastExit() ? ControlValue(std::string(rawValue(**session.lastExit())))
                                                                 : ControlValue::null()}})},
        {"frame", ControlValue::object({{"current", current}, {"displays", ControlValue(std::move(displays))}})},
        {"pointer", ControlValue::object({{"placement", std::string(rawValue(session.pointer().strategy()))},
                                          {"detached", session.pointer().isDetached()}})},
        {"pen",
         ControlValue::object(
             {{"phase", penPhaseText(session.tracker().phase)},
              {"button down", session.output().isDown},
              {"pressure to apps", session.output().isDown ? rounded(session.output().lastPressure, 3) : ControlValue::null()},
              {"how to draw", drawStyleText(on ? session.style() : *settings.drawStyle())},
              {"touch",
               ControlValue::object(
                   {{"thresholds", thresholdsObject(on ? classifier.thresholds : settings.contactThresholds())},
                    {"touch sensitivity", rounded(*settings.touchSensitivity(), 2)},
                    {"calibration saved", settings.calibration()->has_value()},
                    {"calibrating", session.isCalibrating()},
                    {"signals", ControlValue::object({{"size", "primary"},
                                                      {"pressure field", pressureReported ? "booster while moving"
                                                                                          : "not reported: no booster"},
                                                      {"density", classifier.densityReported() ? "vote while still"
                                                                                               : "not reported: no vote"}})},
                    {"pen finger level (0 lift, 1 down)", rounded(level, 2)},
                    {"pen finger smoothed", smoothed},
                    {"pen finger speed (mm/s)", rounded(speed, 0)},
                    {"pen finger motion (0 still, 1 moving)", motion},
                    {"density held back the last pen-down", classifier.densityVetoed()},
                    {"pen finger strength (0–1)", level ? rounded(classifier.strength(), 3) : ControlValue::null()},
                    {"pen finger raw", raw},
                    {"classifier down", classifier.isDown()},
                    {"touch", touchStateText(session.penButton().touch.kind)},
                    {"click held", session.penButton().clicked},
                    {"samples since drawing mode started", session.touchSamples()},
                    {"samples a grain tick may have disturbed", session.perturbedSamples()},
                    {"samples flagged by the fail-safe (clock not mapped)", session.failSafeSamples()}})}})},
        {"event tap installed", session.tap().isInstalled()},
        {"keys", ControlValue::object({{"esc registered", session.escapeKey() && session.escapeKey()->isRegistered()},
                                       {"shortcut", text(shortcutLabel)},
                                       {"shortcut registered", hotKey_ && hotKey_->isRegistered()},
                                       {"shortcut problem", text(*shortcutProblem_)}})},
        {"haptics",
         ControlValue::object(
             {{"switch", *settings.playsHaptics() ? "on" : "off"},
              {"actuator", actuatorOpen ? "open" : actuatorAvailable ? "available, not opened yet" : "unavailable"},
              {"last played with", haptics.lastRoute() ? ControlValue(std::string(rawValue(*haptics.lastRoute())))
                                                       : ControlValue::null()},
              {"paper grain",
               ControlValue::object(
                   {{"switch", *settings.paperGrain() ? "on" : "off"},
                    {"plays", *settings.playsHaptics() && *settings.paperGrain() && !haptics.actuatorFailed()},
                    {"grain", std::string(kelvory::title(*settings.grain()))},
                    {"spacing (mm)", rounded(spacing(*settings.grain()), 2)},
                    {"rate cap (ticks/s)",
                     // No cap would be infinite, which JSON cannot hold (the settings never give one).
                     interval > 0 ? rounded(1.0 / interval, 1) : ControlValue::null()},
                    {"actuation ID", haptics.grainActuation()},
                    {"ticks played", stats.played},
                    {"dropped by the rate cap", stats.droppedByRateCap},
                    {"dropped, previous tick still playing", stats.droppedBusy},
                    {"failed", stats.failed},
                    {"frame clock", ControlValue::object({{"clock mapping", clock.isEstablished ? "ok" : "unknown"},
                                                          {"frame timestamp − uptime (s)", rounded(clock.offset, 4)},
                                                          {"steps seen", clock.steps},
                                                          {"samples", clock.samples}})},
                    {"since drawing mode started",
                     ControlValue::object({{"achieved (ticks/s)", rounded(stats.achievedRate, 1)},
                                           {"call avg (ms)", milliseconds(stats.averageCall)},
                                           {"call longest (ms)", milliseconds(stats.longestCall)}})}})}})},
    });
}

}  // namespace kelvory
