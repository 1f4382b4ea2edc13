#pragma once

#include <memory>
#include <mutex>

#include "simmac/Machine.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory::simmac {

// A Machine served in-process: what unit tests hand to the platform stand-ins instead of
// a socket. Each connect() is one client connection with its own process identity.
class LocalMachine {
public:
    explicit LocalMachine(const Clock& clock);
    ~LocalMachine();

    std::unique_ptr<MachineAccess> connect(const ClientInfo& client);

    // Runs f on the machine under its lock (for test set-up and inspection).
    template <typename F>
    auto with(F&& f) {
        Delivery delivery{*this};  // destroyed last: events go out once the lock is released
        auto lock = lockMachine();
        return f(machine());
    }

    struct State;

private:
    struct Delivery {
        LocalMachine& owner;
        ~Delivery() { owner.deliverEvents(); }
    };
    void deliverEvents();
    std::unique_lock<std::mutex> lockMachine();
    Machine& machine();

    std::shared_ptr<State> state_;
};

}  // namespace kelvory::simmac
