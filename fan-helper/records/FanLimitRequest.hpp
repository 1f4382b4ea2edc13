#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// The body of the set-limit request: the sender's protocol version and the limit, where no
// limit turns it off.
struct FanLimitRequest {
    std::int64_t protocolVersion = 0;
    std::optional<double> rpm;

    nlohmann::ordered_json encoded() const;
    static Decoded<FanLimitRequest> decoding(const JSONReader& value);

    // The body as sent, or none when a number isn't finite.
    std::optional<std::string> encode() const;
    // The body read back; a body without "protocolVersion" doesn't decode.
    static Decoded<FanLimitRequest> decode(std::string_view body);

    bool operator==(const FanLimitRequest&) const = default;
};

}  // namespace kelvory
