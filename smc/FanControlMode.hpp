#pragma once

#include <optional>
#include <string>
#include <variant>

#include "smc/FanLimits.hpp"

namespace kelvory {

// A straight line from the fan's minimum at lowCelsius to its maximum at highCelsius.
struct SensorCurve {
    std::string sensorID;
    double lowCelsius = 0;
    double highCelsius = 0;

    static constexpr double allowedLower = 20;
    static constexpr double allowedUpper = 110;
    static constexpr double minimumSpan = 5;

    static SensorCurve defaultCurve(std::string sensorID) { return {std::move(sensorID), 50, 85}; }

    // Start within 20...105, full speed at least 5 above it and at most 110.
    SensorCurve normalized() const;
    // A silent sensor (none, inf, NaN) runs the fan at full speed.
    double targetRPM(std::optional<double> celsius, const FanLimits& limits) const;

    friend bool operator==(const SensorCurve&, const SensorCurve&) = default;
};

// How the user wants one fan driven.
struct FanControlMode {
    struct Automatic {
        friend bool operator==(const Automatic&, const Automatic&) = default;
    };
    struct Constant {
        double rpm = 0;
        friend bool operator==(const Constant&, const Constant&) = default;
    };
    struct SensorBased {
        SensorCurve curve;
        friend bool operator==(const SensorBased&, const SensorBased&) = default;
    };

    std::variant<Automatic, Constant, SensorBased> value;

    static FanControlMode automatic() { return {Automatic{}}; }
    static FanControlMode constant(double rpm) { return {Constant{rpm}}; }
    static FanControlMode sensorBased(SensorCurve curve) { return {SensorBased{std::move(curve)}}; }

    bool isAutomatic() const { return std::holds_alternative<Automatic>(value); }
    const Constant* asConstant() const { return std::get_if<Constant>(&value); }
    const SensorBased* asSensorBased() const { return std::get_if<SensorBased>(&value); }

    friend bool operator==(const FanControlMode&, const FanControlMode&) = default;
};

}  // namespace kelvory
