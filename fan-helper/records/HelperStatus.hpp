#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fan-helper/records/HelperFanStatus.hpp"
#include "fan-helper/records/HelperLimitStatus.hpp"
#include "fan-helper/records/ResetEvent.hpp"
#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// The helper's status, carried in every fan reply. Fields in wire order; the helper fills the
// first sixteen on every status and the last five where it has something to say.
struct HelperStatus {
    std::int64_t protocolVersion = 0;
    std::string instance;  // a new UUID text at every helper start
    std::vector<HelperFanStatus> fans;
    bool unlockActive = false;
    std::optional<ResetEvent> lastReset;
    std::optional<std::string> smcError;
    std::optional<bool> releaseUnconfirmed;
    std::optional<std::int64_t> releaseChecks;
    std::optional<std::string> smcState;
    std::optional<std::string> startState;
    std::optional<std::string> build;
    std::optional<std::string> executable;
    std::optional<std::string> eventLog;
    std::optional<std::string> owner;
    std::optional<std::string> otherApp;
    std::optional<std::string> holdRecord;
    std::optional<bool> callerOwns;
    std::optional<bool> ownerLive;
    std::optional<bool> waitingForFullWake;
    std::optional<bool> recordUsable;
    std::optional<HelperLimitStatus> limit;

    // Some fan is not under macOS's control.
    bool holdsAnyFan() const;
    // A give-back is unconfirmed and its re-checks have reached the slow pace (or are unknown).
    bool releaseOverdue() const;
    // A give-back is unconfirmed or the SMC reported an error.
    bool needsAttention() const;

    nlohmann::ordered_json encoded() const;
    static Decoded<HelperStatus> decoding(const JSONReader& value);

    bool operator==(const HelperStatus&) const = default;
};

}  // namespace kelvory
