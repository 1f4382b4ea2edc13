#pragma once

#include <memory>

#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class TabletCalibrationModel;
class TrackpadTabletUtility;

// The Trackpad Tablet's Settings page, and the touch-calibration sheet it presents on the
// Settings window. Every control writes straight into the settings.
class TabletSettingsView : public std::enable_shared_from_this<TabletSettingsView> {
public:
    explicit TabletSettingsView(std::weak_ptr<TrackpadTabletUtility> utility);

    ui::View body();
    ui::View calibrationSheet();

    bool showsCalibration() const { return calibration_ != nullptr; }
    void openCalibration();
    void closeCalibration(bool save);
    // The application became active again: the permission may have changed.
    void refreshTrust();
    const std::shared_ptr<TabletCalibrationModel>& calibrationModel() const { return calibration_; }

private:
    std::function<void()> act(std::function<void(TabletSettingsView&, TrackpadTabletUtility&)> body);

    std::weak_ptr<TrackpadTabletUtility> utility_;
    bool accessibilityTrusted_ = false;
    std::shared_ptr<TabletCalibrationModel> calibration_;
    Subscription calibrationChanges_;  // the sheet's readout follows the model
};

}  // namespace kelvory
