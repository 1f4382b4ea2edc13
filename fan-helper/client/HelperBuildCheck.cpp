/*
 * Decides from a helper's status whether to use it, restart it, wait for it or ask for a
 * reinstall, and schedules tries while no helper answers. After step() returns Restart, the caller
 * reports the instance it restarted through noteRestart(); step() then answers WaitForNewHelper
 * until a different instance replies. restartAsked outlives that wait, so a mismatch that persists
 * leads to Reinstall and not to an endless series of restarts.
 */
#include "fan-helper/client/HelperBuildCheck.hpp"

#include <algorithm>

#include "fan-helper/records/FanHelperIdentity.hpp"

namespace kelvory {

namespace {

const std::string otherVersion = "The fan helper is from another version of Kelvory. Remove it and install it again.";
const std::string olderHelper = "the helper doesn't report its build (an older helper); using it as it is";

std::string orUnknown(const std::optional<std::string>& text) { return text.value_or("unknown"); }

}  // namespace

const std::string HelperBuildCheck::didNotComeBackMessage =
    "The fan helper didn't come back after restarting for this version of Kelvory. Remove the helper and install it again.";

std::string HelperBuildCheck::stillRunningMessage(const std::optional<std::string>& build,
                                                  const std::optional<std::string>& expected) {
    return "The fan helper is still running another version of Kelvory (build " + orUnknown(build) +
           "; this Kelvory has build " + orUnknown(expected) + "). Remove the helper and install it again.";
}

// Both the protocol and the build must match for a silent Proceed. With a matching protocol, a
// build that can't be compared is accepted with a note.
HelperBuildCheck::Step HelperBuildCheck::step(const HelperStatus& status) {
    const bool current = status.protocolVersion == FanHelperIdentity::protocolVersion;
    const auto& build = status.build;
    const auto& expected = expectedBuild;
    if (restartedInstance) {
        if (*restartedInstance == status.instance) return WaitForNewHelper{};
        // A new instance has answered, so the wait is over. restartAsked is cleared only on the
        // accepting paths below, so after a Reinstall a later mismatch won't ask for another
        // restart.
        restartedInstance.reset();
        if (build && expected) {
            if (*build == *expected && current) {
                restartAsked = false;
                return Proceed{};
            }
            return Reinstall{stillRunningMessage(build, expected)};
        }
        if (current) {
            restartAsked = false;
            return Proceed{"the restarted helper's build can't be compared (helper " + orUnknown(build) + ", expected " +
                           orUnknown(expected) + ")"};
        }
        return Reinstall{stillRunningMessage(build, expected)};
    }
    if (!build) {
        if (current) return Proceed{olderHelper};
        return Reinstall{otherVersion};
    }
    if (!expected) {
        if (current)
            return Proceed{"can't read the build of the helper inside Kelvory.app; using the running helper (build " +
                           *build + ")"};
        if (restartAsked) return Reinstall{stillRunningMessage(build, std::nullopt)};
        return Restart{};
    }
    // The same build with another protocol goes straight to Reinstall, without trying a restart.
    if (*build == *expected) {
        if (current) {
            restartAsked = false;
            return Proceed{};
        }
        return Reinstall{otherVersion};
    }
    // For example, with build A running and B expected, the first call gives Restart; if A still
    // answers after the restart was noted and the wait given up, the result is Reinstall.
    if (restartAsked) return Reinstall{stillRunningMessage(build, expected)};
    return Restart{};
}

void HelperBuildCheck::noteRestart(const std::string& instance) {
    restartAsked = true;
    restartedInstance = instance;
}

// Ends the wait but leaves restartAsked set, so the one restart counts as used until reset() or an
// accepted match.
HelperBuildCheck::Step HelperBuildCheck::giveUpWaiting() {
    restartedInstance.reset();
    return Reinstall{didNotComeBackMessage};
}

void HelperBuildCheck::reset() {
    restartedInstance.reset();
    restartAsked = false;
}

// Attempts count from 1, and those past the end of the list reuse its last pause. A pause is
// granted only if a full answer wait still fits after it: with the defaults, attempt 4 at 10 s
// gives 2, since 10 + 2 + 3 = 15, but at 10.5 s it gives none. The 0.001 absorbs rounding.
std::optional<double> HelperAnswerRetry::pause(int attempt, double elapsed) const {
    if (attempt <= 0) return 0.0;
    double p = 1;
    if (!pauses.empty()) p = pauses[static_cast<std::size_t>(std::min<int>(attempt, static_cast<int>(pauses.size())) - 1)];
    if (elapsed + p + answerWait <= budget + 0.001) return p;
    return std::nullopt;
}

}  // namespace kelvory
