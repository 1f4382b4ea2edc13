#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fan-helper/records/HelperStatus.hpp"

namespace kelvory {

// Whether the helper that answers is the build inside the application's bundle, and what to
// do when it is not. Remembers the one restart a mismatch may lead to.
struct HelperBuildCheck {
    struct Proceed {
        std::optional<std::string> note;
        bool operator==(const Proceed&) const = default;
    };
    struct Reinstall {
        std::string text;
        bool operator==(const Reinstall&) const = default;
    };
    struct Restart {
        bool operator==(const Restart&) const = default;
    };
    struct WaitForNewHelper {
        bool operator==(const WaitForNewHelper&) const = default;
    };
    using Step = std::variant<Proceed, Reinstall, Restart, WaitForNewHelper>;

    static constexpr std::array<double, 4> waitDelays{1, 2, 4, 8};
    static const std::string didNotComeBackMessage;

    std::optional<std::string> expectedBuild;
    std::optional<std::string> restartedInstance;
    bool restartAsked = false;

    explicit HelperBuildCheck(std::optional<std::string> expected = std::nullopt) : expectedBuild(std::move(expected)) {}

    Step step(const HelperStatus& status);
    void noteRestart(const std::string& instance);
    Step giveUpWaiting();
    void reset();
    static std::string stillRunningMessage(const std::optional<std::string>& build,
                                           const std::optional<std::string>& expected);

    bool operator==(const HelperBuildCheck&) const = default;
};

// The schedule of fresh tries while waiting for the helper to answer at all.
struct HelperAnswerRetry {
    double answerWait = 3;
    std::vector<double> pauses{1, 1, 1, 2};
    double budget = 15;

    // The pause before the next try, or none to give up.
    std::optional<double> pause(int attempt, double elapsed) const;

    bool operator==(const HelperAnswerRetry&) const = default;
};

}  // namespace kelvory
