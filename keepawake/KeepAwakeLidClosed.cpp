/*
 * Asks a helper over XPC to hold system sleep disabled while a session wants it, and turns its
 * answers into a state announced through onChange. setWanted(true) starts a timer chain whose
 * ticks call ask(); the reply hops to the main queue and reaches handleReply(). The connection
 * object keeps the current connection plus the one it last replaced, under a lock because
 * connection handlers use it from other queues. generation_ marks out-of-date replies and
 * timerGeneration_ out-of-date ticks. Ending a session sends a matching off request, without
 * waiting in release() and blocking in stop().
 */
#include "keepawake/KeepAwakeLidClosed.hpp"

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/foundation/UUIDText.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/xpc/XPCConnection.hpp"

namespace kelvory {

namespace {

const Logger& keepAwakeLog() {
    static const Logger log("com.pomerind.kelvory", "keepawake");
    return log;
}

// An empty reply, a first value that isn't data and bytes that don't decode come out as none, so
// callers treat them like no answer.
std::optional<SleepDisableReply> replyFrom(const XPCConnection::Values& values) {
    if (values.empty()) return std::nullopt;
    const auto* data = std::get_if<XPCData>(&values.front());
    if (!data) return std::nullopt;
    return SleepDisableReply::decode(data->bytes);
}

XPCConnection::Values requestValues(bool on, const std::string& appInstance) {
    return {XPCData{SleepDisableRequest::encode(FanHelperIdentity::protocolVersion, on, appInstance)}};
}

}  // namespace

// Call with lock_ held. A missing factory or one that returns null stores nothing, so the next
// request tries again.
std::shared_ptr<XPCConnection> KeepAwakeHelperConnection::connect() {
    if (connection_) return connection_;
    auto connection = make_ ? make_() : nullptr;
    if (!connection) return nullptr;
    // Both captures are weak: a strong reference to the connection inside its own handlers would
    // form a cycle and keep it alive.
    std::weak_ptr<KeepAwakeHelperConnection> owner = weak_from_this();
    std::weak_ptr<XPCConnection> weakConnection = connection;
    auto ended = [owner, weakConnection] {
        auto self = owner.lock();
        auto ending = weakConnection.lock();
        if (self && ending) self->connectionEnded(ending);
    };
    // The handlers go in before resume(), so that an end right after the start is still noticed.
    connection->setInvalidationHandler(ended);
    connection->setInterruptionHandler(ended);
    connection->resume();
    connection_ = connection;
    return connection;
}

void KeepAwakeHelperConnection::connectionEnded(const std::shared_ptr<XPCConnection>& connection) {
    std::lock_guard guard(lock_);
    // Compared by identity, because an older connection may end after a newer one has taken its
    // place, and that must not discard the newer one.
    if (connection_ == connection) connection_.reset();
    std::erase(replaced_, connection);
}

void KeepAwakeHelperConnection::send(bool on, const std::string& appInstance, ReplyHandler handler) {
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard guard(lock_);
        connection = connect();
    }
    if (!connection) {
        // Without a connection the handler runs right here, on the calling thread, before send()
        // returns.
        handler(std::nullopt);
        return;
    }
    // Exactly one of the two runs; the handler is shared between them.
    auto shared = std::make_shared<ReplyHandler>(std::move(handler));
    connection->call(
        method, requestValues(on, appInstance), [shared](XPCConnection::Values values) { (*shared)(replyFrom(values)); },
        [shared](const std::string&) { (*shared)(std::nullopt); });
}

std::optional<SleepDisableReply> KeepAwakeHelperConnection::requestAndWait(bool on, const std::string& appInstance,
                                                                            TimeInterval limit) {
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard guard(lock_);
        connection = connect();
    }
    if (!connection) return std::nullopt;
    auto values = connection->callSync(method, requestValues(on, appInstance), limit);
    if (!values) return std::nullopt;
    return replyFrom(*values);
}

void KeepAwakeHelperConnection::drop() {
    std::vector<std::shared_ptr<XPCConnection>> old;
    {
        std::lock_guard guard(lock_);
        if (!connection_) return;
        // The current connection is set aside still open, and the one set aside before it is
        // closed. If A fails, replaced_ holds A; if its successor B fails too, replaced_ holds B
        // and A is invalidated.
        old = std::exchange(replaced_, {connection_});
        connection_.reset();
    }
    for (auto& connection : old) connection->invalidate();
}

void KeepAwakeHelperConnection::invalidateReplaced() {
    std::vector<std::shared_ptr<XPCConnection>> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(replaced_, {});
    }
    for (auto& connection : old) connection->invalidate();
}

void KeepAwakeHelperConnection::close() {
    std::vector<std::shared_ptr<XPCConnection>> all;
    {
        std::lock_guard guard(lock_);
        all = std::exchange(replaced_, {});
        if (connection_) all.push_back(std::exchange(connection_, nullptr));
    }
    for (auto& connection : all) connection->invalidate();
}

KeepAwakeLidClosed::KeepAwakeLidClosed(Environment environment)
    : environment_(std::move(environment)),
      connection_(std::make_shared<KeepAwakeHelperConnection>(environment_.makeConnection)) {}

const std::string& KeepAwakeLidClosed::appInstance() {
    static const std::string instance = UUID::random().uuidString();
    return instance;
}

std::optional<bool> KeepAwakeLidClosed::systemSleepDisabled() const {
    if (!environment_.systemSleepDisabled) return std::nullopt;
    return environment_.systemSleepDisabled();
}

void KeepAwakeLidClosed::setState(KeepAwake::LidClosedState state) {
    if (state == state_) return;
    // A problem is logged when its message differs from the current one, so heartbeats that fail
    // the same way don't fill the log.
    if (state.kind == KeepAwake::LidClosedState::Kind::problem && state.message != state_.message)
        keepAwakeLog().error("lid closed: %{public}s", state.message);
    state_ = std::move(state);
    if (onChange) onChange();
}

void KeepAwakeLidClosed::scheduleHeartbeat() {
    // Queued ticks aren't cancelled, only outdated. Without the number, a stop and restart within
    // 3 s would leave the old tick valid beside the new one, and two chains would run.
    const auto generation = ++timerGeneration_;
    timerRunning_ = true;
    std::weak_ptr<KeepAwakeLidClosed> weak = weak_from_this();
    environment_.mainQueue->asyncAfter(heartbeatInterval, [weak, generation] {
        auto self = weak.lock();
        if (!self || !self->timerRunning_ || self->timerGeneration_ != generation) return;
        // Re-arms before asking, because ask() can reach onChange and end the session there;
        // arming afterwards would revive a stopped timer.
        self->scheduleHeartbeat();
        self->ask();
    });
}

void KeepAwakeLidClosed::stopHeartbeat() {
    timerRunning_ = false;
    ++timerGeneration_;
    if (activity_ && environment_.activities) environment_.activities->end(*activity_);
    activity_.reset();
}

void KeepAwakeLidClosed::setWanted(bool wanted, bool optionOn) {
    if (wanted) {
        // Repeated calls during a session change nothing, so the heartbeat isn't restarted and an
        // override by the user stays in force.
        if (wanted_) return;
        wanted_ = true;
        ++generation_;
        if (environment_.activities && !activity_)
            activity_ = environment_.activities->begin(
                {ProcessActivities::Option::userInitiatedAllowingIdleSystemSleep}, activityReason);
        scheduleHeartbeat();
        ask();
        return;
    }
    if (wanted_) release();
    // Runs even when nothing was wanted, so that switching the option on or off between sessions
    // still updates the state.
    setState(optionOn ? KeepAwake::LidClosedState::waitingForSession() : KeepAwake::LidClosedState::off());
}

void KeepAwakeLidClosed::ask() {
    if (!wanted_ || overridden_) return;
    // A missing status callback counts as not registered. The heartbeat goes on while the helper
    // is unavailable, so enabling it is picked up at a later tick.
    const auto status = environment_.daemonStatus ? environment_.daemonStatus() : 0;
    if (status == 2) {
        setState(KeepAwake::LidClosedState::needsHelper(true));
        return;
    }
    if (status != 1) {
        setState(KeepAwake::LidClosedState::needsHelper(false));
        return;
    }
    using Kind = KeepAwake::LidClosedState::Kind;
    // A problem is left showing while asking again, and so is a good state; otherwise each
    // heartbeat would flicker through asking.
    if (state_.kind == Kind::needsHelper || state_.kind == Kind::off || state_.kind == Kind::waitingForSession)
        setState(KeepAwake::LidClosedState::asking());
    // The previous request is still open when the next is due. Its generation is retired so a late
    // reply is ignored, and the new request goes out on a fresh connection.
    if (awaitingReply_) {
        awaitingReply_ = false;
        ++generation_;
        connection_->drop();
        setState(KeepAwake::LidClosedState::problem(notAnswering));
    }
    // Set before any answer: even an unanswered request may have taken effect, so release() and
    // stop() must send an off request.
    askedOn_ = true;
    awaitingReply_ = true;
    const auto generation = generation_;
    std::weak_ptr<KeepAwakeLidClosed> weak = weak_from_this();
    auto main = environment_.mainQueue;
    connection_->send(true, appInstance(), [weak, main, generation](std::optional<SleepDisableReply> reply) {
        // Goes through the main queue even when send() answers at once, so handleReply() doesn't
        // run inside ask().
        main->async([weak, generation, reply = std::move(reply)]() mutable {
            if (auto self = weak.lock()) self->handleReply(generation, std::move(reply));
        });
    });
}

KeepAwake::LidClosedState KeepAwakeLidClosed::stateForReply(const SleepDisableReply& reply) {
    // An error outranks the reported state, whatever that state is.
    if (reply.error) return KeepAwake::LidClosedState::problem(*reply.error);
    switch (reply.state) {
        case SleepDisableState::disabledByKelvory: return KeepAwake::LidClosedState::keepingAwake();
        case SleepDisableState::disabledElsewhere: return KeepAwake::LidClosedState::disabledElsewhere();
        case SleepDisableState::turnedOffElsewhere: return KeepAwake::LidClosedState::turnedOffElsewhere();
        // Sleep still being allowed after an on request means the request had no effect, so it
        // falls through to a problem.
        case SleepDisableState::sleepAllowed:
        case SleepDisableState::unknown: break;
    }
    return KeepAwake::LidClosedState::problem("The helper didn't disable sleep.");
}

void KeepAwakeLidClosed::handleReply(std::uint64_t generation, std::optional<SleepDisableReply> reply) {
    if (generation != generation_ || !wanted_) return;
    awaitingReply_ = false;
    if (!reply) {
        connection_->drop();
        setState(KeepAwake::LidClosedState::problem(notAnswering));
        // One immediate retry per run of failures; the flag stays set until a reply arrives, so
        // further failures wait for the next heartbeat.
        if (!retriedAtOnce_) {
            retriedAtOnce_ = true;
            ask();
        }
        return;
    }
    retriedAtOnce_ = false;
    // Only now that a connection has answered is the replaced one closed.
    connection_->invalidateReplaced();
    auto state = stateForReply(*reply);
    if (state.kind == KeepAwake::LidClosedState::Kind::turnedOffElsewhere) {
        // wanted_ stays true, so later setWanted(true) calls return early; the override lasts
        // until release() or stop() clears it.
        overridden_ = true;
        stopHeartbeat();
        keepAwakeLog().notice("lid closed: sleep was turned back on outside Kelvory; not disabling it again this session");
    }
    setState(std::move(state));
}

void KeepAwakeLidClosed::release() {
    wanted_ = false;
    // Replies to on requests still under way no longer match and can't change the state after the
    // release.
    ++generation_;
    awaitingReply_ = retriedAtOnce_ = overridden_ = false;
    stopHeartbeat();
    if (!askedOn_) return;
    askedOn_ = false;
    auto self = shared_from_this();  // kept alive until the release is answered
    auto main = environment_.mainQueue;
    connection_->send(false, appInstance(), [self, main](std::optional<SleepDisableReply> reply) {
        main->async([self, reply = std::move(reply)]() mutable { self->handleReleaseReply(std::move(reply)); });
    });
}

void KeepAwakeLidClosed::handleReleaseReply(std::optional<SleepDisableReply> reply) {
    if (!reply || reply->error) {
        keepAwakeLog().error("lid closed: re-enabling sleep wasn't confirmed (%{public}s); closing the connection",
                             reply ? *reply->error : std::string("no answer"));
        // Closes the replaced connection as well as the current one, leaving none through which
        // this process still holds its request.
        connection_->close();
        return;
    }
    keepAwakeLog().notice("lid closed: sleep re-enabled (%{public}s)", std::string(rawValue(reply->state)));
}

void KeepAwakeLidClosed::stop() {
    if (wanted_) {
        wanted_ = false;
        ++generation_;
        awaitingReply_ = retriedAtOnce_ = overridden_ = false;
        stopHeartbeat();
    }
    if (askedOn_) {
        askedOn_ = false;
        // Blocks the calling thread for up to stopWait seconds, unlike release(), so the off
        // request is answered or given up before the connections close below.
        auto reply = connection_->requestAndWait(false, appInstance(), stopWait);
        keepAwakeLog().notice("lid closed: asked the helper to re-enable sleep on stop -> %{public}s",
                              reply ? std::string(rawValue(reply->state)) + " " + reply->error.value_or("")
                                    : std::string("no answer; the disconnect clears it"));
    }
    connection_->close();
    setState(KeepAwake::LidClosedState::off());
}

}  // namespace kelvory
