/*
 * Declares the ledger of held fans, keyed by fan number across several maps that share one class:
 * speeds, pending retakes, parked fans and losses. Callers hold fans or give them back, tick
 * returns events for what happened to fans meanwhile, and willSleep and wake bracket a sleep. A
 * give-back can be done in two steps, with the plan from planGiveBack handed to applyGiveBack.
 * Methods with a now parameter take their time from the caller, while wall times have a separate
 * clock passed to the constructor.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fan-control/FanHoldRecord.hpp"
#include "fan-control/FanWriter.hpp"
#include "fan-helper/records/HelperError.hpp"
#include "fan-helper/records/HelperFanStatus.hpp"
#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// Holds fan speeds for the helper: records first, then asks the writer; plans give-backs,
// hands fans to macOS over sleep, adopts an earlier helper's fans, and retakes lost fans with
// backoff (or leaves them to another program that wrote them). Engine queue only.
class FanKeeper {
public:
    using ReleaseState = FanWriter::ReleaseState;

    // State of one fan's retake, numbered from attempt 1. due is a plain double like the now given
    // to tick, while since is a WallTime, so the two must not be mixed.
    struct Retake {
        FanLossCause cause = FanLossCause::reclaimedBySystem;
        WallTime since{};
        std::int64_t attempt = 1;
        double due = 0;
        bool running = false;
        bool operator==(const Retake&) const = default;
    };

    struct GiveBackPlan {
        std::set<int> release, foreign, unknown;
        bool operator==(const GiveBackPlan&) const = default;
    };

    struct Event {
        enum class Kind { lost, retaking, retakeFailed, retaken, parkedForOtherApp };
        Kind kind = Kind::lost;
        int fan = 0;
        FanLossCause cause = FanLossCause::reclaimedBySystem;  // lost, retakeFailed
        double retryIn = 0;                                    // lost, retakeFailed
        std::int64_t recentLosses = 0;                         // lost
        std::int64_t attempt = 0;                              // retaking, retakeFailed, retaken (attempts)
        bool operator==(const Event&) const = default;
    };

    // Only four entries, while attempt is a 64-bit count starting at 1, so an index derived from
    // it has to be kept within 0 to 3.
    static constexpr double retakeDelays[4] = {2, 5, 15, 60};
    static double retakeDelay(std::int64_t attempt);
    static constexpr double stableAfter = 300;
    static constexpr double lossWindow = 600;

    FanKeeper(FanWriter& writer, std::shared_ptr<FanHoldRecordStore> recordStore, std::function<WallTime()> clock);

    std::expected<double, HelperError> hold(int fan, double rpm, double now);
    std::expected<ReleaseState, HelperError> giveBack(int fan);
    ReleaseState giveBackAll();
    ReleaseState recheckGiveBack(const std::set<int>& fans);
    GiveBackPlan planGiveBack(const std::optional<std::set<int>>& fans = std::nullopt);
    ReleaseState applyGiveBack(const GiveBackPlan& plan);
    std::set<int> fansInPlay() const;
    bool isFree(int fan) const;
    bool isOwnTarget(int fan, std::optional<double> rpm, bool parked) const;
    void forget(int fan);
    std::optional<ReleaseState> willSleep();
    std::map<int, double> wake(double now);
    FanWriter::Adoption adoptRecord(double now);
    void loadRecord();
    void writeRecord(const FanHoldRecord& record);

    // Retakes and parking.
    std::vector<Event> tick(double now);
    bool needsTick() const;
    std::vector<HelperFanStatus> fanStatuses();
    HelperFanStatus overlayRetake(HelperFanStatus status) const;

    std::optional<double> speed(int fan) const;
    std::set<int> heldFans() const;
    // Looks at speeds_ alone: a fan that is only in retakes_ or parked_ does not count as held
    // here.
    bool holdsAny() const { return !speeds_.empty(); }
    std::optional<double> recordedLimit() const { return record_.limit; }
    // Refers to the live map, so copy it before looping if the loop body calls something that may
    // add or drop a fan.
    const std::map<int, double>& speeds() const { return speeds_; }
    const FanHoldRecord& record() const { return record_; }
    const std::optional<std::string>& recordError() const { return recordError_; }
    bool isAsleep() const { return isAsleep_; }
    const std::map<int, Retake>& retakes() const { return retakes_; }
    const std::map<int, WallTime>& parked() const { return parked_; }
    FanWriter& writer() { return writer_; }

private:
    void park(int fan, std::vector<Event>& events);
    // Asks the writer for its state instead of looking in speeds_, so the answer can differ from
    // heldFans and holdsAny.
    bool writerHolds(int fan) const { return writer_.state(fan).isHeld(); }

    // Borrowed, not owned: the writer must outlive this object, unlike the record store, whose
    // ownership is shared.
    FanWriter& writer_;
    std::function<WallTime()> clock_;
    std::map<int, double> speeds_;
    std::map<int, Retake> retakes_;
    std::map<int, WallTime> parked_;
    std::map<int, std::int64_t> escalation_;
    std::map<int, double> heldSince_;
    std::map<int, std::vector<double>> losses_;
    std::map<int, double> recordWrittenAt_;
    bool isAsleep_ = false;
    std::shared_ptr<FanHoldRecordStore> recordStore_;
    FanHoldRecord record_;
    std::optional<std::string> recordError_;
};

}  // namespace kelvory
