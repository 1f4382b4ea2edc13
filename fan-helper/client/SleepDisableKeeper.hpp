#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fan-control/HeartbeatWatchdog.hpp"
#include "fan-helper/client/SleepPowerSetting.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"

namespace kelvory {

// The helper's decisions over "SleepDisabled" for Keep Awake's lid-closed mode: one client
// owns the wish at a time and must repeat it; the record is written before the setting is
// turned on; a clear is confirmed by reading back and retried; a record that can't be removed
// is marked cleared and its removal retried. A setting turned on outside is never touched.
//
// No thread, no timer: the sleep service calls it on its one queue and passes the uptime.
class SleepDisableKeeper {
public:
    static constexpr TimeInterval heartbeatTimeout = 10;
    static constexpr std::array<TimeInterval, 5> removalDelays{1, 2, 5, 15, 60};
    static constexpr std::int64_t recordVersion = 1;
    static constexpr TimeInterval bootTolerance = 1;

    // The delay before removal retry `attempt`, clamped to the table.
    static TimeInterval removalDelay(std::int64_t attempt);

    SleepDisableKeeper(std::shared_ptr<SleepPowerSetting> setting, std::shared_ptr<SleepDisableRecordStore> store);

    // Hooks, replaceable after creation.
    std::function<void(const std::string&)> record = [](const std::string&) {};
    std::function<WallTime()> wallClock = [] { return std::chrono::system_clock::now(); };
    // The Mac's boot time ("kern.boottime"); nothing when it can't be read. The kernel of this
    // build is the simulated Mac's, so whoever holds the connection to it installs the reader.
    std::function<std::optional<WallTime>()> bootTime = [] { return std::optional<WallTime>(); };

    void start();
    SleepDisableReply handle(bool on, const std::string& appInstance, std::uint64_t client, TimeInterval now);
    void clientGone(std::uint64_t client);
    void tick(TimeInterval now);
    // True when nothing stays set.
    bool stop(const std::string& reason);

    SleepDisableState currentState();
    bool hasPendingWork() const { return setByKelvory_ || clearPending_ || removalPending_; }
    bool holdsNothing() const { return !setByKelvory_ && !clearPending_; }
    bool hasLiveOwner(TimeInterval now) const { return owner_ && !watchdog_.expired(now); }
    bool isStopping() const { return stopping_; }

    std::optional<std::uint64_t> owner() const { return owner_; }
    bool setByKelvory() const { return setByKelvory_; }
    bool clearPending() const { return clearPending_; }
    bool removalPending() const { return removalPending_; }
    TimeInterval nextRemovalAt() const { return nextRemovalAt_; }
    const std::optional<std::string>& recordError() const { return recordError_; }

private:
    bool heldByOtherLiveClient(std::uint64_t client, const std::string& appInstance, TimeInterval now) const;
    SleepDisableReply reply(std::uint64_t client, std::optional<std::string> error);
    bool callerOwns(std::uint64_t client) const { return owner_ && *owner_ == client; }
    SleepDisableRecord newRecord(std::optional<bool> cleared) const;
    bool writeRecord(const std::optional<SleepDisableRecord>& record);
    void scheduleRemoval(bool restart);
    bool removeRecord();
    void forgetOwner();
    void clear(const std::string& reason, bool quietWhenPending, bool quietWhenRemoved);
    bool noteFailure(const std::string& kind, const std::string& line);
    void takeOwnership(std::uint64_t client, const std::string& appInstance);
    SleepDisableReply enable(const std::string& appInstance, std::uint64_t client, TimeInterval now);
    SleepDisableReply disable(const std::string& appInstance, std::uint64_t client, TimeInterval now);
    std::string readingText(bool forUnknownRecord);

    std::shared_ptr<SleepPowerSetting> setting_;
    std::shared_ptr<SleepDisableRecordStore> store_;
    std::optional<std::uint64_t> owner_;
    std::optional<std::string> ownerInstance_;
    HeartbeatWatchdog watchdog_{heartbeatTimeout};
    bool setByKelvory_ = false;
    bool clearPending_ = false;
    bool removalPending_ = false;
    std::int64_t removalAttempt_ = 0;
    TimeInterval nextRemovalAt_ = 0;
    std::optional<std::string> recordError_;
    bool stopping_ = false;
    std::optional<std::string> overriddenInstance_;
    bool lastReportedElsewhere_ = false;
    std::optional<std::string> lastFailure_;
    TimeInterval lastNow_ = 0;
};

}  // namespace kelvory
