#pragma once

#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

// What a modal alert or panel shares: the window server shows it, the user (a test, through
// simmac) answers it, and the caller's thread waits in between, as in AppKit's modal loop.
struct ModalSession {
    // Sends `show`, whose reply carries the session's number under `key`, then waits for the
    // `answeredEvent` with that number and returns it. An error when simmac refuses the
    // request or goes away while the session waits.
    static std::expected<nlohmann::json, simmac::SimmacError> run(simmac::MachineAccess& machine, const nlohmann::json& show,
                                                                  const char* key, const char* answeredEvent);
};

}  // namespace kelvory
