/*
 * Passes trackpad frames from a drawing session to a calibration recorder and keeps a live size
 * and speed for one finger beside it. startReading hands the session a callback, each frame then
 * goes through handleFrame, and stopReading ends the feed without touching the recorder. The
 * classifier serves only the live values.
 */
#include "tablet/utility/TabletCalibrationModel.hpp"

#include <algorithm>

#include "tablet/app/TabletDrawingSession.hpp"

namespace kelvory {
namespace {

constexpr PenContactClassifier::Timing standardTiming{};

}  // namespace

TabletCalibrationModel::TabletCalibrationModel() : classifier_(ContactThresholds::standard, standardTiming, false) {}

void TabletCalibrationModel::startReading(TabletDrawingSession& session, bool pressureReported) {
    classifier_ = PenContactClassifier(ContactThresholds::standard, standardTiming, pressureReported);
    // Weak pointers keep the stored callback from prolonging either object's life. The model must
    // be owned by a shared_ptr, or the lock fails and frames are dropped.
    std::weak_ptr<TabletCalibrationModel> weakSelf = weak_from_this();
    std::weak_ptr<TabletDrawingSession> weakSession = session.weak_from_this();
    reading_ = session.beginCalibration([weakSelf, weakSession](const TabletTouchFrame& frame) {
        auto self = weakSelf.lock();
        auto owner = weakSession.lock();
        if (self && owner) self->handleFrame(frame, owner->surfaceSize());
    });
    changed();
}

void TabletCalibrationModel::stopReading(TabletDrawingSession& session) {
    session.endCalibration();
    reading_ = false;
    liveSize_ = liveSpeed_ = std::nullopt;
    changed();
}

void TabletCalibrationModel::startOver() {
    recorder_.restart();
    lastIgnored_ = std::nullopt;
    changed();
}

void TabletCalibrationModel::handleFrame(const TabletTouchFrame& frame, Size2 surface) {
    // Converts 1/72 inch units to millimetres: a width of 360 becomes 127 mm, so x = 0.5 maps to
    // 63.5 mm.
    const double widthMM = surface.width / 72 * 25.4, heightMM = surface.height / 72 * 25.4;
    std::map<int, Vec2> positions;
    for (const auto& contact : frame.contacts)
        positions[contact.id] = Vec2{contact.position.x * widthMM, contact.position.y * heightMM};
    (void)recorder_.update(frame.readings, positions, frame.time);
    lastIgnored_ = recorder_.lastIgnored;

    std::optional<int> smallest;
    for (const auto& contact : frame.contacts) smallest = smallest ? std::min(*smallest, contact.id) : contact.id;
    auto reading = smallest ? frame.readings.find(*smallest) : frame.readings.end();
    if (smallest && reading != frame.readings.end()) {
        // Smoothing and speed carry over between frames, so a change of finger must reset them or
        // two fingers would mix.
        if (liveFinger_ != smallest) {
            classifier_.reset();
            liveFinger_ = smallest;
        }
        std::optional<Vec2> position;
        if (auto at = positions.find(*smallest); at != positions.end()) position = at->second;
        (void)classifier_.update(reading->second, position, frame.time, false);
        liveSize_ = classifier_.smoothed() ? std::optional(classifier_.smoothed()->size) : std::nullopt;
        liveSpeed_ = classifier_.motion().speed;
    } else {
        liveFinger_ = std::nullopt;
        classifier_.reset();
        liveSize_ = liveSpeed_ = std::nullopt;
    }
    changed();
}

}  // namespace kelvory
