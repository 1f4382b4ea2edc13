#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/foundation/JSONCoding.hpp"

namespace kelvory {

// Why every fan was given back. On the wire it is an object whose single key names the case
// ({"clientRequest":{}}); an earlier helper's reason uses its own text as that key.
struct ResetReason {
    enum class Kind { earlierHelper, clientRequest, helperStopping };

    Kind kind = Kind::clientRequest;
    std::string detail;  // the earlier helper's text; empty for the other cases

    static ResetReason earlierHelper(std::string text) { return {Kind::earlierHelper, std::move(text)}; }
    static ResetReason clientRequest() { return {Kind::clientRequest, {}}; }
    static ResetReason helperStopping() { return {Kind::helperStopping, {}}; }

    // The single key of the wire form.
    std::string key() const;
    // "Kelvory asked", "the helper stopped" or "<text> (reported by an earlier helper)".
    std::string text() const;

    nlohmann::ordered_json encoded() const;
    // The first key decides; an object without keys fails with "empty reset reason".
    static Decoded<ResetReason> decoding(const JSONReader& value);

    bool operator==(const ResetReason&) const = default;
};

// The latest give-back of every fan in this run of the helper.
struct ResetEvent {
    std::int64_t sequence = 0;  // from 1
    ResetReason reason;
    bool verified = false;  // the fans were confirmed back under macOS's control

    nlohmann::ordered_json encoded() const;
    static Decoded<ResetEvent> decoding(const JSONReader& value);

    bool operator==(const ResetEvent&) const = default;
};

}  // namespace kelvory
