#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fan-helper/client/HelperReplyReading.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "platform/servicemanagement/AppService.hpp"
#include "platform/xpc/XPCMessage.hpp"

namespace kelvory {

class DispatchEnvironment;

// The helper's launch daemon as the system registers it.
class FanHelperService {
public:
    // The system's status values.
    static constexpr std::int64_t notRegisteredStatus = 0;
    static constexpr std::int64_t enabledStatus = 1;
    static constexpr std::int64_t requiresApprovalStatus = 2;
    static constexpr std::int64_t notFoundStatus = 3;

    virtual ~FanHelperService() = default;
    virtual std::int64_t status() = 0;
    virtual std::expected<void, AppServiceError> registerService() = 0;
    // The completion may run on any thread.
    virtual void unregisterService(std::function<void(std::optional<AppServiceError>)> completion) = 0;
    virtual void openLoginItems() = 0;
};

// One connection to the helper's service. Replies and the end handler run on the
// connection's own queue, never the main queue.
class HelperConnection {
public:
    using Values = std::vector<XPCValue>;
    virtual ~HelperConnection() = default;
    // Runs when the connection is invalidated or interrupted.
    virtual void setEndedHandler(std::function<void()> handler) = 0;
    virtual void resume() = 0;
    // `reply` gets the reply's values, or none when the call failed; exactly once.
    virtual void call(std::string method, Values arguments, std::function<void(std::optional<Values>)> reply) = 0;
    virtual void invalidate() = 0;
};

// The application's one way to the root fan helper: registration, one cached connection,
// the requests with their JSON bodies, and the facts about the helper's files. Every
// failure reaches the caller as no answer.
class FanHelperClient : public std::enable_shared_from_this<FanHelperClient> {
public:
    enum class Registration { notRegistered, requiresApproval, enabled, notFound };
    using Completion = std::function<void(std::optional<HelperReply>)>;
    using Outcome = HelperReplyReading::HandBackOutcome;

    struct Environment {
        std::shared_ptr<FanHelperService> service;
        std::function<std::shared_ptr<HelperConnection>()> makeConnection;
        DispatchEnvironment* dispatch = nullptr;
        // The helper's plist and executable are inside the application's bundle.
        std::function<bool()> isInsideApp;
        // "CFBundleVersion" of the helper executable inside the bundle.
        std::function<std::optional<std::string>()> appHelperBuild;
        // Whether the helper's hold record holds anything; none when it can't be read.
        std::function<std::optional<bool>()> readHoldRecord;
    };

    static std::shared_ptr<FanHelperClient> make(Environment environment);

    std::expected<void, AppServiceError> registerHelper();
    void unregister(std::function<void(std::optional<AppServiceError>)> completion);
    Registration registration() const;
    static Registration registration(std::int64_t status, bool insideApp);
    FanHelperService& service() const { return *environment_.service; }

    bool hasConnection() const;
    void dropConnection();
    static std::optional<HelperReply> decodeReply(std::string_view bytes);

    // Asynchronous requests; the completion runs on the connection's queue, at most once.
    void heartbeat(std::optional<bool> fullWake, Completion completion);
    void restart(Completion completion);
    void setFanLimit(std::optional<double> rpm, Completion completion);
    void setFanSpeed(int fan, double rpm, Completion completion);
    void setFanAutomatic(int fan, Completion completion);
    void resetAllFans(Completion completion);

    // Synchronous requests: wait at most min(cap, max(0, budget − (uptime − start))).
    std::optional<HelperReply> heartbeatAndWait(double cap, double budget, double start);
    std::optional<HelperReply> resetAllFansAndWait(double cap, double budget, double start);
    // Waits at most `seconds`, then drops the connection: the helper is on its way out.
    std::optional<HelperReply> restartAndWait(double seconds);
    Outcome giveEveryFanBackAndConfirm(double timeLeft);

    bool isInsideApp() const { return environment_.isInsideApp && environment_.isInsideApp(); }
    std::optional<std::string> appHelperBuild() const {
        return environment_.appHelperBuild ? environment_.appHelperBuild() : std::nullopt;
    }
    std::optional<bool> readHoldRecord() const {
        return environment_.readHoldRecord ? environment_.readHoldRecord() : std::nullopt;
    }

    // The defaults of the stop and removal paths: the uptime clock and a blocking sleep.
    double uptime() const;
    void sleep(double seconds) const;

private:
    explicit FanHelperClient(Environment environment) : environment_(std::move(environment)) {}

    // With mutex_ held.
    std::shared_ptr<HelperConnection> connectionLocked();
    void send(const char* method, HelperConnection::Values arguments, Completion completion);
    std::optional<HelperReply> sendAndWait(const char* method, HelperConnection::Values arguments, double wait);
    double waitFor(double cap, double budget, double start) const;

    Environment environment_;
    mutable std::mutex mutex_;
    std::shared_ptr<HelperConnection> connection_;
};

// "<description> (<domain> <code>)": a refused registration as the user sees it.
std::string helperErrorText(const AppServiceError& error);

}  // namespace kelvory
