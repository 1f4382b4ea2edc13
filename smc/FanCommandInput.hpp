#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smc/FanConfiguration.hpp"
#include "smc/PresetLibrary.hpp"

namespace kelvory {

// Typed fan input turned into values, or into one sentence saying what is wrong.
namespace FanCommandInput {

struct Failure {
    std::string message;
    friend bool operator==(const Failure&, const Failure&) = default;
};

inline constexpr double rpmStep = 50;

// Nearest multiple of 50 (halves away from zero), then FanLimits::clamp.
double sliderValue(double rpm, const FanLimits& limits);

std::expected<double, Failure> constantRPM(std::string_view text, const FanLimits& limits);
// none for "off".
std::expected<std::optional<double>, Failure> limitRPM(std::string_view text, const FanLimitsMap& fans);
std::expected<SensorCurve, Failure> curve(std::string_view sensorID, std::string_view low, std::string_view high,
                                          const std::vector<std::string>& allowedSensorIDs);
std::expected<PresetSelection, Failure> preset(std::string_view named, const PresetLibrary& library);

// strtod in the C locale over the whole text; none for leading white space, trailing text or a non-finite result.
std::optional<double> parseNumber(std::string_view text);

}  // namespace FanCommandInput

}  // namespace kelvory
