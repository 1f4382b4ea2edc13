#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory::simmac {

struct SimmacError {
    enum class Kind {
        notRunning,  // nothing listens at the socket
        closed,      // simmac went away
        timeout,     // no reply in time
        refused,     // simmac answered with an error
        protocol,    // a reply that could not be read
    };
    Kind kind = Kind::refused;
    std::string message;
    int code = 0;  // the system error code simmac reported, when refused
    const std::string& description() const { return message; }
};

// Keeps an event subscription alive; destroying or resetting it unsubscribes.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) { other.cancel_ = nullptr; }
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::move(other.cancel_);
            other.cancel_ = nullptr;
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

// One process's line to the simulated Mac: served over the socket by `simmac serve`
// (Connection) or in-process by a Machine (LocalMachine), so callers cannot tell which.
// Safe to use from several threads at once.
class MachineAccess {
public:
    using EventHandler = std::function<void(const nlohmann::json& event)>;

    virtual ~MachineAccess() = default;

    // Sends {"op":..., ...} and returns the reply's result, or why there is none.
    virtual std::expected<nlohmann::json, SimmacError> request(const nlohmann::json& request,
                                                               TimeInterval timeout = 5.0) = 0;

    // Sends a request whose reply nobody waits for; what it does comes before the answer to any
    // later request. False when it couldn't be sent (or, served in-process, was refused).
    virtual bool post(const nlohmann::json& request);

    // Events whose name equals `pattern`, or starts with it when it ends in ".*", or all for "*".
    // Handlers run on a thread of their own and may make requests.
    virtual Subscription subscribe(const std::string& pattern, EventHandler handler) = 0;

    static bool matches(const std::string& pattern, const std::string& event);
};

}  // namespace kelvory::simmac
