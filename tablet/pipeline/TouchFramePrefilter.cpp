/*
 * Decides a touch sequence on its first touching frame and stores the verdict, which an empty
 * frame uses once more and then clears.
 */
#include "tablet/pipeline/TouchFramePrefilter.hpp"

namespace kelvory {

void TouchFramePrefilter::setForwardAll(bool value) {
    forwardAll_ = value;
    if (!value && forwarding) forwarding = true;
}

bool TouchFramePrefilter::shouldForward(std::span<const Vec2> touching) {
    if (touching.empty()) {
        // Read before the reset, so the lifting frame shares its sequence's fate.
        const bool result = forwardAll_ || forwarding.value_or(false);
        forwarding = std::nullopt;
        return result;
    }
    if (!forwarding) {
        // The first sequence after creation always flows.
        forwarding = !decidedAny || (touching.size() == 1 && touching[0].y <= startBand);
        decidedAny = true;
    }
    return forwardAll_ || *forwarding;
}

}  // namespace kelvory
