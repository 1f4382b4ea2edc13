// The words the page, the readout menu and `--ctl fans` share for the same state.
#include <cmath>

#include "fans/FanModel.hpp"
#include "smc/FanNaming.hpp"

namespace kelvory {

// Empty both when there is no helper status at all and when the status doesn't list this fan;
// callers can't tell the two apart.
std::optional<HelperFanStatus> FanModel::helperFanStatus(int fan) const {
    if (!helperStatus_) return std::nullopt;
    for (const auto& status : helperStatus_->fans)
        if (status.index == fan) return status;
    return std::nullopt;
}

// The helper's entry for the fan decides the state. The mode read from the fan itself counts only
// when there is no such entry, and a manual mode is then put down to another app.
FanModel::FanState FanModel::fanState(const FanReading& fan) const {
    using Kind = KelvoryStatusKind;
    auto status = helperFanStatus(fan.index);
    if (!status) {
        if (fan.mode.isManual()) return {"Other app", Kind::warning, "Another app controls this fan", std::nullopt};
        return {"Auto", Kind::neutral, std::nullopt, std::nullopt};
    }
    // Builds the detail line from whichever speeds the helper reports: both joined by a dot, one
    // alone, or no detail when neither is there.
    const auto speedParts = [&]() -> std::optional<std::string> {
        std::vector<std::string> parts;
        if (status->targetReadback) parts.push_back("target " + RPMFormat::format(*status->targetReadback));
        if (status->macOSWishRPM) parts.push_back("macOS wants " + RPMFormat::format(*status->macOSWishRPM));
        if (parts.empty()) return std::nullopt;
        return parts.size() == 1 ? parts[0] : parts[0] + " · " + parts[1];
    };
    switch (status->control) {
        case HelperFanControl::unlocking:
            // A fan being unlocked without a retake record is a first takeover; with one, the
            // helper is winning back a fan it had, and the record supplies the text.
            if (!status->retake) return {"Taking over", Kind::info, "macOS is handing the fan over", std::nullopt};
            return {"Re-taking", Kind::warning, retakeText(*status), std::nullopt};
        case HelperFanControl::manual:
            // Tested before the limit, so a limited fan turning at 60 rpm shows "Spinning up" and
            // becomes "Limited" from 100 rpm on.
            if (fan.actualRPM < 100) return {"Spinning up", Kind::info, speedParts(), std::nullopt};
            if (helperStatus_->limit) return {"Limited", Kind::info, speedParts(), std::nullopt};
            return {"Custom", Kind::info, speedParts(), std::nullopt};
        case HelperFanControl::retaking:
            if (status->retake && status->retake->waitingForOtherApp == true)
                return {"Paused: another app", Kind::warning, retakeText(*status), std::nullopt};
            return {"Re-taking", Kind::warning, retakeText(*status), std::nullopt};
        case HelperFanControl::automatic:
            // The footnote needs both the active unlock and at least one fan held by the helper;
            // otherwise an automatic fan shows plain "Auto".
            if (helperStatus_->unlockActive && helperStatus_->holdsAnyFan())
                return {"Auto", Kind::neutral, std::nullopt,
                        "While another fan is set by Kelvory, this fan can't stop; it runs at its minimum speed."};
            return {"Auto", Kind::neutral, std::nullopt, std::nullopt};
    }
    // Reached only if control holds a value that none of the cases name.
    return {"Auto", Kind::neutral, std::nullopt, std::nullopt};
}

// A fan on automatic gives no wish even if the helper reports one, since macOS is then already
// setting its speed.
std::optional<double> FanModel::macOSWish(int fan) const {
    auto status = helperFanStatus(fan);
    if (!status || status->control == HelperFanControl::automatic) return std::nullopt;
    return status->macOSWishRPM;
}

// The name is worked out from the fan's index, the number of fans last read and the hardware
// model, so the text can change once those readings arrive.
std::optional<std::string> FanModel::retakeText(const HelperFanStatus& status) const {
    if (!status.retake) return std::nullopt;
    const auto name = FanNaming::name(static_cast<int>(status.index), static_cast<int>(fans_.size()), hardwareModel_);
    return status.retake->describe(name);
}

std::vector<std::string> FanModel::retakeTexts() const {
    std::vector<std::string> texts;
    if (!helperStatus_) return texts;
    for (const auto& status : helperStatus_->fans)
        if (auto text = retakeText(status)) texts.push_back(*text);
    return texts;
}

// The configured limit comes first: once it is cleared there is no text, even if the last helper
// status still carries a limit. While it is set, the helper's own description wins, and the
// "Sending" text fills the gap until a status reports the limit.
std::optional<std::string> FanModel::limitText() const {
    if (!settings_.configuration.limitRPM) return std::nullopt;
    if (helperStatus_ && helperStatus_->limit) return helperStatus_->limit->description();
    if (registration_ == Registration::enabled) return "Sending the limit to the fan helper…";
    return std::nullopt;
}

std::string FanModel::presetLabel() const {
    const auto& selection = settings_.selection;
    if (!selection) {
        if (auto preset = modifiedPreset()) return preset->name + " (modified)";
        return "Custom (unsaved)";
    }
    switch (selection->kind) {
        case PresetSelection::Kind::automatic: return "Automatic";
        case PresetSelection::Kind::fullBlast: return "Full blast";
        case PresetSelection::Kind::custom:
            // A selection whose id the library no longer finds falls back to the unsaved label
            // instead of showing an empty name.
            if (auto preset = settings_.library.preset(selection->id)) return preset->name;
            return "Custom (unsaved)";
    }
    return "Custom (unsaved)";
}

std::vector<std::pair<PresetSelection, std::string>> FanModel::presetChoices() const {
    std::vector<std::pair<PresetSelection, std::string>> choices{{PresetSelection::automatic(), "Automatic"},
                                                                 {PresetSelection::fullBlast(), "Full blast"}};
    for (const auto& preset : settings_.library.presets()) choices.emplace_back(PresetSelection::custom(preset.id), preset.name);
    return choices;
}

// Empty until discovery has delivered a catalogue. Without the show-all setting, only summary-tier
// sensors pass.
std::vector<SensorDescriptor> FanModel::shownSensors() const {
    std::vector<SensorDescriptor> shown;
    if (!catalog_) return shown;
    for (const auto& sensor : catalog_->sensors())
        if (settings_.showAllSensors || sensor.tier == SensorDescriptor::Tier::summary) shown.push_back(sensor);
    return shown;
}

std::vector<SensorDescriptor> FanModel::curveSensorChoices(const std::optional<std::string>& currentID) const {
    std::vector<SensorDescriptor> choices;
    if (!catalog_) return choices;
    choices = catalog_->controlInputs();
    // A curve may already use a sensor outside the usual control inputs. It is appended so the
    // picker can still show the current choice; an id the catalogue doesn't know adds nothing.
    if (currentID && std::none_of(choices.begin(), choices.end(), [&](const auto& s) { return s.id == *currentID; }))
        if (auto sensor = catalog_->sensor(*currentID)) choices.push_back(*sensor);
    return choices;
}

// The flag says whether the sensor reports, and the text explains it. A key counts as reporting
// when temperatures_ holds a value for it.
std::pair<bool, std::string> FanModel::sensorHealthText(const SensorDescriptor& sensor) const {
    using Aggregate = SensorDescriptor::Aggregate;
    std::size_t reporting = 0;
    for (const auto& key : sensor.keys)
        if (temperatures_.contains(key)) ++reporting;
    // A combined sensor counts as reporting while at least one key does. With 8 keys and 6 values,
    // an average reads "Average of 6 of 8 sensors, 2 not reporting right now."; with all 8, the
    // second part is left out.
    if (sensor.aggregate != Aggregate::single) {
        std::string text = std::string(sensor.aggregate == Aggregate::average ? "Average" : "Hottest") + " of " +
                           std::to_string(reporting) + " of " + std::to_string(sensor.keys.size()) + " sensors";
        if (reporting < sensor.keys.size())
            text += ", " + std::to_string(sensor.keys.size() - reporting) + " not reporting right now";
        return {reporting > 0, text + "."};
    }
    // Must come before front(), which is undefined on an empty list.
    if (sensor.keys.empty()) return {false, "Not reporting: SMC key ? can't be read right now."};
    const auto& key = sensor.keys.front();
    if (reporting > 0) return {true, "SMC key " + key.string()};
    // A recorded exclusion gives the specific reason; a key with neither a value nor an exclusion
    // gets the general text at the end.
    if (auto exclusion = sensorExclusions_.find(key); exclusion != sensorExclusions_.end()) {
        std::string text = "Not reporting: SMC key " + key.string() + " " + exclusion->second.description() + ".";
        // The powered-down hint is added for CPU and GPU sensors only.
        if (sensor.kind == SensorKind::cpu || sensor.kind == SensorKind::gpu) text += " Its cluster is probably powered down.";
        return {false, text};
    }
    return {false, "Not reporting: SMC key " + key.string() + " can't be read right now."};
}

}  // namespace kelvory
