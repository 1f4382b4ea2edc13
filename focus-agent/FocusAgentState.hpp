#pragma once

#include <optional>
#include <string_view>

namespace kelvory {

// Why the focus agent can't be used; the raw value is the text shown to the user.
enum class FocusAgentFallback { missing, couldNotStart, keepsQuitting, wrongVersion, symbolsMissing };
std::string_view rawValue(FocusAgentFallback fallback);

// The client's state; `unavailable` carries its fallback.
struct FocusAgentState {
    enum class Kind { unavailable, stopped, starting, ready, restarting };
    Kind kind = Kind::stopped;
    FocusAgentFallback carried = FocusAgentFallback::missing;  // only meaningful when unavailable

    static FocusAgentState unavailable(FocusAgentFallback fallback) { return {Kind::unavailable, fallback}; }
    static FocusAgentState stopped() { return {Kind::stopped}; }
    static FocusAgentState starting() { return {Kind::starting}; }
    static FocusAgentState ready() { return {Kind::ready}; }
    static FocusAgentState restarting() { return {Kind::restarting}; }

    std::string_view label() const;
    std::optional<FocusAgentFallback> fallback() const;
    bool operator==(const FocusAgentState& other) const {
        return kind == other.kind && (kind != Kind::unavailable || carried == other.carried);
    }
};

// Where a focus-only request goes.
enum class FocusRoute { helper, waitForHelper, inProcess };
FocusRoute focusRoute(const FocusAgentState& state);

// Whether and when an agent that exited is started again.
struct FocusAgentRestartPolicy {
    int quickFailures = 0;
    int restarts = 0;

    static constexpr double quickRunLimit = 30.0;
    static constexpr int maxQuickFailures = 5;

    struct Next {
        enum class Kind { restart, giveUp };
        Kind kind = Kind::giveUp;
        double delay = 0;
        static Next restart(double delay) { return {Kind::restart, delay}; }
        static Next giveUp() { return {Kind::giveUp, 0}; }
        bool operator==(const Next&) const = default;
    };

    // The agent ran for `runTime` seconds and exited (0 for a start failure).
    Next next(double runTime);
};

}  // namespace kelvory
