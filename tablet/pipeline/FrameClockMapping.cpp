/*
 * Estimates the offset between device and host clocks from pairs of frame time and arrival.
 * observe sorts each sample into one of three cases: close to the current offset, well above it,
 * or well below it. Close samples feed the buckets and build agreement, while the others can
 * restart the estimate through establish. uptime answers only while isEstablished is set.
 */
#include "tablet/pipeline/FrameClockMapping.hpp"

#include <algorithm>
#include <cmath>

namespace kelvory {

namespace {
// Absorbs rounding in time differences, so a span of exactly confirmSpan still passes.
constexpr double spanSlack = 0.000000001;
}

void FrameClockMapping::establish(double value, double arrival) {
    buckets_.clear();
    buckets_.push_back(Bucket{arrival, value});
    offset = value;
    isEstablished = false;
    agreeing = 1;
    agreeingSince = arrival;
    lowRun = 0;
    lowRunSince = std::nullopt;
    lowRunMaximum = -std::numeric_limits<double>::infinity();
    lastArrival = arrival;
}

void FrameClockMapping::takeIntoBuckets(double o, double t) {
    if (!buckets_.empty() && t - buckets_.back().start < parameters.bucket) {
        buckets_.back().maximum = std::max(buckets_.back().maximum, o);
    } else if (buckets_.full()) {
        // With no room for another bucket, the newest one takes the sample even beyond its normal
        // width.
        buckets_.back().maximum = std::max(buckets_.back().maximum, o);
    } else {
        buckets_.push_back(Bucket{t, o});
    }
    // Compacts in place; kept never passes i, so no unread bucket is overwritten.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        if (!(t - buckets_[i].start > parameters.window)) buckets_[kept++] = buckets_[i];
    }
    buckets_.truncate(kept);
    if (buckets_.empty()) buckets_.push_back(Bucket{t, o});
    double best = buckets_.front().maximum;
    for (const Bucket& b : buckets_) best = std::max(best, b.maximum);
    offset = best;
}

void FrameClockMapping::observe(double d, double t) {
    if (!std::isfinite(d) || !std::isfinite(t)) return;
    ++samples;
    const double o = d - t;
    if (!offset) {
        establish(o, t);
        return;
    }
    // After a long silence the old offset is not relied on, and confirmation starts again even if
    // the new sample agrees.
    if (lastArrival && t - *lastArrival > parameters.maxGap) {
        if (std::abs(o - *offset) > parameters.tolerance) ++steps;
        establish(o, t);
        return;
    }
    // Late delivery can only lower a sample, so one this far above the offset means the clocks'
    // relation changed, and it is adopted at once.
    if (o - *offset > parameters.tolerance) {
        if (isEstablished) ++steps;
        establish(o, t);
        return;
    }
    // A low sample may just be late, so offset is kept but no longer reported as established. Only
    // an unbroken run of 6 samples over 40 ms replaces it, using the run's highest, least delayed
    // value.
    if (o - *offset < -parameters.tolerance) {
        isEstablished = false;
        agreeing = 0;
        agreeingSince = std::nullopt;
        ++lowRun;
        if (!lowRunSince) lowRunSince = t;
        lowRunMaximum = std::max(lowRunMaximum, o);
        if (lowRun >= parameters.confirmSamples && t - *lowRunSince >= parameters.confirmSpan - spanSlack) {
            ++steps;
            establish(lowRunMaximum, t);
        } else {
            lastArrival = t;
        }
        return;
    }
    lowRun = 0;
    lowRunSince = std::nullopt;
    lowRunMaximum = -std::numeric_limits<double>::infinity();
    takeIntoBuckets(o, t);
    ++agreeing;
    if (!agreeingSince) agreeingSince = t;
    if (agreeing >= parameters.confirmSamples && t - *agreeingSince >= parameters.confirmSpan - spanSlack) {
        isEstablished = true;
    }
    lastArrival = t;
}

std::optional<double> FrameClockMapping::uptime(double frameTime) const {
    if (!isEstablished || !offset) return std::nullopt;
    return frameTime - *offset;
}

}  // namespace kelvory
