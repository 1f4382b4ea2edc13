#pragma once

#include <optional>
#include <span>

#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// Decides on the multitouch thread whether a frame reaches the main thread: outside
// drawing mode only touch sequences that begin with one finger in the bottom band do.
class TouchFramePrefilter {
public:
    explicit TouchFramePrefilter(double startBand) : startBand(startBand) {}

    bool forwardAll() const { return forwardAll_; }
    // Clearing it keeps the decided sequence under way flowing until its fingers lift.
    void setForwardAll(bool value);

    bool shouldForward(std::span<const Vec2> touching);
    void forgetSequence() { forwarding = std::nullopt; }

    double startBand;
    std::optional<bool> forwarding;
    bool decidedAny = false;

private:
    bool forwardAll_ = false;
};

}  // namespace kelvory
