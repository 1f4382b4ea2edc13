#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvory {

// What the listener and the process ask of the sleep-disable service: its requests, its
// clients going away, and its stop. The service itself is built on this seam.
class HelperSleepService {
public:
    virtual ~HelperSleepService() = default;
    // Answers once with the JSON bytes of the reply.
    virtual void setSleepDisabled(std::string body, std::uint64_t client, std::function<void(std::string)> reply) = 0;
    virtual void clientGone(std::uint64_t client) = 0;
    // Synchronously on its queue; true when nothing stays set.
    virtual bool stop(const std::string& reason) = 0;
};

}  // namespace kelvory
