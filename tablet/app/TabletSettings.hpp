#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Observable.hpp"
#include "tablet/app/TabletShortcut.hpp"
#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/PaperGrain.hpp"
#include "tablet/pipeline/TouchCalibration.hpp"

namespace kelvory {

class UserDefaults;

// Everything the user sets for the Trackpad Tablet, kept under "tablet.*" keys. The store is
// read once, here, so changes made to it from outside while the app runs are not seen.
// Setters write on every assignment; observers hear only of real changes. Main thread only.
class TabletSettings {
public:
    static constexpr std::string_view framesByDisplayKey = "tablet.framesByDisplay";
    static constexpr std::string_view placementKey = "tablet.placement";

    explicit TabletSettings(UserDefaults& defaults);

    UserDefaults& defaults() const { return defaults_; }

    // Observers subscribe through the non-const forms; assignments go through the setters.
    const Observable<TabletShortcut>& shortcut() const { return shortcut_; }
    Observable<TabletShortcut>& shortcut() { return shortcut_; }
    const Observable<double>& smoothing() const { return smoothing_; }
    Observable<double>& smoothing() { return smoothing_; }
    const Observable<double>& pressureSensitivity() const { return pressureSensitivity_; }
    Observable<double>& pressureSensitivity() { return pressureSensitivity_; }
    const Observable<bool>& playsHaptics() const { return playsHaptics_; }
    Observable<bool>& playsHaptics() { return playsHaptics_; }
    const Observable<bool>& paperGrain() const { return paperGrain_; }
    Observable<bool>& paperGrain() { return paperGrain_; }
    const Observable<PaperGrain::Coarseness>& grain() const { return grain_; }
    Observable<PaperGrain::Coarseness>& grain() { return grain_; }
    const Observable<DrawStyle>& drawStyle() const { return drawStyle_; }
    Observable<DrawStyle>& drawStyle() { return drawStyle_; }
    const Observable<double>& touchSensitivity() const { return touchSensitivity_; }
    Observable<double>& touchSensitivity() { return touchSensitivity_; }
    const Observable<std::optional<TouchCalibration::Result>>& calibration() const { return calibration_; }
    Observable<std::optional<TouchCalibration::Result>>& calibration() { return calibration_; }
    const Observable<bool>& pressureFieldSeen() const { return pressureFieldSeen_; }
    Observable<bool>& pressureFieldSeen() { return pressureFieldSeen_; }

    void setShortcut(TabletShortcut value);
    void setSmoothing(double value);
    void setPressureSensitivity(double value);
    void setPlaysHaptics(bool value);
    void setPaperGrain(bool value);
    void setGrain(PaperGrain::Coarseness value);
    void setDrawStyle(DrawStyle value);
    void setTouchSensitivity(double value);
    // An empty value, or one that cannot be encoded, removes the stored calibration.
    void setCalibration(std::optional<TouchCalibration::Result> value);
    void setPressureFieldSeen(bool value);

    // Read at creation only; nothing in the app writes them.
    std::int32_t grainActuation() const { return grainActuation_; }
    double grainMinimumInterval() const { return grainMinimumInterval_; }

    // The calibration's thresholds (else the standard ones) shifted by the touch sensitivity.
    ContactThresholds contactThresholds() const;

    bool hasSavedFrames() const;
    std::optional<std::vector<double>> savedFrame(std::string_view displayKey) const;
    // Stores the frame under the display's key, or removes that entry when none is given.
    void saveFrame(const std::optional<std::vector<double>>& values, std::string_view displayKey);
    // Forgets the saved frames of every display.
    void forgetSavedFrames();

private:
    UserDefaults& defaults_;
    Observable<TabletShortcut> shortcut_;
    Observable<double> smoothing_;
    Observable<double> pressureSensitivity_;
    Observable<bool> playsHaptics_;
    Observable<bool> paperGrain_;
    Observable<PaperGrain::Coarseness> grain_;
    Observable<DrawStyle> drawStyle_;
    Observable<double> touchSensitivity_;
    Observable<std::optional<TouchCalibration::Result>> calibration_;
    Observable<bool> pressureFieldSeen_;
    std::int32_t grainActuation_ = 1;
    double grainMinimumInterval_ = PaperGrain::defaultMinimumInterval;
};

}  // namespace kelvory
