/*
 * Runs a Machine inside the calling process and gives each client a connection to it. Requests
 * reach the machine under one mutex, and the events they cause are queued by the two sinks rather
 * than sent at once. Once the lock is released, the thread that made the call takes the queue and
 * runs the matching handlers. Clients share the state with the LocalMachine that made them, so
 * they can outlive it.
 */
#include "simmac/LocalMachine.hpp"

#include <fcntl.h>

#include <list>

#include <nlohmann/json.hpp>

#include "simmac/BinaryRequests.hpp"
#include "simmac/DescriptorPassing.hpp"

namespace kelvory::simmac {

using nlohmann::json;

// Taken one after the other, the two mutexes are not nested anywhere here; keeping it so rules out
// a deadlock between them.
struct LocalMachine::State {
    explicit State(const Clock& clock) : machine(clock) {}

    struct Subscriber {
        int id;
        int connection;
        std::string pattern;
        MachineAccess::EventHandler handler;
    };

    std::mutex mutex;  // the machine
    Machine machine;
    // Events not yet delivered (under mutex), with the one connection they are for (0: all).
    std::vector<std::pair<int, json>> pending;

    std::mutex subscribersMutex;
    std::list<Subscriber> subscribers;
    int nextSubscriber = 1;

    // Hands out events on the calling thread, with no lock held, so handlers may make requests.
    void deliver() {
        std::vector<std::pair<int, json>> events;
        {
            std::lock_guard lock(mutex);
            // The swap hands each event to a single deliver() call even when several threads
            // deliver. A request made by a handler delivers its own events before the rest of this
            // batch goes on.
            events.swap(pending);
        }
        for (const auto& [connection, event] : events) {
            // Handlers are copied out first because one may subscribe or unsubscribe, which takes
            // this mutex and changes the list.
            std::vector<MachineAccess::EventHandler> handlers;
            {
                std::lock_guard lock(subscribersMutex);
                for (const auto& s : subscribers)
                    if ((connection == 0 || s.connection == connection) && MachineAccess::matches(s.pattern, event.value("event", "")))
                        handlers.push_back(s.handler);
            }
            for (const auto& handler : handlers) handler(event);
        }
    }
};

namespace {

class LocalAccess final : public MachineAccess, public DescriptorPassing, public BinaryRequests {
public:
    LocalAccess(std::shared_ptr<LocalMachine::State> state, const ClientInfo& client) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        connection_ = state_->machine.connect(client);
    }

    // The subscriptions go first, so the events of the disconnect, such as the end of the process,
    // reach the other clients and not this one.
    ~LocalAccess() override {
        {
            std::lock_guard lock(state_->subscribersMutex);
            for (int id : mine_) std::erase_if(state_->subscribers, [&](const auto& s) { return s.id == id; });
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->machine.disconnect(connection_);
        }
        state_->deliver();
    }

    std::expected<json, SimmacError> request(const json& request, TimeInterval) override {
        return handle(request, -1);
    }

    std::expected<json, SimmacError> requestPassing(const json& request, int descriptor, TimeInterval) override {
        // As the socket does: the machine gets a copy of its own.
        const int copy = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
        // A negative descriptor and a failed duplication both arrive here as -1. On success the
        // caller still owns its descriptor and the machine gets the copy.
        if (copy < 0) return std::unexpected(SimmacError{SimmacError::Kind::refused, "no descriptor to pass"});
        return handle(request, copy);
    }

    // A descriptor of -1 means none was passed. Events emitted before a RequestError are still
    // delivered, since the error becomes a reply before deliver() runs.
    std::expected<json, SimmacError> handle(const json& request, int descriptor) {
        std::expected<json, SimmacError> reply;
        {
            std::lock_guard lock(state_->mutex);
            try {
                reply = state_->machine.handle(connection_, request, descriptor);
            } catch (const RequestError& e) {
                reply = std::unexpected(SimmacError{SimmacError::Kind::refused, e.what(), e.code()});
            }
        }
        state_->deliver();
        return reply;
    }

    std::expected<std::vector<std::uint8_t>, SimmacError> requestBinary(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                                        TimeInterval) override {
        std::expected<std::vector<std::uint8_t>, SimmacError> reply;
        {
            std::lock_guard lock(state_->mutex);
            try {
                auto answer = state_->machine.handleBinary(connection_, kind, payload);
                // An empty answer means that the kind is unknown, which is a protocol error; a
                // RequestError from a known kind is a refusal.
                if (answer) reply = std::move(*answer);
                else reply = std::unexpected(SimmacError{SimmacError::Kind::protocol, "no binary request of kind " + std::to_string(kind)});
            } catch (const RequestError& e) {
                reply = std::unexpected(SimmacError{SimmacError::Kind::refused, e.what(), e.code()});
            }
        }
        state_->deliver();
        return reply;
    }

    Subscription subscribe(const std::string& pattern, EventHandler handler) override {
        std::lock_guard lock(state_->subscribersMutex);
        const int id = state_->nextSubscriber++;
        state_->subscribers.push_back({id, connection_, pattern, std::move(handler)});
        mine_.push_back(id);
        // The weak pointer lets a Subscription outlast the state without keeping it alive. Ids
        // count upward, so erasing one that the destructor has already removed finds nothing.
        std::weak_ptr<LocalMachine::State> weak = state_;
        return Subscription([weak, id] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->subscribersMutex);
                std::erase_if(state->subscribers, [&](const auto& s) { return s.id == id; });
            }
        });
    }

private:
    std::shared_ptr<LocalMachine::State> state_;
    int connection_ = 0;
    std::vector<int> mine_;
};

}  // namespace

// The sinks hold a plain pointer because a shared one would make the state own itself through its
// machine. They append to pending without locking, so the machine must be called with the mutex
// held.
LocalMachine::LocalMachine(const Clock& clock) : state_(std::make_shared<State>(clock)) {
    auto* state = state_.get();
    state_->machine.setEventSink([state](const json& event) { state->pending.emplace_back(0, event); });
    state_->machine.setConnectionSink([state](int connection, const json& event) { state->pending.emplace_back(connection, event); });
}

LocalMachine::~LocalMachine() = default;

std::unique_ptr<MachineAccess> LocalMachine::connect(const ClientInfo& client) {
    return std::make_unique<LocalAccess>(state_, client);
}

void LocalMachine::deliverEvents() { state_->deliver(); }

// The lock moves to the caller; with() declares its Delivery before it, so the mutex is free again
// when the events go out.
std::unique_lock<std::mutex> LocalMachine::lockMachine() { return std::unique_lock(state_->mutex); }

Machine& LocalMachine::machine() { return state_->machine; }

}  // namespace kelvory::simmac
