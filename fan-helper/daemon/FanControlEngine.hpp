#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "fan-control/FanEventLog.hpp"
#include "fan-control/FanHelperCore.hpp"
#include "fan-control/FanHoldRecord.hpp"
#include "fan-control/FanKeeper.hpp"
#include "fan-control/FanWriter.hpp"
#include "fan-helper/daemon/LoggingSMC.hpp"
#include "fan-helper/records/HelperStatus.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"
#include "platform/oslog/Logger.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SensorCatalog.hpp"
#include "smc/SensorHealth.hpp"

namespace kelvory {

// The helper's single owner of the SMC and the fan control core: everything that touches
// them runs on its serial queue. Requests from clients become its handlers; sleep, wake and
// retire come from the process.
class FanControlEngine : public std::enable_shared_from_this<FanControlEngine> {
public:
    struct RestartRequested {
        std::uint64_t client = 0;
    };
    struct ExecutableReplaced {};
    using RetireReason = std::variant<RestartRequested, ExecutableReplaced>;
    // Takes the JSON bytes of a reply; called once per request.
    using ReplyOperation = std::function<void(std::string)>;

    // What the engine is given from outside: how to open the SMC, the Mac it runs on, and
    // where its files go.
    struct Setup {
        std::function<std::expected<std::shared_ptr<SMCConnection>, SMCError>()> openSMC;
        HostFacts host;
        std::string executablePath;
        uid_t owner = 0;
        std::string eventLogFolder;    // empty: the system Logs folder
        std::string holdRecordFolder;  // empty: the system Application Support folder
    };

    static std::shared_ptr<FanControlEngine> make(DispatchEnvironment& dispatch, Setup setup);

    // Installed by the process before start.
    std::function<void(RetireReason)> onRetire;
    std::function<std::string()> executableState;

    void start();
    void clientConnected(std::uint64_t client);
    void clientGone(std::uint64_t client);
    void retire(RetireReason reason, ReplyOperation reply);
    void systemWillSleep();  // waits
    void systemPoweredOn();
    void displayPoweredOn();
    void noteDisplayWatch(bool watched);
    void stop();  // waits

    // Request handlers; each is queued on the engine queue and answers once.
    void setFanSpeed(std::uint64_t client, std::int64_t fan, double rpm, ReplyOperation reply);
    void setFanAutomatic(std::uint64_t client, std::int64_t fan, ReplyOperation reply);
    void resetAllFans(std::uint64_t client, ReplyOperation reply);
    void heartbeat(std::uint64_t client, std::string body, ReplyOperation reply);
    void setFanLimit(std::uint64_t client, std::string body, ReplyOperation reply);

    static std::string rpmLogText(double rpm);
    static std::string limitText(std::optional<double> rpm);
    static std::optional<std::string> readBuild(const std::string& executablePath);

    const DispatchQueuePtr& queue() const { return queue_; }
    const std::string& instance() const { return instance_; }

    // Engine queue only; for the process and tests.
    HelperStatus status(std::optional<std::uint64_t> client);
    const std::optional<std::string>& startState() const { return startState_; }
    bool hasCore() const { return core_ != nullptr; }
    bool timerRunning() const { return timer_ != nullptr; }
    FanHelperCore* core() { return core_.get(); }

    // The readings behind the core's hooks (engine queue).
    std::optional<double> readActualRPM(int fan);
    std::optional<double> readControllerWish();
    std::string temperaturesText();
    std::optional<double> hottestDieCelsius();
    void limitRestarted();
    void resetLimitHealth();

private:
    FanControlEngine(DispatchEnvironment& dispatch, Setup setup);

    double now() const;
    void startOnQueue();
    void logEvent(const std::string& line);
    void noteRecordError();
    void updateTimer();
    void tick();
    void scheduleRecheck(double delay, std::int64_t generation);
    void answer(std::uint64_t client, std::optional<HelperError> error, const ReplyOperation& reply, bool updateTimer = true);
    void retireOnQueue(const RetireReason& reason, const ReplyOperation& reply);
    void pauseForRelease(double seconds);
    std::optional<double> readNumber(SMCKey key);
    static SensorHealth freshHealth(const std::vector<std::vector<SMCKey>>& groups);

    DispatchEnvironment& dispatch_;
    Setup setup_;
    DispatchQueuePtr queue_;
    Logger log_;
    Logger smcLog_;
    std::string instance_;
    std::optional<std::string> build_;
    std::shared_ptr<SMCConnection> connection_;
    std::shared_ptr<LoggingSMC> smc_;
    std::unique_ptr<FanWriter> writer_;
    std::unique_ptr<FanKeeper> keeper_;
    std::unique_ptr<FanHelperCore> core_;
    std::optional<SensorCatalog> catalog_;
    SensorHealth limitHealth_;
    FanEventLog events_;
    std::shared_ptr<FileFanHoldRecordStore> holdRecord_;
    std::optional<std::string> lastRecordError_;
    std::optional<std::string> lastEventLogError_;
    std::optional<std::string> startState_;
    std::shared_ptr<TimerSource> timer_;
};

}  // namespace kelvory
