/*
 * Decides from reported outcomes whether focus-only stays on. It goes off after several call
 * errors in a row, or after misses in several applications before any success. None of the methods
 * turns it on again: noteWorked clears the tallies but leaves isAvailable alone, and the first
 * offReason is kept.
 */
#include "focus-agent/FocusOnlyHealth.hpp"

namespace kelvory {

namespace {
constexpr int kCallErrorLimit = 3;
constexpr std::size_t kMissedAppLimit = 3;
}  // namespace

std::string_view rawValue(FocusOnlyHealth::OffReason reason) {
    switch (reason) {
    case FocusOnlyHealth::OffReason::symbolsMissing: return "a private macOS call it needs is missing";
    case FocusOnlyHealth::OffReason::callErrors: return "the private calls failed several times in a row";
    case FocusOnlyHealth::OffReason::missesBeforeItWorked:
        return "windows of several apps didn't take the focus before it ever worked";
    }
    return {};
}

void FocusOnlyHealth::noteWorked() {
    hasWorked = true;
    consecutiveCallErrors = 0;
    appsThatMissed.clear();
}

bool FocusOnlyHealth::noteCallError() {
    if (!isAvailable) return false;
    consecutiveCallErrors += 1;
    // The first and second errors in a row return false and the third returns true; a success in
    // between starts the count again.
    if (consecutiveCallErrors < kCallErrorLimit) return false;
    isAvailable = false;
    offReason = OffReason::callErrors;
    return true;
}

FocusOnlyHealth::MissResponse FocusOnlyHealth::noteMiss(const std::string& applicationKey) {
    if (!isAvailable) return MissResponse::raiseInstead;
    // Once it has worked, a miss is the application's doing.
    if (hasWorked) return MissResponse::leaveIt;
    // A set counts each application once: misses in A, A and B all answer raiseInstead, and one in
    // C then switches focus-only off.
    appsThatMissed.insert(applicationKey);
    if (appsThatMissed.size() < kMissedAppLimit) return MissResponse::raiseInstead;
    isAvailable = false;
    offReason = OffReason::missesBeforeItWorked;
    return MissResponse::raiseAndSwitchOff;
}

}  // namespace kelvory
