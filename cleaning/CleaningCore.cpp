/*
 * Makes the decisions of cleaning mode: which events to block, whether a session may start, when
 * it must end and how far the two-⌘ unlock hold has come. Nothing here reads a clock or asks the
 * system; callers pass in times, flags and permissions. The start rules and the watchdog return a
 * refusal or an end reason, which then supplies its own name and message. The unlock is fed by
 * flagsChanged() and keyDown(), which set, restart or clear one hold start, and the deadline and
 * the unlock test are worked out from that.
 */
#include "cleaning/CleaningCore.hpp"

#include <algorithm>

namespace kelvory {

// The range test must come first, because shifting a 64-bit value by 64 or more is undefined. Type
// 10 reads bit 10 of the mask.
bool CleaningEventPolicy::isBlocked(std::uint32_t type) { return type < 64 && (mask >> type & 1) != 0; }

bool CleaningEventPolicy::isTapDisabled(std::uint32_t type) {
    return std::ranges::find(tapDisabledTypes, type) != tapDisabledTypes.end();
}

std::string CleaningRefusal::name() const {
    switch (kind) {
        case utilityOff: return "utility-off";
        case noAccessibility: return "no-accessibility";
        case secureInput: return "secure-input";
        case tapNotCreated: return "tap-not-created";
    }
    return "";
}

std::string CleaningRefusal::message() const {
    switch (kind) {
        case utilityOff: return "Cleaning is off. Turn it on to start cleaning mode.";
        case noAccessibility:
            return "Cleaning mode needs Accessibility to block the keyboard and trackpad. Allow Kelvory in System "
                   "Settings › Privacy & Security › Accessibility.";
        case secureInput:
            return "An app is using secure keyboard entry (a password field, or Terminal's Secure Keyboard Entry), so "
                   "Kelvory couldn't see the ⌘ keys to unlock. Close the password field or turn that off, then try again.";
        case tapNotCreated:
            return "macOS didn't let Kelvory block the keyboard and trackpad. Check that Kelvory is allowed in System "
                   "Settings › Privacy & Security › Accessibility, then try again.";
    }
    return "";
}

std::string CleaningEndReason::name() const {
    switch (kind) {
        case unlocked: return "unlocked";
        case utilityStopped: return "utility-stopped";
        case control: return "control";
        case tapLost: return "tap-lost";
        case accessibilityLost: return "accessibility-lost";
        case secureInput: return "secure-input";
        case sessionEnded: return "session-ended";
    }
    return "";
}

// Ends that someone asked for have no message; the others explain why the session stopped early.
std::optional<std::string> CleaningEndReason::message() const {
    switch (kind) {
        case unlocked:
        case utilityStopped:
        case control: return std::nullopt;
        case tapLost:
            return "Cleaning mode ended early: macOS stopped Kelvory from blocking the keyboard and trackpad.";
        case accessibilityLost: return "Cleaning mode ended because Kelvory no longer has Accessibility.";
        case secureInput:
            return "Cleaning mode ended because an app turned on secure keyboard entry, which would have hidden the ⌘ keys.";
        case sessionEnded:
            return "Cleaning mode ended because the screen locked, the screen saver started, or the display or the Mac "
                   "went to sleep.";
    }
    return std::nullopt;
}

// The order decides which reason is given when several apply: with the utility off and
// Accessibility missing, the answer is utilityOff.
std::optional<CleaningRefusal> CleaningStartRules::refusal(bool utilityOn, bool accessibility, bool secureInput) {
    if (!utilityOn) return CleaningRefusal::utilityOff;
    if (!accessibility) return CleaningRefusal::noAccessibility;
    if (secureInput) return CleaningRefusal::secureInput;
    return std::nullopt;
}

// A lost permission or secure input is reported ahead of a lost tap, even when the tap has been
// off for several checks.
std::optional<CleaningEndReason> CleaningStartRules::watchdogEnd(bool accessibility, bool secureInput, int tapDisabledChecks) {
    if (!accessibility) return CleaningEndReason::accessibilityLost;
    if (secureInput) return CleaningEndReason::secureInput;
    // One check that finds the tap off is tolerated: the tap switches itself off for an
    // unlock a moment before its notice arrives.
    if (tapDisabledChecks < 2) return std::nullopt;
    return CleaningEndReason::tapLost;
}

double CleaningOverlayLayout::unit(double width, double height) {
    // Written as negations so that NaN also gets the fallback.
    if (!(width > 0) || !(height > 0)) return 60;
    // The smaller quotient wins and is then held between 40 and 140: 1728 × 1080 gives min(120,
    // 123.4) = 120, and 3840 × 2160 gives 240, cut to 140.
    const double u = std::min(height / 9, width / 14);
    if (u > 140) return 140;
    return std::max(u, 40.0);
}

// Each call replaces `current`, so a number handed out earlier no longer matches it.
std::int64_t CleaningSessionGate::begin() {
    // Wraps instead of overflowing.
    last = static_cast<std::int64_t>(static_cast<std::uint64_t>(last) + 1);
    current = last;
    return last;
}

double CleaningUnlock::Snapshot::progress(double now) const {
    if (!holdStart) return 0;
    const double x = (now - *holdStart) / holdDuration;
    // Covers a `now` before the hold began, and NaN.
    if (!(x > 0)) return 0;
    return std::min(x, 1.0);
}

// Returns whether a key state changed or a hold began or ended, so repeated identical flags give
// false.
bool CleaningUnlock::flagsChanged(std::uint64_t flags, double now) {
    const CleaningUnlock before = *this;
    leftDown = (flags & leftCommandMask) != 0;
    rightDown = (flags & rightCommandMask) != 0;
    otherModifierDown = (flags & otherModifierMask) != 0;
    // Exact equality demands both ⌘ keys and no other modifier; bits outside the three masks are
    // ignored.
    if ((flags & (otherModifierMask | leftCommandMask | rightCommandMask)) == (leftCommandMask | rightCommandMask)) {
        // Keeps an earlier start, so further flag events during a hold don't restart it.
        if (!holdStart) holdStart = now;
    } else {
        holdStart.reset();
    }
    return leftDown != before.leftDown || rightDown != before.rightDown ||
           otherModifierDown != before.otherModifierDown || holdStart.has_value() != before.holdStart.has_value();
}

// A key pressed during the hold starts the wait again from `now`, which also moves deadline().
// Without a hold nothing changes.
bool CleaningUnlock::keyDown(double now) {
    if (!holdStart) return false;
    holdStart = now;
    return true;
}

std::optional<double> CleaningUnlock::deadline() const {
    if (!holdStart) return std::nullopt;
    return *holdStart + holdDuration;
}

// The hold running out brings no event of its own, so this has to be asked again with a later
// time.
bool CleaningUnlock::isUnlocked(double now) const {
    return holdStart && leftDown && rightDown && !otherModifierDown && now - *holdStart >= holdDuration;
}

}  // namespace kelvory
