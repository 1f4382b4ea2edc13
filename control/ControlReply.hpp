#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/ControlValue.hpp"
#include "platform/foundation/JSONCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

// What the server sends back. Absent optionals are left out of the JSON, and a null reads
// back as absent (the client prints an absent result as null).
struct ControlReply {
    bool ok = false;
    std::optional<ControlValue> result;
    std::optional<std::string> error;
    std::optional<std::vector<std::uint8_t>> attachment;  // base64 text in JSON
    bool refused = false;                                  // implies ok false

    static ControlReply success(ControlValue result);
    static ControlReply failure(std::string error);
    // A refused peer: "Refused: " + reason + ".".
    static ControlReply refusal(const std::string& reason);
    // A request of another version: "This Kelvory speaks control version 1, not N. Use the same build."
    static ControlReply versionMismatch(std::int64_t version);

    // Compact JSON as the default encoder writes it; fails for a non-finite number in result.
    Encoded<std::string> encoded() const;
    // "ok" and "refused" are required.
    static Decoded<ControlReply> decoding(const JSONReader& reader);
    static Decoded<ControlReply> decoding(std::string_view body);

    friend bool operator==(const ControlReply&, const ControlReply&) = default;
};

}  // namespace kelvory
