#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// Who drives a fan, as the helper sees it.
enum class HelperFanControl { automatic, unlocking, manual, retaking };

// How a held fan was lost.
enum class FanLossCause { reclaimedBySystem, unlockTimedOut, stateUnreadable, anotherApp };

std::string_view caseName(HelperFanControl control);
std::string_view caseName(FanLossCause cause);

// Why and since when a held fan was lost.
struct HelperRetake {
    FanLossCause cause = FanLossCause::reclaimedBySystem;
    WallTime since{};
    std::int64_t attempt = 0;  // from 1; 0 while the fan is left to another application
    std::optional<bool> waitingForOtherApp;

    // "macOS took Left fan back at 09:05; re-taking (attempt 2)". The clock time is read in
    // the given zone (empty: the current one).
    std::string describe(std::string_view fanName, std::string_view timeZone = {}) const;

    nlohmann::ordered_json encoded() const;
    static Decoded<HelperRetake> decoding(const JSONReader& value);

    bool operator==(const HelperRetake&) const = default;
};

// One fan in the helper's status.
struct HelperFanStatus {
    std::int64_t index = 0;
    HelperFanControl control = HelperFanControl::automatic;
    std::optional<double> requestedRPM;
    std::optional<double> targetReadback;
    std::optional<std::uint8_t> modeReadback;
    std::optional<std::string> lastError;
    std::optional<HelperRetake> retake;
    std::optional<double> macOSWishRPM;

    nlohmann::ordered_json encoded() const;
    static Decoded<HelperFanStatus> decoding(const JSONReader& value);

    bool operator==(const HelperFanStatus&) const = default;
};

}  // namespace kelvory
