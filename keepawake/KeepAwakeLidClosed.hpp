#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fan-helper/records/SleepDisableRecords.hpp"
#include "keepawake/KeepAwakeValues.hpp"
#include "platform/appkit/ProcessActivity.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class XPCConnection;

// The connection to the root fan helper, shared between the main queue and the connections'
// own queues. Connections are always invalidated outside the lock, whose handlers take it.
class KeepAwakeHelperConnection : public std::enable_shared_from_this<KeepAwakeHelperConnection> {
public:
    using MakeConnection = std::function<std::shared_ptr<XPCConnection>()>;
    using ReplyHandler = std::function<void(std::optional<SleepDisableReply>)>;
    static constexpr const char* method = "setSleepDisabled:withReply:";

    explicit KeepAwakeHelperConnection(MakeConnection make) : make_(std::move(make)) {}

    // Sends one request; the handler runs once, on the connection's queue, with the reply or none.
    void send(bool on, const std::string& appInstance, ReplyHandler handler);
    // Sends and waits on the calling thread for at most `limit` seconds.
    std::optional<SleepDisableReply> requestAndWait(bool on, const std::string& appInstance, TimeInterval limit);
    void drop();
    void invalidateReplaced();
    void close();

private:
    std::shared_ptr<XPCConnection> connect();
    void connectionEnded(const std::shared_ptr<XPCConnection>& connection);

    MakeConnection make_;
    std::mutex lock_;
    std::shared_ptr<XPCConnection> connection_;
    std::vector<std::shared_ptr<XPCConnection>> replaced_;
};

// Keeps the Mac awake with the lid closed through the fan helper: a heartbeat every 3 s asks
// the helper to hold "SleepDisabled" on while a session wants it. Main queue only.
class KeepAwakeLidClosed : public std::enable_shared_from_this<KeepAwakeLidClosed> {
public:
    static constexpr TimeInterval heartbeatInterval = 3.0;
    static constexpr TimeInterval stopWait = 2.0;
    static constexpr const char* activityReason =
        "Keep Awake keeps the Mac awake with the lid closed (heartbeat to the helper)";
    static constexpr const char* notAnswering =
        "The helper isn't answering. If Kelvory was just updated, open Fans to update the helper.";

    struct Environment {
        DispatchQueuePtr mainQueue;
        // The helper daemon's registration: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
        std::function<std::int64_t()> daemonStatus;
        KeepAwakeHelperConnection::MakeConnection makeConnection;
        // The power-settings copy's "SleepDisabled"; none when it can't be read.
        std::function<std::optional<bool>()> systemSleepDisabled;
        // Keeps the heartbeat's timer from being throttled while the lid is closed; none runs without.
        std::shared_ptr<ProcessActivities> activities;
    };

    explicit KeepAwakeLidClosed(Environment environment);

    std::function<void()> onChange;
    const KeepAwake::LidClosedState& state() const { return state_; }

    void setWanted(bool wanted, bool optionOn);
    void stop();
    std::optional<bool> systemSleepDisabled() const;

private:
    void ask();
    void release();
    void handleReply(std::uint64_t generation, std::optional<SleepDisableReply> reply);
    void handleReleaseReply(std::optional<SleepDisableReply> reply);
    void setState(KeepAwake::LidClosedState state);
    static KeepAwake::LidClosedState stateForReply(const SleepDisableReply& reply);
    void scheduleHeartbeat();
    void stopHeartbeat();
    const std::string& appInstance();

    Environment environment_;
    std::shared_ptr<KeepAwakeHelperConnection> connection_;
    KeepAwake::LidClosedState state_;
    bool wanted_ = false;
    bool askedOn_ = false;
    bool timerRunning_ = false;
    std::optional<ProcessActivities::Token> activity_;
    std::uint64_t timerGeneration_ = 0;
    std::uint64_t generation_ = 0;
    bool awaitingReply_ = false;
    bool overridden_ = false;
    bool retriedAtOnce_ = false;
};

}  // namespace kelvory
