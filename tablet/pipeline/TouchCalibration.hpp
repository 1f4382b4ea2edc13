#pragma once

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tablet/pipeline/ContactThresholds.hpp"
#include "tablet/pipeline/RawValue.hpp"
#include "tablet/pipeline/Vec2.hpp"

namespace kelvory {

// The guided touch calibration: eight one-finger touches (light and normal, held still
// and gliding, two of each) judged one by one, then thresholds derived from the takes.
// Times in seconds, positions in millimetres, readings in the trackpad's raw units.
class TouchCalibration {
public:
    enum class Kind { lightHold, lightGlide, normalHold, normalGlide };
    enum class Ignored { tooShort, twoFingers, movedDuringHold, glideTooSlow };

    struct Take {
        Kind kind = Kind::lightHold;
        double duration = 0;
        std::optional<double> medianSpeed;
        double sizeLow = 0;
        double sizeMedian = 0;
        double sizeHigh = 0;
        double sizePeak = 0;
        double pressurePeak = 0;
        double pressureLow = 0;
        double densityLow = 0;
        double densityHigh = 0;

        bool operator==(const Take&) const = default;
    };

    struct Result {
        std::vector<Take> takes;
        std::optional<ContactThresholds> thresholds;
        bool pressureReported = false;

        // The light and normal takes lie too close together to separate.
        bool overlaps() const { return !thresholds; }
        std::vector<Take> takesOf(Kind kind) const;
        bool operator==(const Result&) const = default;
    };

    struct Step {
        bool done = false;
        Kind kind = Kind::lightHold;  // when not done
        int number = 1;               // 1 or 2: which take of that kind comes next

        static constexpr Step take(Kind kind, int number) { return {false, kind, number}; }
        static constexpr Step finished() { return {true, Kind::lightHold, 1}; }
        constexpr bool operator==(const Step&) const = default;
    };

    struct Frame {
        double time = 0;
        ContactReading reading;
        std::optional<Vec2> position;
    };

    static constexpr int takesPerKind = 2;
    static constexpr double minimumHold = 0.6;
    static constexpr double minimumGlide = 0.15;
    static constexpr std::size_t maximumFrames = 2000;
    static constexpr double minimumSizeGap = 0.06;
    static constexpr double minimumPressureGap = 4;
    static constexpr double minimumDensityGap = 0.08;

    TouchCalibration() = default;
    void restart() { *this = TouchCalibration(); }

    Step step() const;
    // Feeds one trackpad frame; returns the take this frame completed, if any.
    std::optional<Take> update(const std::map<int, ContactReading>& readings, const std::map<int, Vec2>& positions,
                               double time);
    std::optional<Result> result() const;

    static std::optional<Result> result(std::span<const Take> takes, bool pressureReported);
    static std::optional<ContactThresholds> thresholds(std::span<const Take> takes, bool pressureReported);
    static std::vector<Take> takesOf(std::span<const Take> takes, Kind kind);
    static std::expected<Take, Ignored> judge(std::span<const Frame> frames, Kind kind);
    // Element at trunc(q · (count − 1)) of the sorted list; the list must not be empty.
    static double quantile(std::vector<double> values, double q);
    // Upper middle of the sorted list; 0 when empty.
    static double median(std::vector<double> values);

    std::vector<Take> takes;
    bool pressureReported = false;
    int ignored = 0;
    std::optional<Ignored> lastIgnored;
    std::optional<int> currentID;
    std::vector<Frame> frames;
    bool spoiled = false;

private:
    void clearAttempt();
};

constexpr bool isHold(TouchCalibration::Kind kind) {
    return kind == TouchCalibration::Kind::lightHold || kind == TouchCalibration::Kind::normalHold;
}

constexpr std::string_view rawValue(TouchCalibration::Kind kind) {
    switch (kind) {
        case TouchCalibration::Kind::lightHold: return "lightHold";
        case TouchCalibration::Kind::lightGlide: return "lightGlide";
        case TouchCalibration::Kind::normalHold: return "normalHold";
        case TouchCalibration::Kind::normalGlide: return "normalGlide";
    }
    return "";
}
template <>
inline constexpr std::array allCases<TouchCalibration::Kind>{
    TouchCalibration::Kind::lightHold, TouchCalibration::Kind::lightGlide, TouchCalibration::Kind::normalHold,
    TouchCalibration::Kind::normalGlide};

constexpr std::string_view rawValue(TouchCalibration::Ignored reason) {
    switch (reason) {
        case TouchCalibration::Ignored::tooShort: return "tooShort";
        case TouchCalibration::Ignored::twoFingers: return "twoFingers";
        case TouchCalibration::Ignored::movedDuringHold: return "movedDuringHold";
        case TouchCalibration::Ignored::glideTooSlow: return "glideTooSlow";
    }
    return "";
}
template <>
inline constexpr std::array allCases<TouchCalibration::Ignored>{
    TouchCalibration::Ignored::tooShort, TouchCalibration::Ignored::twoFingers,
    TouchCalibration::Ignored::movedDuringHold, TouchCalibration::Ignored::glideTooSlow};

}  // namespace kelvory
