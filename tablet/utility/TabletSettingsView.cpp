/*
 * Builds the Trackpad Tablet's settings page and the calibration sheet over it. body() reads the
 * current settings and session state each time it runs, and the controls write changes back to the
 * settings through callbacks that hold only weak references. The sheet is tied to one pointer,
 * calibration_: openCalibration sets it and starts reading touches, the model's changes then ask
 * for redraws, and closeCalibration clears it, stores the result if asked and stops the reading.
 * Open and close have to stay paired, because the model uses the session's touch frames in
 * between.
 */
#include "tablet/utility/TabletSettingsView.hpp"

#include <cstdio>

#include "app/settings/KelvoryPermissionCallout.hpp"
#include "app/settings/KelvoryStatusPill.hpp"
#include "app/settings/StylePalette.hpp"
#include "tablet/utility/TabletCalibrationModel.hpp"
#include "tablet/utility/TrackpadTabletUtility.hpp"

namespace kelvory {

using namespace ui;

namespace {

// The pattern must take exactly one double, and text beyond 95 bytes is cut off. "size %.3f" with
// 0.4567 gives "size 0.457".
std::string format(const char* pattern, double value) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

View warning(std::string text) { return Label(std::move(text), "exclamationmark.triangle").color(StylePalette::orange()); }

// The singular form, for the step heading: "Light hold 1 of 2".
const char* kindName(TouchCalibration::Kind kind) {
    switch (kind) {
        case TouchCalibration::Kind::lightHold: return "Light hold";
        case TouchCalibration::Kind::lightGlide: return "Light glide";
        case TouchCalibration::Kind::normalHold: return "Normal hold";
        case TouchCalibration::Kind::normalGlide: return "Normal glide";
    }
    return "";
}

// The plural form, for the rows that list the takes of one kind. A new kind needs an entry here,
// in kindName and in instruction, or it shows as blank text.
const char* rowLabel(TouchCalibration::Kind kind) {
    switch (kind) {
        case TouchCalibration::Kind::lightHold: return "Light holds";
        case TouchCalibration::Kind::lightGlide: return "Light glides";
        case TouchCalibration::Kind::normalHold: return "Normal holds";
        case TouchCalibration::Kind::normalGlide: return "Normal glides";
    }
    return "";
}

const char* instruction(TouchCalibration::Kind kind) {
    switch (kind) {
        case TouchCalibration::Kind::lightHold:
            return "Rest one finger on the trackpad as lightly as you can while still touching it. Hold it still for a "
                   "second, then lift.";
        case TouchCalibration::Kind::lightGlide:
            return "Glide one finger across the trackpad as lightly as you can while still touching it, then lift.";
        case TouchCalibration::Kind::normalHold:
            return "Rest one finger on the trackpad the way you normally touch it. Hold it still for a second, then lift. "
                   "Don't click.";
        case TouchCalibration::Kind::normalGlide:
            return "Move one finger across the trackpad the way you normally use it, then lift. Don't click.";
    }
    return "";
}

// Each reason for ignoring a take is answered with what to do differently on the next try, since
// the same step has to be repeated.
const char* feedback(TouchCalibration::Ignored reason) {
    switch (reason) {
        case TouchCalibration::Ignored::tooShort: return "That one didn't count: keep the finger down a moment longer.";
        case TouchCalibration::Ignored::twoFingers: return "That one didn't count: use one finger.";
        case TouchCalibration::Ignored::movedDuringHold: return "That one didn't count: hold the finger still.";
        case TouchCalibration::Ignored::glideTooSlow: return "That one didn't count: glide a little faster.";
    }
    return "";
}

}  // namespace

// The accessibility state is read once and kept, because body() shows the kept value instead of
// asking again. It stays as it was until refreshTrust() is called.
TabletSettingsView::TabletSettingsView(std::weak_ptr<TrackpadTabletUtility> utility) : utility_(std::move(utility)) {
    if (auto u = utility_.lock()) accessibilityTrusted_ = u->accessibilityTrusted();
}

// Wraps an action for a button. The callback is stored in views this object builds, so it holds a
// weak reference and can't keep the page alive. When it runs, it locks the page and the utility
// for the length of the action and does nothing if either is gone. The page must already be owned
// by a shared_ptr, or weak_from_this() is empty and the button has no effect.
std::function<void()> TabletSettingsView::act(std::function<void(TabletSettingsView&, TrackpadTabletUtility&)> body) {
    return [weakSelf = weak_from_this(), body = std::move(body)] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto utility = self->utility_.lock()) body(*self, *utility);
    };
}

void TabletSettingsView::refreshTrust() {
    if (auto u = utility_.lock()) accessibilityTrusted_ = u->accessibilityTrusted();
}

void TabletSettingsView::openCalibration() {
    auto utility = utility_.lock();
    // Ignores a second request while the sheet is open. Replacing the model then would drop the
    // first one without its stopReading().
    if (!utility || calibration_) return;
    calibration_ = std::make_shared<TabletCalibrationModel>();
    // Subscribed before reading starts, so a change made by startReading() also reaches the page.
    // The observer holds the utility weakly and becomes a no-op once that is gone.
    calibrationChanges_ = calibration_->changes().observe([weak = utility_](const int&) {
        if (auto u = weak.lock()) u->pageChanged();
    });
    // Hands on whether this trackpad has been seen to report pressure, so the model knows it
    // before the first touch.
    calibration_->startReading(utility->session(), *utility->settings().pressureFieldSeen());
    utility->pageChanged();
}

// Ends the calibration for Save, Cancel and Escape alike. A second call finds calibration_ empty
// and returns, so a dismissal that follows a button press does no harm.
void TabletSettingsView::closeCalibration(bool save) {
    auto utility = utility_.lock();
    if (!utility || !calibration_) return;
    // Cancelled first, so changes the model makes while stopping don't ask for redraws; the one
    // pageChanged() at the end covers them all.
    calibrationChanges_.cancel();
    // Moving the pointer out leaves calibration_ null, which is what takes the sheet away on the
    // next draw. The local copy keeps the model alive until stopReading() has been called on it.
    auto model = std::move(calibration_);
    // Checks again what the Save button already requires, so an unfinished run or one without
    // thresholds can't replace an earlier calibration.
    if (save && model->recorder().step().done) {
        auto result = model->recorder().result();
        if (result && result->thresholds) utility->settings().setCalibration(std::move(result));
    }
    // Runs whether or not anything was saved, since the session's frames must be given back in
    // every case.
    model->stopReading(utility->session());
    utility->pageChanged();
}

View TabletSettingsView::body() {
    auto utility = utility_.lock();
    // The page can outlive the utility; there is then nothing to show.
    if (!utility) return Empty();
    auto& settings = utility->settings();
    auto& session = utility->session();
    const bool running = *utility->isRunning();
    std::vector<View> sections;

    // Whether the tablet may work.
    std::vector<View> first;
    first.push_back(KelvoryPermissionCallout{
        KelvoryPermissionCallout::Permission::accessibility(), accessibilityTrusted_,
        "Drawing mode sends your strokes to the app under the frame and keeps the trackpad's gestures from reaching it. "
        "Only while drawing mode is on.",
        "Open System Settings…", act([](TabletSettingsView&, TrackpadTabletUtility& u) { u.openAccessibilitySettings(); })}
                        .body());
    if (running) {
        // Starts from the good case and is downgraded. Not reading at all takes precedence over
        // not having seen a touch, since the first explains the second. While the utility is off
        // the row is left out.
        KelvoryStatusPill pill{"Reading", KelvoryStatusKind::ok};
        if (!*session.isReadingTrackpad()) pill = {"Unavailable", KelvoryStatusKind::warning};
        else if (!*session.touchesSeen()) pill = {"No touches yet", KelvoryStatusKind::neutral};
        first.push_back(LabeledContent("Trackpad", pill.body()));
    }
    if (const auto& problem = *session.problem()) first.push_back(warning(*problem));
    sections.push_back(Section(std::move(first))
                           .footerText("While drawing mode is on, Kelvory holds the pointer at the pen and keeps the "
                                       "trackpad's clicks, scrolls and pinches for itself. Using a mouse, switching apps or "
                                       "Spaces, locking the screen, sleep and three-finger gestures all end it."));

    // Start.
    std::vector<Option> shortcuts;
    // Each option carries the raw value as its tag. The picker hands the tag back as a string and
    // fromRawValue turns it into the enumeration again, so both directions must use the same raw
    // values.
    for (auto s : allCases<TabletShortcut>) shortcuts.push_back({std::string(rawValue(s)), std::string(label(s))});
    std::vector<Option> grains;
    for (auto g : allCases<PaperGrain::Coarseness>) grains.push_back({std::string(rawValue(g)), std::string(title(g))});
    const bool haptics = *settings.playsHaptics();
    const bool grain = *settings.paperGrain();
    View shortcut = Picker("Keyboard shortcut", std::string(rawValue(*settings.shortcut())), shortcuts,
                           [weak = utility_](const std::string& tag) {
                               auto u = weak.lock();
                               auto value = fromRawValue<TabletShortcut>(tag);
                               // An unknown tag or the shortcut already chosen is dropped, which
                               // avoids applying the same shortcut again for nothing.
                               if (!u || !value || *value == *u->settings().shortcut()) return;
                               // Stored before applyShortcut() is called, which gets no argument
                               // and so has to find the new choice in the settings.
                               u->settings().setShortcut(*value);
                               u->applyShortcut();
                           });
    // A shortcut problem takes the place of the usual hint, so the line under the picker never
    // shows both.
    if (const auto& problem = *utility->shortcutProblem()) {
        shortcut.detail(*problem).detailColor(StylePalette::orange());
    } else {
        shortcut.detail("Also starts and ends drawing mode.");
    }
    // The controls depend on each other: the grain switch needs the trackpad clicks to be on, and
    // the grain picker needs both. Disabling them leaves the stored choices alone, so they return
    // when the clicks are switched back on.
    sections.push_back(Section(
        "Start",
        {LabeledContent("Drawing mode",
                        "Swipe one finger straight along the bottom edge of the trackpad to start or end it. Esc also ends it.",
                        (*session.isOn() ? KelvoryStatusPill{"On", KelvoryStatusKind::ok}
                                         : KelvoryStatusPill{"Off", KelvoryStatusKind::neutral})
                            .body()),
         std::move(shortcut),
         Toggle("Trackpad clicks when drawing mode starts and ends", haptics,
                [weak = utility_](bool on) {
                    if (auto u = weak.lock()) u->settings().setPlaysHaptics(on);
                }),
         Toggle("Paper grain while drawing", grain,
                [weak = utility_](bool on) {
                    if (auto u = weak.lock()) u->settings().setPaperGrain(on);
                })
             .toggleStyleOf(ToggleStyle::checkbox)
             .detail("Light ticks as the pen moves, like a pencil on paper. Faster strokes tick more often.")
             .disabled(!haptics),
         Picker("Grain", std::string(rawValue(*settings.grain())), grains,
                [weak = utility_](const std::string& tag) {
                    auto u = weak.lock();
                    if (auto value = fromRawValue<PaperGrain::Coarseness>(tag); u && value) u->settings().setGrain(*value);
                })
             .pickerStyleOf(PickerStyle::segmented)
             .detail("How far the pen moves between ticks.")
             .disabled(!(haptics && grain))})
                           .footerText("A frame with the trackpad's shape appears where the pointer is. Your finger's spot "
                                       "on the trackpad is the pen's spot in the frame. Two fingers move the frame; pinch to "
                                       "resize it."));

    // Drawing.
    const bool glide = *settings.drawStyle() == DrawStyle::glideToAim;
    std::vector<View> drawing;
    // The two tags are written out by hand and must equal the raw values of DrawStyle. Otherwise
    // the current style isn't shown as selected and a choice is dropped by fromRawValue.
    drawing.push_back(Picker("How to draw", std::string(rawValue(*settings.drawStyle())),
                             {{"glideToAim", "Glide to aim, touch to draw"}, {"pressToDraw", "Press to draw"}},
                             [weak = utility_](const std::string& tag) {
                                 auto u = weak.lock();
                                 if (auto value = fromRawValue<DrawStyle>(tag); u && value) u->settings().setDrawStyle(*value);
                             })
                          .detail(glide ? "Glide lightly to aim. Touch as you normally would to draw; touch firmer for a "
                                          "heavier line. Ease off to lift the pen."
                                        : "Touch to aim. Press the trackpad until it clicks to draw; press harder for a "
                                          "heavier line."));
    // Only gliding depends on how light a touch still draws, so the slider is disabled for
    // press-to-draw but keeps its value.
    drawing.push_back(Slider("Touch sensitivity", *settings.touchSensitivity(), 0, 1,
                             [weak = utility_](double value) {
                                 if (auto u = weak.lock()) u->settings().setTouchSensitivity(value);
                             })
                          .valueLabels("Firm", "Light")
                          .detail("How light a touch still draws.")
                          .disabled(!glide));
    // Calibration applies to gliding only, so the row is absent otherwise. The button needs the
    // utility running and drawing mode off, and the help text names whichever of the two is the
    // one to fix, the utility first.
    if (glide) {
        drawing.push_back(LabeledContent(
            "Touch calibration",
            settings.calibration()->has_value() ? "Calibrated to your touch." : "Standard: measured on a MacBook Pro.",
            Button("Calibrate…", act([](TabletSettingsView& self, TrackpadTabletUtility&) { self.openCalibration(); }))
                .disabled(!running || *session.isOn())
                .help(running ? "End drawing mode to calibrate." : "Turn on Trackpad Tablet to calibrate your touch.")));
    }
    sections.push_back(Section("Drawing", std::move(drawing)));

    // Pen.
    sections.push_back(
        Section("Pen",
                {Slider("Pressure sensitivity", *settings.pressureSensitivity(), 0, 1,
                        [weak = utility_](double value) {
                            if (auto u = weak.lock()) u->settings().setPressureSensitivity(value);
                        })
                     .valueLabels("Off", "Max"),
                 Slider("Smoothing", *settings.smoothing(), 0, 1,
                        [weak = utility_](double value) {
                            if (auto u = weak.lock()) u->settings().setSmoothing(value);
                        })
                     .valueLabels("Off", "Max"),
                 LabeledContent("Frame positions", Button("Reset", act([](TabletSettingsView&, TrackpadTabletUtility& u) {
                                                              // The same call that `Kelvory --ctl tablet frame
                                                              // reset` makes.
                                                              u.settings().forgetSavedFrames();
                                                          })))})
            .footerText("Pressure reaches apps that read pen pressure from a graphics tablet. The frame remembers its place "
                        "and size on each display."));
    // Closing the sheet any other way than its buttons (Escape) stores nothing.
    const bool calibrating = calibration_ != nullptr;
    // The sheet's content is built only while calibrating, because calibrationSheet() dereferences
    // calibration_ without a check.
    return Form(std::move(sections))
        .id("tablet")
        .sheet(calibrating, calibrating ? calibrationSheet() : Empty(),
               act([](TabletSettingsView& self, TrackpadTabletUtility&) { self.closeCalibration(false); }));
}

// Must be called only while calibration_ is set. It draws one of three states: the trackpad can't
// be read, a step is waiting for its take, or all steps are done and the outcome is shown.
View TabletSettingsView::calibrationSheet() {
    const auto& model = *calibration_;
    const auto& recorder = model.recorder();
    std::vector<View> rows;
    rows.push_back(Text("Calibrate Touch").fontStyle(Font::title().weighted(FontWeight::semibold)));
    const auto step = recorder.step();
    // Stays empty unless reading works and every step is done, and that alone keeps Save disabled
    // in the other states.
    std::optional<TouchCalibration::Result> result;
    if (!model.reading()) {
        rows.push_back(warning("Kelvory can't read the trackpad right now. Turn the Trackpad Tablet on and end drawing mode, "
                               "then try again."));
    } else {
        if (step.done) {
            rows.push_back(Text("Done").fontStyle(Font::headline()));
        } else {
            rows.push_back(Text(std::string(kindName(step.kind)) + " " + std::to_string(step.number) + " of 2")
                               .fontStyle(Font::headline()));
            rows.push_back(Text(instruction(step.kind)).secondary());
        }
        // A dash stands for no finger. The speed is added only to an existing size, giving for
        // example "size 0.412, 35 mm/s".
        std::string now = "—";
        if (model.liveSize()) {
            now = format("size %.3f", *model.liveSize());
            if (model.liveSpeed()) now += format(", %.0f mm/s", *model.liveSpeed());
        }
        rows.push_back(LabeledContent("Finger now", Text(now).monospacedDigits()));
        for (auto kind : allCases<TouchCalibration::Kind>) {
            std::string value;
            for (const auto& take : TouchCalibration::takesOf(recorder.takes, kind)) {
                if (!value.empty()) value += ", ";
                // Holds are summed up by their median size, glides by their peak, and the word
                // "peak" marks the difference. Two holds read "0.412, 0.430"; two glides read
                // "0.512 peak, 0.498 peak".
                value += isHold(kind) ? format("%.3f", take.sizeMedian) : format("%.3f peak", take.sizePeak);
            }
            rows.push_back(LabeledContent(rowLabel(kind), Text(value.empty() ? "—" : value).monospacedDigits()));
        }
        if (model.lastIgnored())
            rows.push_back(Text(feedback(*model.lastIgnored())).fontStyle(Font::callout()).color(StylePalette::orange()));
        if (step.done) result = TouchCalibration::result(recorder.takes, recorder.pressureReported);
        if (result && result->thresholds) {
            const auto& t = *result->thresholds;
            char line[200];
            std::snprintf(line, sizeof line, "Still: pen down at size %.3f, up at %.3f. Moving: down at %.3f, up at %.3f.",
                          t.stillSize.down, t.stillSize.lift, t.movingSize.down, t.movingSize.lift);
            rows.push_back(Text(line).monospacedDigits());
            // A missing pressure band isn't an error: the calibration can still be saved, and size
            // alone then decides.
            rows.push_back(t.movingPressure
                               ? Text(format("While moving, pressure %.1f also puts the pen down.", t.movingPressure->down))
                                     .monospacedDigits()
                               : Text("Pressure doesn't separate your glides, so only size decides."));
            rows.push_back(Text("Touch sensitivity still shifts these.").fontStyle(Font::callout()).secondary());
        } else if (result) {
            // The steps are complete, but the takes gave no thresholds. Save stays disabled and
            // any earlier calibration remains in force.
            rows.push_back(warning("Your light and normal holds overlap in size, so Kelvory can't tell them apart. Nothing was "
                                   "saved; adjust Touch sensitivity instead, or start over and rest more lightly."));
        }
    }
    // The same conditions closeCalibration() tests before storing, so the button is offered only
    // when pressing it would save something.
    const bool canSave = step.done && result && result->thresholds;
    rows.push_back(HStack(8, {Button("Start Over", act([](TabletSettingsView& self, TrackpadTabletUtility&) {
                                         // Checked again because the button's action runs later,
                                         // when the sheet may already have been closed and the
                                         // model released.
                                         if (self.calibration_) self.calibration_->startOver();
                                     })).disabled(recorder.takes.empty()),
                              Spacer(),
                              Button("Cancel", act([](TabletSettingsView& self, TrackpadTabletUtility&) {
                                         self.closeCalibration(false);
                                     })).role(ButtonRole::cancel),
                              Button("Save", act([](TabletSettingsView& self, TrackpadTabletUtility&) {
                                         self.closeCalibration(true);
                                     }))
                                  .buttonStyleOf(ButtonStyle::borderedProminent)
                                  .defaultAction()
                                  .disabled(!canSave)}));
    return VStack(HAlignment::leading, 12, std::move(rows)).id("calibration");
}

}  // namespace kelvory
