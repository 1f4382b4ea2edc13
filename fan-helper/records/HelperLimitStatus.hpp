#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// The speed limit's part of the helper status.
struct HelperLimitStatus {
    // Raw values travel as written here; `probing` is never sent but is read and shown.
    enum class State { macOS, holding, probing, otherApp, waitingForWake };

    double rpm = 0;
    State state = State::macOS;
    // Details of state `holding`; encoded only in that state.
    std::optional<WallTime> holdingSince;
    std::optional<double> wantedRPM;    // macOS's wish when the fans were taken
    std::optional<double> wishRPM;      // macOS's current estimated wish
    std::optional<double> takeCelsius;  // hottest-die median at the take

    static std::string_view rawValue(State state);

    // The state for the user, such as "Holding at the limit since 14:07 (macOS wants 3,100 rpm)".
    // The clock time is read in the given zone (empty: the current one).
    std::string description(std::string_view timeZone = {}) const;

    nlohmann::ordered_json encoded() const;
    static Decoded<HelperLimitStatus> decoding(const JSONReader& value);

    bool operator==(const HelperLimitStatus&) const = default;
};

}  // namespace kelvory
