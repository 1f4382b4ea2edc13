#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fan-helper/daemon/ExecutableWatcher.hpp"
#include "fan-helper/daemon/FanControlEngine.hpp"
#include "fan-helper/daemon/HelperSleepService.hpp"
#include "fan-helper/records/FanHelperXPC.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/xpc/XPCConnection.hpp"

namespace kelvory {

// The exported object of one connection: hands each call, with the connection's client
// number, to the engine or the sleep service. It holds both only weakly: a connection may
// be let go last on its own queue's thread, long after the helper's owner let go of the
// engine, and must not become the one that tears the engine and its queue down there.
class ClientSession {
public:
    ClientSession(const std::shared_ptr<FanControlEngine>& engine, std::uint64_t client,
                  const std::shared_ptr<HelperSleepService>& sleep)
        : engine_(engine), client_(client), sleep_(sleep), hasSleep_(sleep != nullptr) {}

    // One call; the reply is sent exactly once. False for a call the interface doesn't have, or
    // with arguments of the wrong kinds, or once the engine is gone: it is not answered.
    bool handle(const std::string& method, XPCConnection::Values arguments, XPCConnection::Reply reply);

    // A sleep request's error when the session was given no sleep service.
    static constexpr const char* noSleepService = "The helper can't change sleep.";

    std::uint64_t client() const { return client_; }

private:
    std::weak_ptr<FanControlEngine> engine_;
    std::uint64_t client_;
    std::weak_ptr<HelperSleepService> sleep_;
    bool hasSleep_;
};

// The listener's delegate: numbers every connection, turns clients away once the helper's
// executable was replaced, and exports a session on every other.
class HelperListener : public std::enable_shared_from_this<HelperListener> {
public:
    HelperListener(std::shared_ptr<FanControlEngine> engine, std::shared_ptr<ExecutableWatcher> executable);

    void setSleep(std::shared_ptr<HelperSleepService> sleep);
    bool shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection);
    static void connectionEnded(const std::weak_ptr<FanControlEngine>& engine, std::uint64_t client,
                                const std::weak_ptr<HelperSleepService>& sleep);

private:
    std::shared_ptr<FanControlEngine> engine_;
    std::shared_ptr<ExecutableWatcher> executable_;
    Logger log_;
    std::mutex lock_;
    std::shared_ptr<HelperSleepService> sleep_;
    std::uint64_t nextClient_ = 1;
};

}  // namespace kelvory
