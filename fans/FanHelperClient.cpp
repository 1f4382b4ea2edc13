/*
 * Carries each request to the fan helper over one cached connection and turns the result into an
 * optional reply, where none stands for every kind of failure. The asynchronous requests encode a
 * body where they need one and go through send, which takes or makes the connection under mutex_
 * and calls it with the lock released. The synchronous ones go through sendAndWait, which blocks
 * on a semaphore that send's completion signals. They must therefore not run on the connection's
 * own queue, where the awaited reply is delivered. Time budgets are counted on the uptime clock
 * from a start the caller passes in.
 */
#include "fans/FanHelperClient.hpp"

#include <algorithm>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "fan-helper/records/FanHelperXPC.hpp"
#include "fan-helper/records/FanLimitRequest.hpp"
#include "fan-helper/records/HeartbeatRequest.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

namespace {

// A synchronous request's landing place, shared by the waiting thread and the reply.
struct ResultBox {
    // Held by shared_ptr on both sides, because a reply can arrive after the waiter has timed out
    // and returned.
    std::mutex mutex;
    std::optional<HelperReply> reply;
};

}  // namespace

// The constructor is private, so make_shared can't be used. Shared ownership is required:
// connectionLocked relies on weak_from_this.
std::shared_ptr<FanHelperClient> FanHelperClient::make(Environment environment) {
    return std::shared_ptr<FanHelperClient>(new FanHelperClient(std::move(environment)));
}

std::string helperErrorText(const AppServiceError& error) {
    return error.localizedDescription + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

std::expected<void, AppServiceError> FanHelperClient::registerHelper() { return environment_.service->registerService(); }

void FanHelperClient::unregister(std::function<void(std::optional<AppServiceError>)> completion) {
    // Dropped first, so that a later request opens a new connection instead of using one to the
    // daemon being unregistered.
    dropConnection();
    environment_.service->unregisterService(std::move(completion));
}

// Status 3 inside the application means the daemon can still be registered, so it gives
// notRegistered; outside it gives notFound. An unknown status, say 7, counts as notRegistered.
FanHelperClient::Registration FanHelperClient::registration(std::int64_t status, bool insideApp) {
    switch (status) {
        case FanHelperService::enabledStatus: return Registration::enabled;
        case FanHelperService::requiresApprovalStatus: return Registration::requiresApproval;
        case FanHelperService::notFoundStatus: return insideApp ? Registration::notRegistered : Registration::notFound;
        default: return Registration::notRegistered;
    }
}

FanHelperClient::Registration FanHelperClient::registration() const {
    const auto status = environment_.service->status();
    // The bundle is looked at only when the system can't find the daemon.
    return registration(status, status == FanHelperService::notFoundStatus && isInsideApp());
}

// Tells only that a connection is cached, not that the helper answers on it.
bool FanHelperClient::hasConnection() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

void FanHelperClient::dropConnection() {
    std::shared_ptr<HelperConnection> taken;
    {
        std::lock_guard lock(mutex_);
        taken = std::exchange(connection_, nullptr);
    }
    // Invalidated after the lock is released: the ended handler takes mutex_ too, and would
    // deadlock if it ran inside this call.
    if (taken) taken->invalidate();
}

// Without a factory, or when it yields nothing, nothing is cached, so the next request tries
// again.
std::shared_ptr<HelperConnection> FanHelperClient::connectionLocked() {
    if (connection_) return connection_;
    if (!environment_.makeConnection) return nullptr;
    auto connection = environment_.makeConnection();
    if (!connection) return nullptr;
    // A handler of an old connection never clears a newer one.
    std::weak_ptr<FanHelperClient> weakClient = weak_from_this();
    // Weak, since the connection keeps this handler and a strong pointer would make it own itself.
    std::weak_ptr<HelperConnection> weakConnection = connection;
    connection->setEndedHandler([weakClient, weakConnection] {
        auto client = weakClient.lock();
        if (!client) return;
        std::lock_guard lock(client->mutex_);
        if (client->connection_ && client->connection_ == weakConnection.lock()) client->connection_ = nullptr;
    });
    // The handler is in place before the connection starts, so an early end isn't missed.
    connection->resume();
    connection_ = connection;
    return connection;
}

std::optional<HelperReply> FanHelperClient::decodeReply(std::string_view bytes) { return HelperReply::decode(bytes); }

// Without a connection the completion runs at once on the caller's thread; otherwise it runs where
// the connection delivers replies.
void FanHelperClient::send(const char* method, HelperConnection::Values arguments, Completion completion) {
    std::shared_ptr<HelperConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connectionLocked();
    }
    if (!connection) {
        completion(std::nullopt);
        return;
    }
    connection->call(method, std::move(arguments), [completion = std::move(completion)](std::optional<HelperConnection::Values> values) {
        // Only the first value counts, and it must be data; further values are ignored.
        if (!values || values->empty() || !std::holds_alternative<XPCData>(values->front())) {
            completion(std::nullopt);
            return;
        }
        completion(decodeReply(std::get<XPCData>(values->front()).bytes));
    });
}

void FanHelperClient::heartbeat(std::optional<bool> fullWake, Completion completion) {
    auto body = HeartbeatRequest{FanHelperIdentity::protocolVersion, fullWake}.encode();
    if (!body) return completion(std::nullopt);
    send(FanHelperXPC::heartbeat, {XPCData{*body}}, std::move(completion));
}

void FanHelperClient::restart(Completion completion) { send(FanHelperXPC::restart, {}, std::move(completion)); }

void FanHelperClient::setFanLimit(std::optional<double> rpm, Completion completion) {
    auto body = FanLimitRequest{FanHelperIdentity::protocolVersion, rpm}.encode();
    if (!body) return completion(std::nullopt);
    send(FanHelperXPC::setFanLimit, {XPCData{*body}}, std::move(completion));
}

void FanHelperClient::setFanSpeed(int fan, double rpm, Completion completion) {
    send(FanHelperXPC::setFanSpeed, {std::int64_t{fan}, rpm}, std::move(completion));
}

void FanHelperClient::setFanAutomatic(int fan, Completion completion) {
    send(FanHelperXPC::setFanAutomatic, {std::int64_t{fan}}, std::move(completion));
}

void FanHelperClient::resetAllFans(Completion completion) { send(FanHelperXPC::resetAllFans, {}, std::move(completion)); }

double FanHelperClient::uptime() const { return toSeconds(environment_.dispatch->clock().uptime()); }

void FanHelperClient::sleep(double seconds) const {
    if (seconds > 0) environment_.dispatch->blockFor(seconds);
}

// With cap 2 and budget 10, a call 9.5 s after start may wait 0.5 s, and one after 12 s gets 0
// rather than a negative time.
double FanHelperClient::waitFor(double cap, double budget, double start) const {
    return std::min(cap, std::max(0.0, budget - (uptime() - start)));
}

// A timeout doesn't cancel the request; the helper may still carry it out.
std::optional<HelperReply> FanHelperClient::sendAndWait(const char* method, HelperConnection::Values arguments, double wait) {
    auto semaphore = environment_.dispatch->makeSemaphore(0);
    auto box = std::make_shared<ResultBox>();
    send(method, std::move(arguments), [box, semaphore](std::optional<HelperReply> reply) {
        {
            std::lock_guard lock(box->mutex);
            box->reply = std::move(reply);
        }
        // Signalled after the reply is stored, so a woken waiter finds it.
        semaphore->signal();
    });
    // The wait's result isn't needed: an empty box already means no answer in time.
    semaphore->waitFor(wait);
    std::lock_guard lock(box->mutex);
    return box->reply;
}

std::optional<HelperReply> FanHelperClient::heartbeatAndWait(double cap, double budget, double start) {
    auto body = HeartbeatRequest{FanHelperIdentity::protocolVersion, std::nullopt}.encode();
    if (!body) return std::nullopt;
    return sendAndWait(FanHelperXPC::heartbeat, {XPCData{*body}}, waitFor(cap, budget, start));
}

std::optional<HelperReply> FanHelperClient::resetAllFansAndWait(double cap, double budget, double start) {
    return sendAndWait(FanHelperXPC::resetAllFans, {}, waitFor(cap, budget, start));
}

std::optional<HelperReply> FanHelperClient::restartAndWait(double seconds) {
    auto reply = sendAndWait(FanHelperXPC::restart, {}, seconds);
    // Dropped even without a reply, so the next request can't go to the exiting process.
    dropConnection();
    return reply;
}

FanHelperClient::Outcome FanHelperClient::giveEveryFanBackAndConfirm(double timeLeft) {
    const double start = uptime();
    // A cached connection answers quickly; a new one may have to wait for launchd.
    const double firstAnswer = hasConnection() ? 2.0 : 8.0;
    // All steps share one start, so they draw on the same timeLeft. With 10 s and a new
    // connection, a first request that uses its full 8 s leaves 2 s for pauses and heartbeats.
    return HelperReplyReading::handBackOutcome(
        [&] { return resetAllFansAndWait(firstAnswer, timeLeft, start); },
        [&] { return heartbeatAndWait(2.0, timeLeft, start); },
        [&](double pause) { sleep(std::min(pause, std::max(0.0, timeLeft - (uptime() - start)))); }, timeLeft, 0.5,
        [&] { return uptime(); });
}

}  // namespace kelvory
