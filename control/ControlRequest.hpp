#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// The one protocol version both ends speak.
inline constexpr std::int64_t kControlProtocolVersion = 1;

// What the --ctl client sends: the words typed after --ctl, less its own --json and --out.
struct ControlRequest {
    std::int64_t version = kControlProtocolVersion;
    std::vector<std::string> arguments;
    bool acceptsAttachment = false;  // the user gave --out

    // Compact JSON as the default encoder writes it.
    Encoded<std::string> encoded() const;
    // Every key is required.
    static Decoded<ControlRequest> decoding(const JSONReader& reader);
    static Decoded<ControlRequest> decoding(std::string_view body);

    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

}  // namespace kelvory
