#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "fan-helper/records/HelperError.hpp"
#include "fan-helper/records/HelperStatus.hpp"
#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// The reply of every fan request: the status after the request, and why it was refused.
struct HelperReply {
    std::optional<HelperStatus> status;
    std::optional<HelperError> error;

    nlohmann::ordered_json encoded() const;
    static Decoded<HelperReply> decoding(const JSONReader& value);

    // The reply's JSON, or none when a number in it isn't finite.
    std::optional<std::string> encode() const;
    // The reply read back, or none when the bytes are no valid reply.
    static std::optional<HelperReply> decode(std::string_view bytes);

    bool operator==(const HelperReply&) const = default;
};

}  // namespace kelvory
