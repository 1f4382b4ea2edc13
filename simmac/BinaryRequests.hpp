#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/dispatch/Clock.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory::simmac {

// A line to the simulated Mac that also carries the few hot requests in their binary form
// (simmac/BinaryFrame.hpp): the answer's payload. Fails with Kind::protocol where the machine
// has no binary form of `kind`, so the caller asks in JSON instead. The socket's and the
// in-process lines can; find it with dynamic_cast.
class BinaryRequests {
public:
    virtual ~BinaryRequests() = default;
    virtual std::expected<std::vector<std::uint8_t>, SimmacError> requestBinary(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                                                TimeInterval timeout = 5.0) = 0;
};

}  // namespace kelvory::simmac
