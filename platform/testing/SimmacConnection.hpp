#pragma once

// A connection to a test's own `simmac serve`, as a process on the simulated Mac opens it.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "simmac/Connection.hpp"

namespace kelvory::testing {

// A connection as soon as the server accepts one, within a generous deadline; none after it.
inline std::shared_ptr<simmac::MachineAccess> connectToSimmac(const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto connection = simmac::Connection::open(socket)) return std::shared_ptr<simmac::MachineAccess>(std::move(*connection));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

}  // namespace kelvory::testing
