/*
 * Holds the decisions that sit above one FanKeeper: which client owns the fans, whether a speed
 * limit applies, and what happens around sleep, wake and an unconfirmed release. Client requests
 * and timed steps arrive as method calls, most of the latter with the time passed in, and share
 * the private fields at the end of the class. Readings, logging and timers come in through
 * replaceable function members, so these must be installed before their results mean anything. A
 * limit can exist as a running controller here or as a value in the keeper's record, and limitIsOn
 * accepts either.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "fan-control/FanKeeper.hpp"
#include "fan-control/FanLimitController.hpp"
#include "fan-control/FanLogCoalescer.hpp"
#include "fan-control/FanWakeGate.hpp"
#include "fan-control/FanWishEstimator.hpp"
#include "fan-control/HeartbeatWatchdog.hpp"
#include "fan-control/ReleaseRecheck.hpp"
#include "fan-helper/records/HelperError.hpp"
#include "fan-helper/records/HelperStatus.hpp"
#include "fan-helper/records/ResetEvent.hpp"

namespace kelvory {

// The helper's fan logic below its XPC layer: who owns the fans, heartbeats, set speed, wake.
// It decides; the keeper and the writer act. Times are uptime seconds the engine passes in.
// Engine queue only.
class FanHelperCore {
public:
    static constexpr double speedLogTolerance = 250;
    static constexpr double holdingLineInterval = 60;
    static constexpr int releaseWaitRounds = 3;
    static constexpr double macOSTakesMargin = 1500;

    // Keeps a reference, not a copy, so the keeper must outlive this object.
    explicit FanHelperCore(FanKeeper& keeper);

    // Installed by the engine after creation.
    std::function<void(const std::string&)> record = [](const std::string&) {};
    // The do-nothing default can be called before the engine installs its own. Assigning an empty
    // std::function instead would make the next call throw. With the default in place no timer is
    // set, so no recheck comes back from it.
    std::function<void(double, std::int64_t)> scheduleRecheck = [](double, std::int64_t) {};
    // None means there is no reading, which differs from a fan that reads 0 rpm.
    std::function<std::optional<double>(int)> actualRPM = [](int) { return std::nullopt; };
    std::function<std::string()> temperatures = [] { return std::string("temperatures unknown"); };
    std::function<std::optional<double>()> hottestCelsius = [] { return std::nullopt; };
    std::function<std::optional<double>()> controllerWish = [] { return std::nullopt; };
    FanWishEstimator wishEstimator;
    // Gives wall time, which can jump when the system clock is set. Intervals belong to the uptime
    // seconds in `now`; the two can't be compared or subtracted.
    std::function<WallTime()> clock = [] { return std::chrono::system_clock::now(); };
    std::function<void()> limitRestarted = [] {};

    void clientConnected(std::uint64_t client);
    void clientDisconnected(std::uint64_t client);
    // `fullWake` has three cases: true, false and none. Testing the optional itself tells only
    // whether a value is there, so a present false would pass such a test.
    void heartbeat(std::uint64_t client, std::optional<bool> fullWake, double now);
    std::optional<HelperError> setSpeed(int fan, double rpm, double now, std::uint64_t client);
    void clearLimit();
    // Giving back, retire and stop.
    std::optional<HelperError> giveBack(int fan, std::uint64_t client, double now);
    struct GiveBackResult {
        std::optional<FanWriter::ReleaseState> state;  // none when refused
        std::optional<HelperError> error;
    };
    GiveBackResult giveEveryFanBack(std::uint64_t client, bool stop, double now);
    // `limit`: the limit the line names when no controller runs yet (one is being put in place).
    void giveBackForLimit(const std::string& reason, std::optional<double> limit = std::nullopt);
    std::string macOSTakesText(const std::set<int>& fans) const;
    void startRecheck(std::int64_t attempt, const std::set<int>& fans);
    void recheckRelease(std::int64_t generation);
    FanWriter::ReleaseState checkReleaseNow();
    bool markRetired();
    void awaitRelease(const std::function<void(double)>& pause);
    std::string retireSummary(const std::string& reason, const std::optional<std::string>& build) const;
    void stop(double now);

    // "clean", "taken" or unreadable("<reason>").
    static std::string stateText(const FanWriter::ReleaseState& state);
    static std::optional<HelperError> errorOf(const FanWriter::ReleaseState& state);

    // Sleep, wake and the periodic step.
    void willSleep(double now);
    void tick(double now);
    bool isActive() const;
    // The speed limit.
    std::optional<HelperError> setLimit(std::optional<double> rpm, std::uint64_t client, double now);
    void resumeLimitFromRecord(double now);
    void limitStep(double now);
    void applyLimitAction(const std::map<int, double>& targets, const std::string& message, bool move, double now);
    std::optional<double> checkedLimit(double rpm) const;
    FanLimitSample limitSample(double now);
    void measureWish(const std::map<int, double>& targets, double now);
    // Returns a reference to the live field, so a caller that needs the old value after a further
    // call must copy it.
    const std::optional<WallTime>& limitHoldingSince() const { return limitHoldingSince_; }
    static std::string eventText(const FanKeeper::Event& event);
    std::string holdingLine();
    std::string fanLine(const HelperFanStatus& status) const;
    static std::string retakeText(const HelperFanStatus& status);
    static std::string limitLine(const FanLimitController& limit);

    // The status carried in every reply.
    struct StatusContext {
        std::optional<std::uint64_t> caller;
        std::string instance;
        std::optional<std::string> startState;
        std::optional<std::string> build;
        std::optional<std::string> executable;
        std::optional<std::string> eventLog;
        std::optional<std::string> storeText;
    };
    HelperStatus status(const StatusContext& context, double now);
    std::string ownerText(double now) const;
    static std::optional<std::string> otherAppText(const std::vector<HelperFanStatus>& fans);
    std::optional<HelperLimitStatus> limitStatus() const;
    bool isWaitingForFullWake() const;

    void poweredOn();
    void fullWake(const std::string& source, double now);

    bool ownerIsLive(double now) const;
    // None and an empty map are different results, so check for a value before looking up a fan.
    std::optional<std::map<int, double>> macOSWishes() const;

    static std::string rpmText(double rpm);
    static std::string speedsText(const std::map<int, double>& speeds);

    // Gives write access to the keeper itself. A call made through it changes held speeds without
    // touching owner_, limit_ or the recheck fields here.
    FanKeeper& keeper() { return keeper_; }
    const std::optional<FanLimitController>& limit() const { return limit_; }
    // Replaces the controller alone. Passing none doesn't clear the keeper's recorded limit, so
    // limitIsOn can stay true afterwards, and limitHoldingSince_ also keeps its value.
    void setLimitController(std::optional<FanLimitController> limit) { limit_ = std::move(limit); }
    std::optional<std::uint64_t> owner() const { return owner_; }
    const HeartbeatWatchdog& watchdog() const { return watchdog_; }
    const FanWakeGate& wakeGate() const { return wakeGate_; }
    FanWakeGate& wakeGate() { return wakeGate_; }
    // Refers to the live set; copy it before calling anything that may change the set during a
    // loop.
    const std::set<int>& recheckFans() const { return recheckFans_; }
    std::int64_t recheckGeneration() const { return recheckGeneration_; }
    bool stopping() const { return stopping_; }
    bool retired() const { return retired_; }
    const std::optional<ResetEvent>& lastReset() const { return lastReset_; }
    std::optional<std::int64_t> recheckAttempt() const { return recheckAttempt_; }
    // Sets the flag and nothing else: no fan is given back by this call.
    void setStopping() { stopping_ = true; }

private:
    void clearOwner();
    void cancelRecheck();
    void confirmRecheck();
    // The plan's fans still to confirm; an index the writer doesn't know can never be confirmed.
    std::set<int> recheckSetOf(const FanKeeper::GiveBackPlan& plan) const;
    // True also when a limit is only recorded and no controller has been created for it yet, so it
    // doesn't prove that limit_ can be dereferenced.
    bool limitIsOn() const { return limit_ || keeper_.recordedLimit(); }

    FanKeeper& keeper_;
    std::optional<FanLimitController> limit_;
    std::optional<WallTime> limitHoldingSince_;
    // A single id, so at most one client owns the fans, while connected_ can hold several.
    std::optional<std::uint64_t> owner_;
    HeartbeatWatchdog watchdog_{10};
    bool ownerSilenceLogged_ = false;
    std::set<std::uint64_t> connected_;
    FanWakeGate wakeGate_;
    std::optional<ResetEvent> lastReset_;
    std::int64_t resetSequence_ = 0;
    std::optional<std::int64_t> recheckAttempt_;
    std::set<int> recheckFans_;
    std::int64_t recheckGeneration_ = 0;
    bool stopping_ = false;
    bool retired_ = false;
    std::map<int, double> loggedSpeeds_;
    std::optional<double> lastHoldingLine_;
    FanLogCoalescer coalescer_;
};

}  // namespace kelvory
