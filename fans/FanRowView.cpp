/*
 * Builds the row of one fan and turns its controls into mode changes on the model. body() reads
 * the stored mode and picks the matching editor; the callbacks send the changed mode to setMode(),
 * and a later build shows what the model then holds. Callbacks may run after the row is gone, so
 * they hold the model weakly and carry copies of the index, reading or curve they need. The slider
 * alone has interim state: its position during a drag lives in the drafts outside the row, until
 * the drag ends and the speed is committed.
 */
#include "fans/FanRowView.hpp"

#include <algorithm>
#include <cmath>

#include "app/settings/KelvoryStatusPill.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

using namespace ui;

double nearestFifty(double rpm) { return std::round(rpm / 50) * 50; }

View FanRPMSlider::body() const {
    // A draft, while there is one, wins over the rpm passed in, so a rebuild in mid-drag doesn't
    // throw the knob back. The accessors are tested first because calling an empty std::function
    // throws.
    const auto draft = drafts.get ? drafts.get(identifier) : std::nullopt;
    const double shown = draft.value_or(rpm);
    // Keeps the slider's range at least 1 wide: limits of 0 to 0 become 0 to 1.
    const double upper = std::max(limits.maximum, limits.minimum + 1);
    // The callbacks outlive this short-lived struct, so they capture copies of its members and not
    // the struct itself.
    auto store = drafts.set;
    const auto key = identifier;
    auto slider = Slider("Speed", shown, limits.minimum, upper,
                         [store, key](double position) {
                             // The raw position is stored; rounding here would make the knob jump
                             // in steps of 50 during the drag.
                             if (store) store(key, position);
                         })
                      .valueLabels("Min", "Max")
                      .labelsHidden()
                      .id(identifier);
    // The fan changes once per drag, when it ends, never while dragging.
    slider.onEditingEnded([drafts = drafts, key, limits = limits, commit = commit](double) {
        // The draft is read afresh, since the one above dates from when the view was built.
        // Without a draft there is nothing to commit.
        const auto draft = drafts.get ? drafts.get(key) : std::nullopt;
        if (!draft) return;
        // The order matters. With a minimum of 1220, a position of 1221 rounds to 1200 and the
        // clamp lifts it back to 1220; clamping first would let 1200 through.
        const double chosen = limits.clamp(nearestFifty(*draft));
        // Cleared before the commit, so that a row built in response to it shows the model's speed
        // and not the old position.
        if (drafts.set) drafts.set(key, std::nullopt);
        if (commit) commit(chosen);
    });
    // The minimum width and the equal digits keep the slider from changing size as the number
    // does, say from 950 to 1000.
    return HStack(12, {std::move(slider),
                       Text(RPMFormat::format(nearestFifty(shown)))
                           .monospacedDigits()
                           .frame(FrameSpec{.minWidth = 84, .alignment = HAlignment::trailing})
                           .id(identifier + ".text")})
        .align(VAlignment::center);
}

// Only the text uses the settings' unit; the stepper's value, bounds and step stay in Celsius.
// With Fahrenheit shown, one click therefore moves the reading by 1.8 degrees.
View FanTemperatureStepper::body() const {
    const auto& settings = model.settings();
    auto change = commit;
    return HStack(8, {Text(TemperatureUnits::format(settings.unit, celsius, settings.preciseTemperature)).monospacedDigits(),
                      Stepper("", celsius, lower, upper, 1,
                              [change](double value) {
                                  if (change) change(value);
                              })
                          .labelsHidden()
                          .id(identifier)})
        .align(VAlignment::center);
}

// Automatic is the fallback: a mode that is neither constant nor sensor-based counts as such.
FanRowView::Kind FanRowView::kindOf(const FanControlMode& mode) {
    if (mode.asConstant()) return Kind::constant;
    if (mode.asSensorBased()) return Kind::sensorBased;
    return Kind::automatic;
}

FanControlMode FanRowView::freshMode(Kind kind, const FanModel& model, const FanReading& fan) {
    switch (kind) {
        case Kind::automatic: return FanControlMode::automatic();
        case Kind::constant: {
            // A turning fan starts near its present speed, so switching to constant causes no
            // jump: 2312 becomes 2300 when the limits allow it. A fan reading 0 starts from its
            // minimum.
            const double start = fan.actualRPM > 0 ? fan.actualRPM : fan.limits.minimum;
            return FanControlMode::constant(nearestFifty(fan.limits.clamp(start)));
        }
        case Kind::sensorBased: {
            std::string sensor;
            if (const auto& catalog = model.catalog()) {
                // The average CPU temperature is preferred, then the first sensor on offer. With
                // no catalog or no choices the id stays empty.
                if (catalog->sensor("cpu.average")) {
                    sensor = "cpu.average";
                } else {
                    const auto choices = model.curveSensorChoices(std::nullopt);
                    if (!choices.empty()) sensor = choices.front().id;
                }
            }
            return FanControlMode::sensorBased(SensorCurve::defaultCurve(sensor));
        }
    }
    // Reached only by a value outside the enumerators; the switch covers the named ones.
    return FanControlMode::automatic();
}

namespace {

// These strings must match the picker's option tags and the comparisons in its callback in body().
// A tag that isn't recognised there selects automatic.
std::string kindTag(FanRowView::Kind kind) {
    switch (kind) {
        case FanRowView::Kind::automatic: return "automatic";
        case FanRowView::Kind::constant: return "constant";
        case FanRowView::Kind::sensorBased: return "sensorBased";
    }
    return "automatic";
}

}  // namespace

View FanRowView::body() const {
    const auto& m = *model;
    const auto state = m.fanState(fan);
    const auto mode = m.settings().configuration.mode(fan.index);
    const auto name = FanNaming::name(fan.index, static_cast<int>(m.fans().size()), m.hardwareModel());
    // The index keeps identifiers apart between rows. It also separates the drafts, whose key is
    // the slider's identifier, such as "fans.fan1.speed".
    const std::string prefix = "fans.fan" + std::to_string(fan.index);
    std::weak_ptr<FanModel> weak = model;
    const int index = fan.index;

    std::vector<View> rows;
    rows.push_back(HStack(8, {Label(name, "fanblades"), Spacer(8), KelvoryStatusPill{state.pill, state.kind}.body(),
                              Text(RPMFormat::format(fan.actualRPM))
                                  .fontStyle(Font::headline())
                                  .monospacedDigits()
                                  .frame(FrameSpec{.minWidth = 84, .alignment = HAlignment::trailing})})
                       .align(VAlignment::center));
    std::string caption = RPMFormat::range(fan.limits);
    if (state.detail) caption += " · " + *state.detail;
    rows.push_back(Text(caption).fontStyle(Font::caption()).secondary());

    // A copy for the callback, so a constant mode chosen later starts from the speed this row was
    // built with.
    const FanReading reading = fan;
    rows.push_back(Picker("Control", kindTag(kindOf(mode)),
                          {{"automatic", "Auto", ""}, {"constant", "Constant", ""}, {"sensorBased", "Sensor-based", ""}},
                          [weak, reading](const std::string& tag) {
                              auto model = weak.lock();
                              if (!model) return;
                              const Kind kind = tag == "constant"      ? Kind::constant
                                                : tag == "sensorBased" ? Kind::sensorBased
                                                                       : Kind::automatic;
                              // The new mode is made from scratch: the speed or curve of the mode
                              // being left isn't carried over.
                              model->setMode(freshMode(kind, *model, reading), reading.index);
                          })
                       .pickerStyleOf(PickerStyle::segmented)
                       .labelsHidden()
                       .fixed()
                       .id(prefix + ".control"));

    // The stored mode decides which editor appears. A footnote shows only for a mode that has
    // none, which is automatic.
    if (const auto* constant = mode.asConstant()) {
        rows.push_back(FanRPMSlider{prefix + ".speed", constant->rpm, fan.limits,
                                    [weak, index](double rpm) {
                                        if (auto model = weak.lock()) model->setMode(FanControlMode::constant(rpm), index);
                                    },
                                    drafts}
                           .body());
    } else if (const auto* curve = mode.asSensorBased()) {
        rows.push_back(curveEditor(curve->curve));
    } else if (state.footnote) {
        rows.push_back(Text(*state.footnote).fontStyle(Font::caption()).secondary());
    }
    return VStack(HAlignment::leading, 8, std::move(rows)).padding(EdgeInsets{4, 0, 4, 0}).id(prefix);
}

View FanRowView::curveEditor(const SensorCurve& stored) const {
    const auto& m = *model;
    const std::string prefix = "fans.fan" + std::to_string(fan.index);
    std::weak_ptr<FanModel> weak = model;
    const int index = fan.index;
    // A curve written by hand may break the rules; the ranges come from the curve made sane.
    const SensorCurve curve = sane(stored);
    // Each edit starts from the curve stored when this view was built, changes one field and is
    // normalized before it reaches the model. A curve that breaks the rules is thus left as it is
    // until the first edit, which stores it repaired.
    auto commit = [weak, index, stored](const std::function<void(SensorCurve&)>& edit) {
        auto model = weak.lock();
        if (!model) return;
        SensorCurve next = stored;
        // The edit runs at once, inside this call, so the small lambdas below can safely capture
        // their value by reference.
        edit(next);
        model->setMode(FanControlMode::sensorBased(sane(next)), index);
    };

    std::vector<Option> options;
    for (const auto& sensor : m.curveSensorChoices(stored.sensorID)) options.push_back({sensor.id, sensor.name, ""});
    const auto& catalog = m.catalog();
    // Gives the picker an entry for the stored sensor even when the catalog doesn't know it, so
    // the current selection stays visible and isn't silently replaced.
    if (!catalog || !catalog->sensor(stored.sensorID)) options.push_back({stored.sensorID, "Unknown sensor", ""});

    std::vector<View> items;
    items.push_back(Picker("Sensor", stored.sensorID, std::move(options),
                           [commit](const std::string& id) { commit([&](SensorCurve& c) { c.sensorID = id; }); })
                        .id(prefix + ".sensor"));
    // The two steppers bound each other by the minimum span of 5 degrees. With full speed at 90
    // the start stops at 85, and with the start at 50 full speed can't go below 55.
    items.push_back(LabeledContent("Speed starts rising at",
                                   FanTemperatureStepper{prefix + ".start", m, curve.lowCelsius, SensorCurve::allowedLower,
                                                         curve.highCelsius - SensorCurve::minimumSpan,
                                                         [commit](double value) {
                                                             commit([&](SensorCurve& c) { c.lowCelsius = value; });
                                                         }}
                                       .body()));
    items.push_back(LabeledContent("Full speed at",
                                   FanTemperatureStepper{prefix + ".full", m, curve.highCelsius,
                                                         curve.lowCelsius + SensorCurve::minimumSpan, SensorCurve::allowedUpper,
                                                         [commit](double value) {
                                                             commit([&](SensorCurve& c) { c.highCelsius = value; });
                                                         }}
                                       .body()));
    // The reading may be absent: the temperature then shows as a dash, and targetRPM() receives
    // the empty value and still supplies a speed.
    const auto reading = m.temperature(stored.sensorID);
    const auto& settings = m.settings();
    const std::string now = reading ? TemperatureUnits::format(settings.unit, *reading, settings.preciseTemperature) : "–";
    items.push_back(Text("Now " + now + " → " + RPMFormat::format(stored.targetRPM(reading, fan.limits)))
                        .fontStyle(Font::caption())
                        .secondary()
                        .monospacedDigits()
                        .id(prefix + ".now"));
    return VStack(HAlignment::leading, 8, std::move(items));
}

}  // namespace kelvory
