#pragma once

#include <limits>
#include <optional>

#include "tablet/pipeline/FixedVector.hpp"

namespace kelvory {

// Learns offset = device time − host time from the frames that arrived fastest (the
// largest device − arrival over a recent window), watching for clock steps and lasting
// changes. Seconds throughout.
class FrameClockMapping {
public:
    struct Parameters {
        double window = 2.0;
        double bucket = 0.25;
        double tolerance = 0.01;
        int confirmSamples = 6;
        double confirmSpan = 0.04;
        double maxGap = 1.0;

        constexpr bool operator==(const Parameters&) const = default;
    };

    FrameClockMapping();
    explicit FrameClockMapping(Parameters parameters) : parameters(parameters) {}

    void observe(double frameTime, double arrival);
    // The frame's capture in host uptime, once the offset is established.
    std::optional<double> uptime(double frameTime) const;

    Parameters parameters;
    std::optional<double> offset;
    bool isEstablished = false;
    int steps = 0;
    int samples = 0;
    std::optional<double> lastArrival;
    int agreeing = 0;
    std::optional<double> agreeingSince;
    int lowRun = 0;
    std::optional<double> lowRunSince;
    double lowRunMaximum = -std::numeric_limits<double>::infinity();

    struct Bucket {
        double start = 0;
        double maximum = 0;
        constexpr bool operator==(const Bucket&) const = default;
    };
    // Standard parameters need about nine; with more the newest bucket absorbs the sample.
    static constexpr std::size_t bucketCapacity = 32;
    const FixedVector<Bucket, bucketCapacity>& buckets() const { return buckets_; }

private:
    void establish(double value, double arrival);
    void takeIntoBuckets(double sampleOffset, double arrival);

    FixedVector<Bucket, bucketCapacity> buckets_;
};

inline FrameClockMapping::FrameClockMapping() : parameters(Parameters{}) {}

}  // namespace kelvory
