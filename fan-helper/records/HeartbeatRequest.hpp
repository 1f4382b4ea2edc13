#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// The owner's heartbeat, which also asks for the status.
struct HeartbeatRequest {
    std::int64_t protocolVersion = 0;
    // True: the application saw the Mac wake fully. False or absent: no such notice.
    std::optional<bool> fullWake;

    bool reportsFullWake() const { return fullWake.value_or(false); }

    nlohmann::ordered_json encoded() const;
    static Decoded<HeartbeatRequest> decoding(const JSONReader& value);

    std::optional<std::string> encode() const;
    static Decoded<HeartbeatRequest> decode(std::string_view body);

    bool operator==(const HeartbeatRequest&) const = default;
};

}  // namespace kelvory
