/*
 * Loads the tablet's settings from the defaults store into observable fields at construction and
 * writes later changes back. The read helpers replace missing or unusable values with defaults,
 * and each setter updates its observable before the store. The frames saved per display are not
 * cached: their methods go to one dictionary in the store on each call. contactThresholds is
 * worked out on demand from the calibration and touch sensitivity.
 */
#include "tablet/app/TabletSettings.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/foundation/UserDefaults.hpp"
#include "tablet/coding/TabletCoding.hpp"

namespace kelvory {
namespace {

// These strings are the stored format: changing one abandons the values saved under the old key.
constexpr std::string_view shortcutKey = "tablet.shortcut";
constexpr std::string_view smoothingKey = "tablet.smoothing";
constexpr std::string_view pressureSensitivityKey = "tablet.pressureSensitivity";
constexpr std::string_view playsHapticsKey = "tablet.playsHaptics";
constexpr std::string_view paperGrainKey = "tablet.paperGrain";
constexpr std::string_view grainKey = "tablet.grain";
constexpr std::string_view drawStyleKey = "tablet.drawStyle";
constexpr std::string_view touchSensitivityKey = "tablet.touchSensitivity";
constexpr std::string_view calibrationKey = "tablet.touchCalibration.v2";
constexpr std::string_view pressureFieldSeenKey = "tablet.pressureFieldSeen";
constexpr std::string_view grainActuationKey = "tablet.grainActuation";
constexpr std::string_view grainRateCapKey = "tablet.grainRateCap";

// Tries a double, then an integer, so a setting stored as the integer 1 reads as 1.0. A value that
// is neither gives the fallback.
double numberOr(const UserDefaults& defaults, std::string_view key, double fallback) {
    auto value = defaults.objectForKey(key);
    if (!value) return fallback;
    if (auto d = value->doubleValue()) return *d;
    if (auto i = value->integerValue()) return static_cast<double>(*i);
    return fallback;
}

// Looks up the object first to tell a missing key from a stored false, which settings that default
// to true need.
bool boolOr(const UserDefaults& defaults, std::string_view key, bool fallback) {
    auto value = defaults.objectForKey(key);
    if (!value) return fallback;
    return value->boolValue().value_or(fallback);
}

TabletShortcut readShortcut(const UserDefaults& defaults) {
    auto text = defaults.stringForKey(shortcutKey);
    if (!text) return TabletShortcut::controlOptionCommandT;
    // Stored text that matches no shortcut is treated like a missing one.
    return fromRawValue<TabletShortcut>(*text).value_or(TabletShortcut::controlOptionCommandT);
}

PaperGrain::Coarseness readGrain(const UserDefaults& defaults) {
    auto text = defaults.stringForKey(grainKey);
    if (!text) return PaperGrain::Coarseness::medium;
    return fromRawValue<PaperGrain::Coarseness>(*text).value_or(PaperGrain::Coarseness::medium);
}

DrawStyle readDrawStyle(const UserDefaults& defaults) {
    // A missing or unknown text gives glideToAim.
    return defaults.stringForKey(drawStyleKey) == "pressToDraw" ? DrawStyle::pressToDraw : DrawStyle::glideToAim;
}

std::optional<TouchCalibration::Result> readCalibration(const UserDefaults& defaults) {
    auto data = defaults.dataForKey(calibrationKey);
    if (!data) return std::nullopt;
    return usableCalibration(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

std::int32_t readGrainActuation(const UserDefaults& defaults) {
    constexpr std::array<std::int64_t, 8> known{1, 2, 3, 4, 5, 6, 15, 16};
    auto value = defaults.integerForKey(grainActuationKey);
    // The 64-bit value is checked before it is narrowed, so a huge number can't wrap into an
    // accepted one. 15 stays 15, while 7, or the 0 read for a missing key, becomes 1.
    return std::ranges::find(known, value) != known.end() ? static_cast<std::int32_t>(value) : 1;
}

double readGrainMinimumInterval(const UserDefaults& defaults) {
    double cap = defaults.doubleForKey(grainRateCapKey);
    // Turns a rate per second into the shortest gap: 50 gives 0.02 s, and the limits 10 and 200
    // give 0.1 s and 0.005 s. A missing key reads as 0 and so gets the default.
    return cap >= 10 && cap <= 200 ? 1.0 / cap : PaperGrain::defaultMinimumInterval;
}

// All or nothing: 1 and 2.5 give 1.0 and 2.5, but one element that is no number rejects the whole
// array. An empty array gives an empty vector, not nullopt.
std::optional<std::vector<double>> numbers(const DefaultsValue& value) {
    auto array = value.arrayValue();
    if (!array) return std::nullopt;
    std::vector<double> result;
    result.reserve(array->size());
    for (const auto& element : *array) {
        if (auto d = element.doubleValue()) {
            result.push_back(*d);
        } else if (auto i = element.integerValue()) {
            result.push_back(static_cast<double>(*i));
        } else {
            return std::nullopt;
        }
    }
    return result;
}

}  // namespace

// The observables are initialised rather than set, so loading writes nothing back. The store is
// held by reference and must outlive this object.
TabletSettings::TabletSettings(UserDefaults& defaults)
    : defaults_(defaults),
      shortcut_(readShortcut(defaults)),
      smoothing_(numberOr(defaults, smoothingKey, 0.4)),
      pressureSensitivity_(numberOr(defaults, pressureSensitivityKey, 0.8)),
      playsHaptics_(boolOr(defaults, playsHapticsKey, true)),
      paperGrain_(boolOr(defaults, paperGrainKey, true)),
      grain_(readGrain(defaults)),
      drawStyle_(readDrawStyle(defaults)),
      touchSensitivity_(numberOr(defaults, touchSensitivityKey, 0.3)),
      calibration_(readCalibration(defaults)),
      pressureFieldSeen_(defaults.boolForKey(pressureFieldSeenKey)),
      grainActuation_(readGrainActuation(defaults)),
      grainMinimumInterval_(readGrainMinimumInterval(defaults)) {}

// Stored as its raw text, the form readShortcut turns back into a case.
void TabletSettings::setShortcut(TabletShortcut value) {
    shortcut_.set(value);
    defaults_.set(std::string(rawValue(value)), shortcutKey);
}

void TabletSettings::setSmoothing(double value) {
    smoothing_.set(value);
    defaults_.set(value, smoothingKey);
}

void TabletSettings::setPressureSensitivity(double value) {
    pressureSensitivity_.set(value);
    defaults_.set(value, pressureSensitivityKey);
}

void TabletSettings::setPlaysHaptics(bool value) {
    playsHaptics_.set(value);
    defaults_.set(value, playsHapticsKey);
}

void TabletSettings::setPaperGrain(bool value) {
    paperGrain_.set(value);
    defaults_.set(value, paperGrainKey);
}

void TabletSettings::setGrain(PaperGrain::Coarseness value) {
    grain_.set(value);
    defaults_.set(std::string(rawValue(value)), grainKey);
}

// readDrawStyle compares with the literal "pressToDraw", so the raw value of that case must stay
// the same text.
void TabletSettings::setDrawStyle(DrawStyle value) {
    drawStyle_.set(value);
    defaults_.set(std::string(rawValue(value)), drawStyleKey);
}

void TabletSettings::setTouchSensitivity(double value) {
    touchSensitivity_.set(value);
    defaults_.set(value, touchSensitivityKey);
}

void TabletSettings::setCalibration(std::optional<TouchCalibration::Result> value) {
    std::optional<std::string> encoded;
    // Encoded before the move below, which leaves value unfit for reading.
    if (value) {
        if (auto text = encodeCalibrationResult(*value)) encoded = std::move(*text);
    }
    calibration_.set(std::move(value));
    if (encoded) {
        defaults_.set(DefaultsValue::Data(encoded->begin(), encoded->end()), calibrationKey);
    } else {
        // Removing the key keeps the next launch from loading the calibration that was just
        // replaced or cleared.
        defaults_.removeObject(calibrationKey);
    }
}

void TabletSettings::setPressureFieldSeen(bool value) {
    pressureFieldSeen_.set(value);
    defaults_.set(value, pressureFieldSeenKey);
}

ContactThresholds TabletSettings::contactThresholds() const {
    const auto& stored = calibration_.value();
    // A calibration can lack thresholds of its own; the standard ones then serve as the base. The
    // stored ones stay unshifted, so changing the sensitivity doesn't add up over time.
    const ContactThresholds& base =
        stored && stored->thresholds ? *stored->thresholds : ContactThresholds::standard;
    return base.adjusted(touchSensitivity_.value());
}

// An empty dictionary counts as none, since saveFrame leaves one behind after removing the last
// entry.
bool TabletSettings::hasSavedFrames() const {
    auto frames = defaults_.dictionaryForKey(framesByDisplayKey);
    return frames && !frames->empty();
}

// No dictionary, no entry for the display and an entry that isn't all numbers each give nullopt.
std::optional<std::vector<double>> TabletSettings::savedFrame(std::string_view displayKey) const {
    auto frames = defaults_.dictionaryForKey(framesByDisplayKey);
    if (!frames) return std::nullopt;
    auto entry = frames->find(displayKey);
    if (entry == frames->end()) return std::nullopt;
    return numbers(entry->second);
}

// Reads the whole dictionary, changes one entry and writes it all back, so other displays keep
// their frames. Saving 0, 0, 800, 600 for one display replaces only its entry; saving no values
// drops it, and a display without an entry is no error.
void TabletSettings::saveFrame(const std::optional<std::vector<double>>& values, std::string_view displayKey) {
    auto frames = defaults_.dictionaryForKey(framesByDisplayKey).value_or(DefaultsValue::Dictionary{});
    if (values) {
        frames[std::string(displayKey)] = DefaultsValue::Array(values->begin(), values->end());
    } else if (auto entry = frames.find(displayKey); entry != frames.end()) {
        frames.erase(entry);
    }
    defaults_.set(std::move(frames), framesByDisplayKey);
}

void TabletSettings::forgetSavedFrames() { defaults_.removeObject(framesByDisplayKey); }

}  // namespace kelvory
