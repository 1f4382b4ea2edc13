/*
 * Turns a give-back event and its reason to and from JSON, and words the reason for people. The
 * writer and the reader of a reason share the two case names below, so both directions stay in
 * step.
 */
#include "fan-helper/records/ResetEvent.hpp"

#include "fan-helper/records/RecordCoding.hpp"

namespace kelvory {

using records::Json;

namespace {
constexpr std::string_view kClientRequest = "clientRequest";
constexpr std::string_view kHelperStopping = "helperStopping";
}  // namespace

std::string ResetReason::key() const {
    switch (kind) {
        case Kind::clientRequest: return std::string(kClientRequest);
        case Kind::helperStopping: return std::string(kHelperStopping);
        case Kind::earlierHelper: break;
    }
    // Reached for earlierHelper alone, whose own text serves as the key.
    return detail;
}

std::string ResetReason::text() const {
    switch (kind) {
        case Kind::clientRequest: return "Kelvory asked";
        case Kind::helperStopping: return "the helper stopped";
        case Kind::earlierHelper: break;
    }
    return detail + " (reported by an earlier helper)";
}

nlohmann::ordered_json ResetReason::encoded() const {
    Json object = Json::object();
    // The case is carried by the key; the empty object under it holds nothing to read back.
    object[key()] = Json::object();
    return object;
}

Decoded<ResetReason> ResetReason::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    auto keys = object->keys();
    if (keys.empty()) return std::unexpected(value.dataCorrupted("empty reset reason"));
    const std::string& first = keys.front();
    if (first == kClientRequest) return clientRequest();
    if (first == kHelperStopping) return helperStopping();
    // Any other key is kept as an earlier helper's text instead of failing, so {"power loss":{}}
    // becomes earlierHelper("power loss").
    return earlierHelper(first);
}

nlohmann::ordered_json ResetEvent::encoded() const {
    Json object = Json::object();
    object["sequence"] = sequence;
    object["reason"] = reason.encoded();
    object["verified"] = verified;
    return object;
}

Decoded<ResetEvent> ResetEvent::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    ResetEvent event;
    // Each of these lines leaves the function with the field's error when it fails, so a
    // half-filled event is never returned.
    KELVORY_DECODE_INTO(event.sequence, object->required<std::int64_t>("sequence"));
    KELVORY_DECODE_INTO(event.reason, object->required("reason", ResetReason::decoding));
    KELVORY_DECODE_INTO(event.verified, object->required<bool>("verified"));
    return event;
}

}  // namespace kelvory
