#pragma once

#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory::simmac {

// A line to the simulated Mac that can hand over an open file descriptor beside a request (a
// window's pixel surface): the machine gets a descriptor of its own, the caller keeps and
// closes `descriptor`. The socket's and the in-process lines can; find it with dynamic_cast.
class DescriptorPassing {
public:
    virtual ~DescriptorPassing() = default;
    virtual std::expected<nlohmann::json, SimmacError> requestPassing(const nlohmann::json& request, int descriptor,
                                                                      TimeInterval timeout = 5.0) = 0;
};

}  // namespace kelvory::simmac
