#pragma once

// JSON forms of the tablet's stored records: the contact thresholds and the touch
// calibration result kept under "tablet.touchCalibration.v2". Optional members are left out
// when absent; decoding takes a missing or null optional member as absent.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"
#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/TouchCalibration.hpp"

namespace kelvory {

nlohmann::json toJSON(const ContactBand& band);
nlohmann::json toJSON(const ContactThresholds& thresholds);
nlohmann::json toJSON(const TouchCalibration::Take& take);
nlohmann::json toJSON(const TouchCalibration::Result& result);

Decoded<ContactBand> decodeContactBand(const JSONReader& value);
Decoded<ContactThresholds> decodeContactThresholds(const JSONReader& value);
Decoded<TouchCalibration::Take> decodeCalibrationTake(const JSONReader& value);
Decoded<TouchCalibration::Result> decodeCalibrationResult(const JSONReader& value);

// Compact text with sorted keys; fails on a non-finite number.
Encoded<std::string> encodeContactThresholds(const ContactThresholds& thresholds);
Encoded<std::string> encodeCalibrationResult(const TouchCalibration::Result& result);
Decoded<ContactThresholds> decodeContactThresholds(std::string_view bytes);
Decoded<TouchCalibration::Result> decodeCalibrationResult(std::string_view bytes);

// A stored calibration is used only when it decodes and carries valid thresholds.
std::optional<TouchCalibration::Result> usableCalibration(std::string_view bytes);

}  // namespace kelvory
