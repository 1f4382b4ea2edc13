#pragma once

// The rules of cleaning mode as plain values: which input the tap swallows, the two-Command-key
// unlock hold, why a start is refused and why a running mode ends, the start delay, the
// watchdog's verdict, the overlay's keycap unit and the generation gate of a session's runs.
// No windows, threads, taps or clocks here: times are handed in, in seconds on the cleaning
// clock (uptime, which stands still while the Mac sleeps).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvory {

namespace CleaningEventPolicy {
// The event types cleaning mode swallows: keys, modifiers, media keys, every mouse, scroll,
// tablet and gesture event.
inline constexpr std::array<std::uint32_t, 26> blockedTypes{10, 11, 12, 14, 1,  2,  3,  4,  25, 26, 5,  6,  7,
                                                           27, 22, 23, 24, 18, 19, 20, 29, 30, 31, 32, 33, 34};
inline constexpr std::uint64_t computeMask() {
    std::uint64_t mask = 0;
    for (auto type : blockedTypes)
        if (type < 64) mask |= std::uint64_t{1} << type;
    return mask;
}
inline constexpr std::uint64_t mask = computeMask();
inline constexpr std::uint32_t keyDownType = 10;
inline constexpr std::uint32_t flagsChangedType = 12;
// What macOS sends a tap it switched off: by time-out, by user input.
inline constexpr std::array<std::uint32_t, 2> tapDisabledTypes{0xFFFFFFFE, 0xFFFFFFFF};

bool isBlocked(std::uint32_t type);
bool isTapDisabled(std::uint32_t type);
}  // namespace CleaningEventPolicy

// Why a start is refused.
struct CleaningRefusal {
    enum Kind { utilityOff, noAccessibility, secureInput, tapNotCreated };
    Kind kind;
    constexpr CleaningRefusal(Kind k) : kind(k) {}
    std::string name() const;     // the code of log lines and `--ctl cleaning status`
    std::string message() const;  // what the user reads
    friend bool operator==(const CleaningRefusal&, const CleaningRefusal&) = default;
};

// Why a running cleaning mode ended.
struct CleaningEndReason {
    enum Kind { unlocked, utilityStopped, control, tapLost, accessibilityLost, secureInput, sessionEnded };
    Kind kind;
    constexpr CleaningEndReason(Kind k) : kind(k) {}
    std::string name() const;
    // None for the ends the user asked for.
    std::optional<std::string> message() const;
    friend bool operator==(const CleaningEndReason&, const CleaningEndReason&) = default;
};

namespace CleaningStartRules {
// Between a start request and the real start, so the click that asked is over.
inline constexpr double clickDelay = 1.0;
// First match wins: utility off, no Accessibility, secure input.
std::optional<CleaningRefusal> refusal(bool utilityOn, bool accessibility, bool secureInput);
// First match wins: Accessibility gone, secure input on, the tap found off twice in a row.
std::optional<CleaningEndReason> watchdogEnd(bool accessibility, bool secureInput, int tapDisabledChecks);
}  // namespace CleaningStartRules

namespace CleaningOverlayLayout {
// The keycap unit for a screen of this size: a picture 14 units wide and 9 tall fits, within
// 40…140 points; 60 for a size that isn't positive.
double unit(double width, double height);
}  // namespace CleaningOverlayLayout

// Hands out a generation per run, so callbacks of an earlier run can be told apart.
struct CleaningSessionGate {
    std::int64_t last = 0;
    std::optional<std::int64_t> current;

    std::int64_t begin();
    void end() { current.reset(); }
    bool accepts(std::int64_t generation) const { return current && *current == generation; }
    friend bool operator==(const CleaningSessionGate&, const CleaningSessionGate&) = default;
};

// The unlock hold as seen from modifier events.
struct CleaningUnlock {
    static constexpr double holdDuration = 3.0;
    static constexpr std::uint64_t leftCommandMask = 0x8;
    static constexpr std::uint64_t rightCommandMask = 0x10;
    static constexpr std::uint64_t otherModifierMask = 0xE0000;  // Shift, Control, Option

    // What the overlay and the status show of the hold.
    struct Snapshot {
        bool leftDown = false;
        bool rightDown = false;
        std::optional<double> holdStart;
        double progress(double now) const;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    bool leftDown = false;
    bool rightDown = false;
    bool otherModifierDown = false;
    std::optional<double> holdStart;

    // Whether anything the overlay shows changed.
    bool flagsChanged(std::uint64_t flags, double now);
    // A key pressed during a hold starts it again; whether a hold was running.
    bool keyDown(double now);
    void reset() { *this = CleaningUnlock{}; }
    bool isHolding() const { return leftDown && rightDown && !otherModifierDown; }
    std::optional<double> deadline() const;
    bool isUnlocked(double now) const;
    double progress(double now) const { return snapshot().progress(now); }
    Snapshot snapshot() const { return {leftDown, rightDown, holdStart}; }
    friend bool operator==(const CleaningUnlock&, const CleaningUnlock&) = default;
};

}  // namespace kelvory
