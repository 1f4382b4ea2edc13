/*
 * Turns contact thresholds and calibration results into JSON text and back. Going out, the toJSON
 * overloads nest to build one tree, which the encode functions pass to encodeSorted. Coming in,
 * parseJSON yields a document and the decoders work from the outer record inward through
 * JSONReader, the first error ending the decode. Key names are spelled in toJSON and again in the
 * matching decoder, so the two must change together. Decoders check members, types and the kind
 * name, while usableCalibration alone asks whether the thresholds are valid.
 */
#include "tablet/coding/TabletCoding.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

// Carries an error from a Decoded of one type into a function that returns another. Call it only
// after the value has tested false, since it reads error() unconditionally and moves it out.
template <class T>
std::unexpected<DecodingError> failure(Decoded<T>& value) {
    return std::unexpected(std::move(value.error()));
}

}  // namespace

nlohmann::json toJSON(const ContactBand& band) {
    return {{"down", band.down}, {"lift", band.lift}, {"firm", band.firm}};
}

nlohmann::json toJSON(const ContactThresholds& t) {
    nlohmann::json out = {{"stillSize", toJSON(t.stillSize)}, {"movingSize", toJSON(t.movingSize)}};
    if (t.movingPressure) out["movingPressure"] = toJSON(*t.movingPressure);
    if (t.stillDensityFloor) out["stillDensityFloor"] = *t.stillDensityFloor;
    return out;
}

nlohmann::json toJSON(const TouchCalibration::Take& take) {
    nlohmann::json out = {
        {"kind", std::string(rawValue(take.kind))},
        {"duration", take.duration},
        {"sizeLow", take.sizeLow},
        {"sizeMedian", take.sizeMedian},
        {"sizeHigh", take.sizeHigh},
        {"sizePeak", take.sizePeak},
        {"pressurePeak", take.pressurePeak},
        {"pressureLow", take.pressureLow},
        {"densityLow", take.densityLow},
        {"densityHigh", take.densityHigh},
    };
    if (take.medianSpeed) out["medianSpeed"] = *take.medianSpeed;
    return out;
}

nlohmann::json toJSON(const TouchCalibration::Result& result) {
    // Starts as an explicit array because a default json value is null: with no takes the loop
    // adds nothing, and the member must still be written as [].
    nlohmann::json takes = nlohmann::json::array();
    for (const auto& take : result.takes) takes.push_back(toJSON(take));
    nlohmann::json out = {{"takes", std::move(takes)}, {"pressureReported", result.pressureReported}};
    if (result.thresholds) out["thresholds"] = toJSON(*result.thresholds);
    return out;
}

Decoded<ContactBand> decodeContactBand(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return failure(object);
    auto down = object->required<double>("down");
    if (!down) return failure(down);
    auto lift = object->required<double>("lift");
    if (!lift) return failure(lift);
    auto firm = object->required<double>("firm");
    if (!firm) return failure(firm);
    // Filled by position in the order down, lift, firm, which differs from the sorted order in the
    // text. No ordering between the three is checked here, so a lift above down still decodes.
    return ContactBand{*down, *lift, *firm};
}

Decoded<ContactThresholds> decodeContactThresholds(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return failure(object);
    auto still = object->required("stillSize", decodeContactBand);
    if (!still) return failure(still);
    auto moving = object->required("movingSize", decodeContactBand);
    if (!moving) return failure(moving);
    // Two layers come back: the outer one fails when the member is present but malformed, the
    // inner one is empty when it is missing or null. Only the outer layer is tested, so absence
    // passes through.
    auto pressure = object->optional("movingPressure", decodeContactBand);
    if (!pressure) return failure(pressure);
    auto floor = object->optional<double>("stillDensityFloor");
    if (!floor) return failure(floor);
    return ContactThresholds{*still, *moving, *pressure, *floor};
}

Decoded<TouchCalibration::Take> decodeCalibrationTake(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return failure(object);
    auto kindReader = object->member("kind");
    if (!kindReader) return failure(kindReader);
    auto kindText = kindReader->stringValue();
    if (!kindText) return failure(kindText);
    const auto kind = fromRawValue<TouchCalibration::Kind>(*kindText);
    // An unknown kind ends the decode before any number is read, so it is the error reported even
    // when other members are missing too.
    if (!kind) {
        return std::unexpected(
            kindReader->dataCorrupted("Cannot initialize Kind from invalid String value " + *kindText));
    }
    TouchCalibration::Take take;
    take.kind = *kind;
    auto speed = object->optional<double>("medianSpeed");
    if (!speed) return failure(speed);
    take.medianSpeed = *speed;
    // Pairs each required number with the field it fills. A new required double needs an entry
    // here and one in toJSON; the optional medianSpeed is handled apart above.
    const std::pair<const char*, double TouchCalibration::Take::*> fields[] = {
        {"duration", &TouchCalibration::Take::duration},         {"sizeLow", &TouchCalibration::Take::sizeLow},
        {"sizeMedian", &TouchCalibration::Take::sizeMedian},     {"sizeHigh", &TouchCalibration::Take::sizeHigh},
        {"sizePeak", &TouchCalibration::Take::sizePeak},         {"pressurePeak", &TouchCalibration::Take::pressurePeak},
        {"pressureLow", &TouchCalibration::Take::pressureLow},   {"densityLow", &TouchCalibration::Take::densityLow},
        {"densityHigh", &TouchCalibration::Take::densityHigh},
    };
    // Reads in table order and stops at the first failure: with only kind and duration present,
    // duration is stored and sizeLow gives the error.
    for (const auto& [key, member] : fields) {
        auto number = object->required<double>(key);
        if (!number) return failure(number);
        take.*member = *number;
    }
    return take;
}

Decoded<TouchCalibration::Result> decodeCalibrationResult(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return failure(object);
    auto takesReader = object->member("takes");
    if (!takesReader) return failure(takesReader);
    auto takes = takesReader->arrayOf([](const JSONReader& reader) { return decodeCalibrationTake(reader); });
    if (!takes) return failure(takes);
    // The lambda picks the JSONReader overload; the bare name would be ambiguous, as
    // decodeContactThresholds also takes a string_view.
    auto thresholds = object->optional(
        "thresholds", [](const JSONReader& reader) { return decodeContactThresholds(reader); });
    if (!thresholds) return failure(thresholds);
    auto pressure = object->required<bool>("pressureReported");
    if (!pressure) return failure(pressure);
    return TouchCalibration::Result{std::move(*takes), *thresholds, *pressure};
}

Encoded<std::string> encodeContactThresholds(const ContactThresholds& thresholds) {
    return encodeSorted(toJSON(thresholds));
}

Encoded<std::string> encodeCalibrationResult(const TouchCalibration::Result& result) {
    return encodeSorted(toJSON(result));
}

Decoded<ContactThresholds> decodeContactThresholds(std::string_view bytes) {
    auto document = parseJSON(bytes);
    if (!document) return failure(document);
    return decodeContactThresholds(JSONReader(*document));
}

Decoded<TouchCalibration::Result> decodeCalibrationResult(std::string_view bytes) {
    auto document = parseJSON(bytes);
    if (!document) return failure(document);
    return decodeCalibrationResult(JSONReader(*document));
}

// Folds bad text, absent thresholds and invalid thresholds into one nullopt, so a caller that
// needs the reason must call decodeCalibrationResult itself.
std::optional<TouchCalibration::Result> usableCalibration(std::string_view bytes) {
    auto result = decodeCalibrationResult(bytes);
    // The order matters: each test guards the dereference in the next one.
    if (!result || !result->thresholds || !result->thresholds->isValid()) return std::nullopt;
    // The explicit move is needed because *result is not a plain local name, so returning it alone
    // would copy the takes.
    return std::move(*result);
}

}  // namespace kelvory
