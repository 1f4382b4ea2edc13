/*
 * Numbers each accepted XPC connection and turns its calls into engine or sleep service requests.
 * The listener's delegate takes a number, tells the engine about the client, and hangs a session
 * on the connection before resuming it. From then on each call is matched by method name, its
 * arguments are checked for count and kind, and the reply is wrapped so that the handler only
 * supplies JSON bytes. When the connection is interrupted or invalidated, the same number is
 * reported as gone to both services.
 */
#include "fan-helper/daemon/HelperListener.hpp"

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "fan-helper/records/SleepDisableRecords.hpp"

namespace kelvory {

namespace {

// An XPC reply taking one data object.
FanControlEngine::ReplyOperation dataReply(XPCConnection::Reply reply) {
    return [reply = std::move(reply)](std::string bytes) { reply({XPCData{std::move(bytes)}}); };
}

// Null when the argument is missing or holds another kind. Nothing is converted: a speed sent as
// the integer 3000 is not a double, so setFanSpeed is refused. The pointer leads into the values,
// so it's good only as long as they are.
template <class T>
const T* argument(const XPCConnection::Values& values, std::size_t index) {
    return index < values.size() ? std::get_if<T>(&values[index]) : nullptr;
}

}  // namespace

// Every path that returns false does so before the reply is moved on, so a refused call has had no
// answer and the caller can end the connection. Locking the engine first keeps it alive through
// the call, and once it's gone sleep requests are refused too.
bool ClientSession::handle(const std::string& method, XPCConnection::Values arguments, XPCConnection::Reply reply) {
    const auto engine = engine_.lock();
    if (!engine) return false;  // the helper is going away
    const std::size_t count = arguments.size();
    if (method == FanHelperXPC::setFanSpeed) {
        const auto* fan = argument<std::int64_t>(arguments, 0);
        const auto* rpm = argument<double>(arguments, 1);
        if (!fan || !rpm || count != 2) return false;
        engine->setFanSpeed(client_, *fan, *rpm, dataReply(std::move(reply)));
    } else if (method == FanHelperXPC::setFanAutomatic) {
        const auto* fan = argument<std::int64_t>(arguments, 0);
        if (!fan || count != 1) return false;
        engine->setFanAutomatic(client_, *fan, dataReply(std::move(reply)));
    } else if (method == FanHelperXPC::resetAllFans) {
        if (count != 0) return false;
        engine->resetAllFans(client_, dataReply(std::move(reply)));
    } else if (method == FanHelperXPC::heartbeat) {
        const auto* body = argument<XPCData>(arguments, 0);
        if (!body || count != 1) return false;
        engine->heartbeat(client_, body->bytes, dataReply(std::move(reply)));
    } else if (method == FanHelperXPC::restart) {
        if (count != 0) return false;
        engine->retire(FanControlEngine::RestartRequested{client_}, dataReply(std::move(reply)));
    } else if (method == FanHelperXPC::setSleepDisabled) {
        const auto* body = argument<XPCData>(arguments, 0);
        if (!body || count != 1) return false;
        // A null lock alone can't tell a service that has been let go from one that was never
        // given. hasSleep_ separates them: the first refuses the call, the second still answers,
        // with an unknown state and the error text.
        if (auto sleep = sleep_.lock())
            sleep->setSleepDisabled(body->bytes, client_, dataReply(std::move(reply)));
        else if (hasSleep_)
            return false;  // the service is going away with the helper
        else
            reply({XPCData{SleepDisableReply::encode(FanHelperIdentity::protocolVersion, SleepDisableState::unknown,
                                                     false, std::string(noSleepService))}});
    } else if (method == FanHelperXPC::setFanLimit) {
        const auto* body = argument<XPCData>(arguments, 0);
        if (!body || count != 1) return false;
        engine->setFanLimit(client_, body->bytes, dataReply(std::move(reply)));
    } else {
        return false;
    }
    return true;
}

HelperListener::HelperListener(std::shared_ptr<FanControlEngine> engine, std::shared_ptr<ExecutableWatcher> executable)
    : engine_(std::move(engine)), executable_(std::move(executable)), log_(FanHelperIdentity::helperLabel, "xpc") {}

// Reaches only connections accepted afterwards, since each session gets its service when it's
// made. The process therefore sets it before the listener resumes.
void HelperListener::setSleep(std::shared_ptr<HelperSleepService> sleep) {
    std::lock_guard lock(lock_);
    sleep_ = std::move(sleep);
}

bool HelperListener::shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) {
    std::uint64_t client;
    std::shared_ptr<HelperSleepService> sleep;
    {
        // Held just long enough to take a number and copy the pointer, so that no call into the
        // watcher, the engine or the connection runs under the lock. A client turned away below
        // uses up its number too: if client 1 is refused, the next is client 2.
        std::lock_guard lock(lock_);
        client = nextClient_++;
        sleep = sleep_;
    }
    const int pid = connection->processIdentifier();
    if (executable_ && executable_->checkNow("client connected")) {
        log_.notice("client %llu (pid %d) turned away: the helper is retiring (executable replaced)", client, pid);
        return false;
    }
    log_.notice("client %llu connected (pid %d)", client, pid);
    // Comes before resume, so the engine hears of the client before the first call with its
    // number.
    engine_->clientConnected(client);
    // The connection keeps the handler and the handler keeps the session. Capturing the connection
    // strongly as well would make a cycle that never lets go.
    auto session = std::make_shared<ClientSession>(engine_, client, sleep);
    // A call the interface doesn't have ends the connection rather than leaving it unanswered.
    connection->setExportedHandler([session, weak = std::weak_ptr<XPCConnection>(connection)](
                                       const std::string& method, XPCConnection::Values arguments,
                                       XPCConnection::Reply reply) {
        if (session->handle(method, std::move(arguments), std::move(reply))) return;
        if (auto connection = weak.lock()) connection->invalidate();
    });
    // Weakly, as the session: the connection may outlive the engine.
    auto ended = [engine = std::weak_ptr<FanControlEngine>(engine_), client,
                  sleep = std::weak_ptr<HelperSleepService>(sleep)] { connectionEnded(engine, client, sleep); };
    // Interruption counts as an end just like invalidation, so clientGone may come more than once
    // for the same number.
    connection->setInvalidationHandler(ended);
    connection->setInterruptionHandler(ended);
    connection->resume();
    return true;
}

// Static and given only weak pointers, so a late ending needs neither the listener nor a living
// service.
void HelperListener::connectionEnded(const std::weak_ptr<FanControlEngine>& engine, std::uint64_t client,
                                     const std::weak_ptr<HelperSleepService>& sleep) {
    if (auto alive = engine.lock()) alive->clientGone(client);
    if (auto alive = sleep.lock()) alive->clientGone(client);
}

}  // namespace kelvory
