/*
 * Declares the fan writer together with its per-fan states and the results it hands back. A fan
 * goes from automatic to unlocking to manual, and any failure or give-back returns it to
 * automatic. Nothing here runs on a timer: the caller passes the time in and must keep calling
 * verify() for retries, timeouts and checks to happen. The bookkeeping maps are keyed by fan
 * index, while the unlock time and the blind-release count are shared by all fans.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "fan-helper/records/HelperError.hpp"
#include "fan-helper/records/HelperFanStatus.hpp"
#include "smc/FanLimits.hpp"
#include "smc/SMCKey.hpp"
#include "smc/SMCReading.hpp"

namespace kelvory {

// The only writer of the SMC's fan keys. It carries out what the keeper asks (take a fan, hold a
// target, give fans back, adopt an earlier helper's fans) and keeps per-fan bookkeeping of what
// the SMC shows. Times are uptime seconds passed in by the caller. One queue only; no lock.
class FanWriter {
public:
    // Filled once at discovery. The target's type and size are kept because writeTarget() must
    // encode speeds in exactly that form.
    struct Fan {
        int index = 0;
        FanLimits limits;
        SMCKey modeKey{0u};
        SMCDataType targetType{0u};
        int targetSize = 0;
        bool operator==(const Fan&) const = default;
    };

    // Minimum waits in seconds, tested only inside verify(), so the real pace also depends on how
    // often that is called.
    struct Timing {
        double settleAfterUnlock = 1.0;
        double retryInterval = 0.25;
        // Counted from the start of the take, not from the last attempt.
        double unlockTimeout = 12.0;
        double verifyInterval = 2.0;
        double targetSettle = 1.0;
        bool operator==(const Timing&) const = default;
    };

    struct State {
        enum class Kind { unlocking, manual, automatic };
        Kind kind = Kind::automatic;
        // Already clamped to the fan's limits when it comes from setTarget() or adopt().
        double requested = 0;
        double since = 0;        // unlocking: when the take began
        double lastAttempt = 0;  // unlocking: last take attempt (-inf before the first)
        // Also set when the hold begins, so the first check comes a full verifyInterval later.
        double lastVerify = 0;   // manual

        static State unlocking(double requested, double since, double lastAttempt) {
            return {Kind::unlocking, requested, since, lastAttempt, 0};
        }
        static State manual(double requested, double lastVerify) { return {Kind::manual, requested, 0, 0, lastVerify}; }
        static State automatic() { return {}; }
        bool isHeld() const { return kind != Kind::automatic; }
        bool operator==(const State&) const = default;
    };

    // Each event from verify() means that the fan has just gone back to automatic in the
    // bookkeeping.
    struct Event {
        enum class Kind { reclaimedBySystem, unlockTimedOut, stateUnreadable, overriddenByAnotherWriter };
        Kind kind = Kind::reclaimedBySystem;
        int fan = 0;
        double rpm = 0;  // overriddenByAnotherWriter: the other program's speed
        bool operator==(const Event&) const = default;
    };

    // What the keys showed when read back, not whether the writes succeeded.
    struct ReleaseState {
        enum class Kind { unreadable, clean, taken };
        Kind kind = Kind::clean;
        std::string reason;  // unreadable

        static ReleaseState clean() { return {Kind::clean, {}}; }
        static ReleaseState taken() { return {Kind::taken, {}}; }
        static ReleaseState unreadable(std::string reason) { return {Kind::unreadable, std::move(reason)}; }
        bool isClean() const { return kind == Kind::clean; }
        bool operator==(const ReleaseState&) const = default;
    };

    // Fans whose mode isn't 1, or whose limits aren't sane, appear in neither map.
    struct Adoption {
        std::map<int, double> adopted;
        // Empty when the target couldn't be read; otherwise the speed that was turned down.
        std::map<int, std::optional<double>> refused;
        bool unreadable = false;
        bool operator==(const Adoption&) const = default;
    };

    // Indexes run from 0 to 9.
    static constexpr int maximumFans = 10;
    static constexpr double targetTolerance = 1.0;
    // Failed mode reads in a row before verify() gives up a held fan.
    static constexpr int unreadableLimit = 3;
    // Limits writes to keys that can't be read, so that repeated give-backs don't go on writing
    // without an answer.
    static constexpr int blindReleaseLimit = 3;

    // Discovers the fans; reads only.
    explicit FanWriter(SMCAccess& smc);
    FanWriter(SMCAccess& smc, Timing timing);

    // Taking and targets.
    std::expected<double, HelperError> setTarget(int fan, double rpm, double now);
    std::vector<Event> verify(double now);
    bool resume(int fan, double rpm, double now);
    void forget(int fan);
    std::optional<std::uint8_t> readByte(SMCKey key);
    std::optional<std::uint8_t> readMode(int fan);
    std::optional<double> readTarget(int fan);
    bool unlockActive();
    std::vector<HelperFanStatus> fanStatuses();
    std::optional<Fan> fan(int index) const;
    HelperFanControl control(int fan) const;
    std::optional<double> requested(int fan) const;
    std::optional<double> writtenTarget(int fan) const;
    std::set<int> heldFans() const;
    // True for unlocking fans as well as manual ones.
    bool anyNotAutomatic() const;
    bool anyUnlocking() const;
    void assumeHeldFans();
    void clearUnlock();
    bool otherFansTaken(const std::set<int>& except);

    // Giving back, release state, adoption.
    ReleaseState releaseState();
    ReleaseState releaseStateOf(const std::vector<Fan>& list, bool includingUnlock);
    bool mayStillHoldFans();
    std::expected<ReleaseState, HelperError> giveBackFan(int fan);
    ReleaseState giveBack(const std::set<int>& fans);
    ReleaseState giveBackAll();
    std::string smcStateText();
    Adoption adopt(bool expecting, const std::function<bool(int, double)>& accept, double now);

    // Readable state.
    const std::vector<Fan>& fans() const { return fans_; }
    bool hasUnlockKey() const { return hasUnlockKey_; }
    bool mayHoldFans() const { return mayHoldFans_; }
    // Refers to the live member, so a later read can change it; copy it to keep the text.
    const std::optional<std::string>& lastReadError() const { return lastReadError_; }
    const Timing& timing() const { return timing_; }
    void setTiming(Timing timing) { timing_ = timing; }
    bool retainsUnlock() const { return retainsUnlock_; }
    // While on, verify() and the give-back methods leave the unlock key alone; a direct
    // clearUnlock() still clears it.
    void setRetainsUnlock(bool on) { retainsUnlock_ = on; }
    State state(int fan) const;
    int blindReleases() const { return blindReleases_; }
    std::optional<double> unlockWrittenAt() const { return unlockWrittenAt_; }
    std::optional<std::uint8_t> modeReadback(int fan) const;
    std::optional<double> targetReadback(int fan) const;
    std::optional<std::string> lastError(int fan) const;
    bool targetConfirmed(int fan) const;

private:
    void take(int fan, double now);
    void writeTarget(int fan, double rpm, double now);
    std::optional<double> checkTarget(int fan, double requested, double now);
    void clearTargetBookkeeping(int fan);
    const Fan* fanPtr(int index) const;
    std::optional<std::uint8_t> readModeInto(const Fan& fan);
    void writeByte(SMCKey key, std::uint8_t byte);

    // Held by reference, so it must outlive this object.
    SMCAccess& smc_;
    std::vector<Fan> fans_;
    bool hasUnlockKey_ = false;
    Timing timing_;
    // Permits blind give-back writes. Turned on by a take, resume, adoption or assumeHeldFans(),
    // and off only by a clean giveBack() that covered the unlock.
    bool mayHoldFans_ = false;
    std::optional<std::string> lastReadError_;
    bool retainsUnlock_ = false;
    std::map<int, State> states_;
    // Empty when no unlock by this object is pending or in force, which also keeps verify() from
    // clearing the key.
    std::optional<double> unlockWrittenAt_;
    std::map<int, std::string> lastErrors_;
    // Kept apart from lastErrors_ so that a confirmed target can clear its own error without
    // hiding why an earlier hold ended.
    std::map<int, std::string> targetErrors_;
    std::map<int, double> targetWrittenAt_;
    std::map<int, int> targetMisses_;
    // Tells a target that never settled from one that was changed later; only the latter ends the
    // hold.
    std::map<int, bool> targetConfirmed_;
    // The last speed sent, or for an adopted fan the target found in the SMC before clamping.
    std::map<int, double> writtenTargets_;
    std::map<int, double> targetReadbacks_;
    std::map<int, std::uint8_t> modeReadbacks_;
    std::map<int, int> unreadableCounts_;
    int blindReleases_ = 0;
};

}  // namespace kelvory
