#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fans/FanModel.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// Where a page keeps a slider's position while it is dragged, by the slider's identifier.
struct SliderDrafts {
    std::function<std::optional<double>(const std::string& slider)> get;
    std::function<void(const std::string& slider, std::optional<double> position)> set;
};

// To the nearest 50 rpm, halves away from zero.
double nearestFifty(double rpm);

// A speed editor that commits once, when a drag ends: the position rounded to 50 rpm and
// then clamped into the limits. While dragging only the shown text follows.
struct FanRPMSlider {
    std::string identifier;
    double rpm = 0;
    FanLimits limits;
    std::function<void(double)> commit;
    SliderDrafts drafts;

    ui::View body() const;
};

// One temperature of a curve, shown in the settings' unit; one step is one degree Celsius.
struct FanTemperatureStepper {
    std::string identifier;
    const FanModel& model;
    double celsius = 0;
    double lower = 0;
    double upper = 0;
    std::function<void(double)> commit;

    ui::View body() const;
};

// One fan of the Fans page: name, state and speed, the control kind and its editor. Every
// edit goes to FanModel::setMode; the row keeps nothing of its own.
struct FanRowView {
    enum class Kind { automatic, constant, sensorBased };

    std::shared_ptr<FanModel> model;
    FanReading fan;
    SliderDrafts drafts;

    ui::View body() const;

    static Kind kindOf(const FanControlMode& mode);
    // The mode a segment starts with for this fan.
    static FanControlMode freshMode(Kind kind, const FanModel& model, const FanReading& fan);
    // A curve with its start in 20...105 and full speed 5 to 110 and at least 5 above the start.
    static SensorCurve sane(SensorCurve curve) { return curve.normalized(); }

private:
    ui::View curveEditor(const SensorCurve& stored) const;
};

}  // namespace kelvory
