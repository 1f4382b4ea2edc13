// Every change of the Fans settings: build the new record, keep the preset selection
// honest, commit, and when fan control changed, sample and reconcile at once.
#include "fans/FanModel.hpp"

namespace kelvory {

// An empty selection together with a remembered custom preset means the user has moved away from
// that preset. While any selection is set the result is empty, so the "(modified)" label and
// updatePreset apply only to edited settings.
std::optional<FanPreset> FanModel::modifiedPreset() const {
    if (settings_.selection || !settings_.lastCustomPreset) return std::nullopt;
    return settings_.library.preset(*settings_.lastCustomPreset);
}

// The setters here edit a copy of settings_ and hand it in whole. An equal record returns early,
// with no notification and no save. The new record is in place before changed(), so observers that
// read settings() see the new values.
void FanModel::commitSettings(FanSettings settings) {
    if (settings == settings_) return;
    settings_ = std::move(settings);
    changed();
    store_.save(settings_);
    syncStatusItem();
    startTimer();
}

void FanModel::dismissNotice() { assign(notice_, std::optional<std::string>()); }

// Reads the selection from settings_, not from the record being built, so it has to run before
// commitSettings replaces settings_. With no selection, the last custom preset serves as the hint.
std::optional<PresetSelection> FanModel::rederiveSelection(const FanConfiguration& configuration) const {
    auto hint = settings_.selection;
    if (!hint && settings_.lastCustomPreset) hint = PresetSelection::custom(*settings_.lastCustomPreset);
    return settings_.library.selection(configuration, fanLimitsByIndex(), hint);
}

// Runs before the commit, so the notice and both update times are cleared even when the new
// settings turn out equal to the old. Picked fans are added to those already in userPicked_, not
// swapped for them.
void FanModel::startedUserChange(const std::set<int>& picked) {
    if (notice_) assign(notice_, std::optional<std::string>());
    userPicked_.insert(picked.begin(), picked.end());
    retiredForUpdateAt_.reset();
    updateQuitAt_.reset();
}

void FanModel::setMode(const FanControlMode& mode, int fan) {
    startedUserChange({fan});
    auto next = settings_;
    // The fans a limit holds stay where they are instead of jumping back to macOS.
    std::map<int, double> pins;
    // Without a helper status there are no held speeds to read, so no fan is pinned.
    if (next.configuration.limitRPM && helperStatus_)
        for (const auto& status : helperStatus_->fans) {
            if (status.index == fan || status.control == HelperFanControl::automatic) continue;
            // The requested speed wins over the readback: with 2400 requested and 2380 read back,
            // the fan is pinned at 2400. With neither, it gets no pin.
            if (auto speed = status.requestedRPM ? status.requestedRPM : status.targetReadback)
                pins[static_cast<int>(status.index)] = *speed;
        }
    next.configuration.setMode(mode, fan);
    // The loop above left out the fan being changed, so these pins can't overwrite its new mode.
    for (const auto& [index, rpm] : pins) next.configuration.setMode(FanControlMode::constant(rpm), index);
    next.configuration = next.configuration.sanitized(fanLimitsByIndex());
    // Matched after sanitizing, so the selection describes the configuration that is really
    // stored.
    next.selection = rederiveSelection(next.configuration);
    commitSettings(std::move(next));
    // Only this fan's smoothing state goes; the others keep theirs. It is dropped before tick().
    smoothers_.erase(fan);
    tick();
}

void FanModel::setLimit(std::optional<double> rpm) {
    std::set<int> every;
    for (const auto& reading : fans_) every.insert(reading.index);
    startedUserChange(every);
    auto next = settings_;
    next.configuration.setLimit(rpm);
    next.configuration = next.configuration.sanitized(fanLimitsByIndex());
    next.selection = rederiveSelection(next.configuration);
    commitSettings(std::move(next));
    smoothers_.clear();
    tick();
}

// The lookup comes first, so a selection without a configuration leaves the notice, picked fans
// and settings untouched.
void FanModel::applyPreset(const PresetSelection& selection) {
    auto configuration = settings_.library.configuration(selection, fanLimitsByIndex());
    if (!configuration) return;
    std::set<int> every;
    for (const auto& reading : fans_) every.insert(reading.index);
    startedUserChange(every);
    auto next = settings_;
    next.configuration = configuration->sanitized(fanLimitsByIndex());
    next.selection = selection;
    // Choosing Automatic or Full blast keeps the earlier custom preset remembered, so it can still
    // serve as the hint once the selection empties.
    if (selection.kind == PresetSelection::Kind::custom) next.lastCustomPreset = selection.id;
    commitSettings(std::move(next));
    smoothers_.clear();
    tick();
}

void FanModel::savePreset(const std::string& name) {
    auto next = settings_;
    const auto preset = next.library.save(name, next.configuration);
    next.selection = PresetSelection::custom(preset.id);
    next.lastCustomPreset = preset.id;
    commitSettings(std::move(next));
}

void FanModel::updatePreset() {
    auto preset = modifiedPreset();
    if (!preset) return;
    auto next = settings_;
    next.library.update(preset->id, next.configuration);
    next.selection = PresetSelection::custom(preset->id);
    commitSettings(std::move(next));
}

void FanModel::renamePreset(const UUID& id, const std::string& name) {
    auto next = settings_;
    next.library.rename(id, name);
    commitSettings(std::move(next));
}

// The configuration stays as it is, so removing the preset in use changes only its label, to
// "Custom (unsaved)". Both references to the id are cleared so that neither points at a removed
// preset.
void FanModel::removePreset(const UUID& id) {
    auto next = settings_;
    next.library.remove(id);
    if (next.selection == PresetSelection::custom(id)) next.selection.reset();
    if (next.lastCustomPreset == id) next.lastCustomPreset.reset();
    commitSettings(std::move(next));
}

void FanModel::setUnit(TemperatureUnit unit) {
    auto next = settings_;
    next.unit = unit;
    commitSettings(std::move(next));
}

void FanModel::setPreciseTemperature(bool on) {
    auto next = settings_;
    next.preciseTemperature = on;
    commitSettings(std::move(next));
}

void FanModel::setShowAllSensors(bool on) {
    auto next = settings_;
    next.showAllSensors = on;
    commitSettings(std::move(next));
}

}  // namespace kelvory
