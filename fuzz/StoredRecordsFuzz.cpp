// The JSON decoding of every record Kelvory stores in files the user can edit (fan presets and
// settings, tablet calibration). The first byte picks the record, the rest is its JSON.

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/JSONEncoder.hpp"
#include "smc/FanCoreJSON.hpp"
#include "tablet/coding/TabletCoding.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// Uses the first byte to pick a record type and runs the remaining bytes through that type's
// decoder and encoder. Fan records share one path through FanCoreJSON, so the type alone selects
// their coding; tablet records bring their own pair of functions. Both helpers check that a
// decoded record encodes before they dereference the text, and pass the pair on to the shared
// round-trip check.
template <class Record>
void requireFanRoundTrip(std::string_view body) {
    fuzz::requireRoundTrip(
        body,
        [](std::string_view text) {
            return decodeJSON(text, [](const JSONReader& reader) { return FanCoreJSON::decode<Record>(reader); });
        },
        [](const Record& record) {
            auto text = encodeSorted(FanCoreJSON::encode(record));
            require(text.has_value(), "a decoded record encodes");
            return *text;
        });
}

// Record must be named by the caller, since it appears in no parameter; the two callables are
// deduced. They are captured by reference, which holds because the lambdas are used within this
// call.
template <class Record, class Decode, class Encode>
void requireTabletRoundTrip(std::string_view body, Decode decode, Encode encode) {
    fuzz::requireRoundTrip(
        body, [&](std::string_view text) { return decode(text); },
        [&](const Record& record) {
            auto text = encode(record);
            require(text.has_value(), "a decoded record encodes");
            return *text;
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    // An empty input has no selector byte, and size - 1 would wrap around to a huge length. A
    // single byte is enough: it selects a record with an empty body.
    if (size == 0) return 0;
    auto body = fuzz::text(data + 1, size - 1);
    // The remainder runs from 0 to 12, one value for each case: byte 24 gives 11, the contact
    // thresholds, and byte 13 gives 0, the fan limits. A case added as 13 is reached only once the
    // divisor grows too.
    switch (data[0] % 13) {
    case 0: requireFanRoundTrip<FanLimits>(body); break;
    case 1: requireFanRoundTrip<FanHardwareMode>(body); break;
    case 2: requireFanRoundTrip<FanReading>(body); break;
    case 3: requireFanRoundTrip<SensorCurve>(body); break;
    case 4: requireFanRoundTrip<FanControlMode>(body); break;
    case 5: requireFanRoundTrip<FanConfiguration>(body); break;
    case 6: requireFanRoundTrip<FanPreset>(body); break;
    case 7: requireFanRoundTrip<PresetSelection>(body); break;
    case 8: requireFanRoundTrip<PresetLibrary>(body); break;
    case 9: requireFanRoundTrip<TemperatureUnit>(body); break;
    case 10: requireFanRoundTrip<SensorKind>(body); break;
    case 11:
        requireTabletRoundTrip<ContactThresholds>(
            body, [](std::string_view text) { return decodeContactThresholds(text); },
            [](const ContactThresholds& value) { return encodeContactThresholds(value); });
        break;
    case 12:
        requireTabletRoundTrip<TouchCalibration::Result>(
            body, [](std::string_view text) { return decodeCalibrationResult(text); },
            [](const TouchCalibration::Result& value) { return encodeCalibrationResult(value); });
        (void)usableCalibration(body);
        break;
    }
    return 0;
}
