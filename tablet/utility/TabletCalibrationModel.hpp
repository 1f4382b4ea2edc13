#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch/Observable.hpp"
#include "tablet/app/TabletContactRecords.hpp"
#include "tablet/pipeline/PenContactClassifier.hpp"
#include "tablet/pipeline/TouchCalibration.hpp"

namespace kelvory {

class TabletDrawingSession;

// The calibration sheet's model: borrows the session's frames while the sheet is shown, cuts
// them into takes with the recorder, and runs a live classifier for the readout. A fresh
// model per opening. Main thread.
class TabletCalibrationModel : public std::enable_shared_from_this<TabletCalibrationModel> {
public:
    TabletCalibrationModel();

    const TouchCalibration& recorder() const { return recorder_; }
    std::optional<double> liveSize() const { return liveSize_; }
    std::optional<double> liveSpeed() const { return liveSpeed_; }
    bool reading() const { return reading_; }
    std::optional<TouchCalibration::Ignored> lastIgnored() const { return lastIgnored_; }
    // Bumped on every observed change, for the page to redraw.
    Observable<int>& changes() { return changes_; }

    void startReading(TabletDrawingSession& session, bool pressureReported);
    void stopReading(TabletDrawingSession& session);
    void startOver();
    // `surface` in points: the reader's, or the default surface.
    void handleFrame(const TabletTouchFrame& frame, Size2 surface);

private:
    void changed() { changes_.set(*changes_ + 1); }

    TouchCalibration recorder_;
    std::optional<double> liveSize_;
    std::optional<double> liveSpeed_;
    bool reading_ = false;
    std::optional<TouchCalibration::Ignored> lastIgnored_;
    PenContactClassifier classifier_;
    std::optional<int> liveFinger_;
    Observable<int> changes_{0};
};

}  // namespace kelvory
