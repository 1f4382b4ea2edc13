#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fan-control/FanEventLog.hpp"
#include "fan-helper/client/SleepDisableKeeper.hpp"
#include "fan-helper/daemon/HelperSleepService.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}

// The helper's side of Keep Awake's lid-closed mode, between XPC and the sleep keeper. One
// serial queue runs every request, connection end, tick and stop; a one-second timer runs
// only while the keeper has work pending. The keeper's lines go to the helper's event log
// and the unified log.
//
// Entry points for the client sessions: setSleepDisabled (each setSleepDisabled:withReply:
// body) and clientGone (each connection's end); both return at once. The helper process
// calls start before its listener resumes and stop at SIGTERM and at retire.
class SleepDisableService : public HelperSleepService, public std::enable_shared_from_this<SleepDisableService> {
public:
    static constexpr const char* queueLabel = "com.pomerind.kelvory.fanhelper.sleep";
    static constexpr const char* versionError = "The helper is from another version of Kelvory.";
    static constexpr TimeInterval tickInterval = 1;
    static constexpr TimeInterval tickLeeway = 0.1;

    struct Parts {
        std::shared_ptr<SleepPowerSetting> setting;
        std::shared_ptr<SleepDisableRecordStore> store;
        std::shared_ptr<FanEventLog> events;
        // "kern.boottime" for the keeper's records and its check at start.
        std::function<std::optional<WallTime>()> bootTime;
    };

    // Reads or writes nothing yet: not the record, the event log, nor the setting.
    static std::shared_ptr<SleepDisableService> make(DispatchEnvironment& dispatch, Parts parts);
    // The helper's: "SleepDisabled" through IOKit's calls, the record in the root-owned state
    // folder, the helper's event log (the engine's file), all for the effective user, and the
    // boot time of the Mac on the other end of `machine`.
    static std::shared_ptr<SleepDisableService> standard(DispatchEnvironment& dispatch,
                                                         std::shared_ptr<simmac::MachineAccess> machine);
    ~SleepDisableService() override;

    // Queues the keeper's start-up work on the record and returns at once.
    void start();
    // Queues one request; reply is called exactly once, on the service's queue, with the
    // encoded SleepDisableReply.
    void setSleepDisabled(std::string body, std::uint64_t client, std::function<void(std::string)> reply) override;
    // Queues a connection's end.
    void clientGone(std::uint64_t client) override;
    // True when nothing stays set. Runs on the queue (a synchronous call onto it from elsewhere).
    bool stop(const std::string& reason) override;

    // The keeper's line sink.
    void recordEvent(const std::string& text);

    const DispatchQueuePtr& queue() const { return queue_; }
    // For tests, on the queue.
    SleepDisableKeeper& keeper() { return *keeper_; }
    bool timerArmed() const { return timer_ != nullptr; }

private:
    SleepDisableService(DispatchEnvironment& dispatch, Parts parts);
    double now() const { return toSeconds(dispatch_.clock().uptime()); }
    void handle(const std::string& body, std::uint64_t client, const std::function<void(std::string)>& reply);
    void updateTimer();
    void timerFired();

    DispatchEnvironment& dispatch_;
    DispatchQueuePtr queue_;
    Logger log_;
    std::shared_ptr<FanEventLog> events_;
    std::unique_ptr<SleepDisableKeeper> keeper_;
    std::shared_ptr<TimerSource> timer_;
};

}  // namespace kelvory
