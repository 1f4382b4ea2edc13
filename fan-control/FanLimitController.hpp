#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvory {

// One observation of the fans for the speed limit, about once a second.
struct FanLimitSample {
    struct Fan {
        enum class Kind { macOS, held, settling, otherApp, unreadable };
        Kind kind = Kind::macOS;
        double rpm = 0;  // macOS: its target; held: the held speed
        static Fan macOS(double target) { return {Kind::macOS, target}; }
        static Fan held(double rpm) { return {Kind::held, rpm}; }
        static Fan settling() { return {Kind::settling, 0}; }
        static Fan otherApp() { return {Kind::otherApp, 0}; }
        static Fan unreadable() { return {Kind::unreadable, 0}; }
        bool operator==(const Fan&) const = default;
    };

    double now = 0;
    std::map<int, Fan> fans;
    std::map<int, double> actual;
    std::optional<double> hottest;
    std::optional<std::map<int, double>> wishes;
};

namespace FanLimitPolicy {
inline constexpr double stepInterval = 1;
inline constexpr double takeMargin = 50;
inline constexpr double releaseMargin = 100;
inline constexpr double wishBelowFor = 5;
inline constexpr double raiseStep = 50;
inline constexpr double stableFor = 10;
inline constexpr double coolingBase = 4;
inline constexpr double coolingCap = 6;
inline constexpr double coolFor = 20;
inline constexpr double grace = 15;
inline constexpr double jumpMargin = 150;
inline constexpr double reachedMargin = 150;
inline constexpr double relapseWindow = 60;
inline constexpr double levelDecay = 600;
inline constexpr double hotterBy = 5;
inline constexpr double temperatureWindow = 10;
inline constexpr double tolerance = 0.05;  // a step a little early still counts
}  // namespace FanLimitPolicy

// The speed limit's state machine: takes the fans when macOS wants more than the limit, holds
// them at the limit (or macOS's lower wish), and gives them back once macOS wants clearly less
// or the Mac has cooled down. Pure: the core feeds it samples and carries out its actions.
struct FanLimitController {
    enum class Phase { macOS, holding };

    struct Sample {
        double at = 0;
        double celsius = 0;
        bool operator==(const Sample&) const = default;
    };

    struct Action {
        enum class Kind { take, move, release };
        Kind kind = Kind::take;
        std::map<int, double> targets;  // take, move
        std::string message;
        bool operator==(const Action&) const = default;
    };

    double limit = 0;
    Phase phase = Phase::macOS;
    double phaseSince = 0;
    std::optional<double> wantedAtTake;
    std::optional<double> liveWish;
    std::optional<double> takeCelsius;
    std::optional<double> releasedAt;
    std::optional<double> graceUntil;
    std::int64_t level = 0;
    std::optional<double> levelRaisedAt;
    bool otherApp = false;
    bool asleep = false;
    std::optional<double> coolSince;
    std::optional<double> wishBelowSince;
    std::optional<double> heldStableSince;
    bool raised = false;
    std::optional<double> lastSampleAt;
    std::map<int, double> lastTargets;
    std::vector<Sample> temperatures;

    FanLimitController() = default;
    FanLimitController(double limit, double now) : limit(limit), phaseSince(now) {}

    bool isDue(double now) const;
    bool inGrace(double now) const;
    std::optional<Action> step(const FanLimitSample& sample);
    std::map<int, double> changeLimit(double newLimit, const std::map<int, double>& held);
    void backToMacOS(double now);
    void pauseForSleep(double now);
    void resumeAfterWake(double now);
    std::optional<double> medianCelsius() const;
    static double coolingNeeded(std::int64_t level);

    static std::string_view phaseText(Phase phase) { return phase == Phase::macOS ? "macOS" : "holding"; }

    bool operator==(const FanLimitController&) const = default;

private:
    std::optional<Action> macOSStep(const FanLimitSample& sample);
    std::optional<Action> holdingStep(const FanLimitSample& sample);
    std::optional<Action> take(std::map<int, double> targets, std::string message, double wish, double now);
    Action release(std::string message, double now);
};

}  // namespace kelvory
