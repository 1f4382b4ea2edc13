/*
 * Turns the heartbeat body into JSON and back, with the object form as the step between record and
 * text in both directions.
 */
#include "fan-helper/records/HeartbeatRequest.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

using records::Json;

nlohmann::ordered_json HeartbeatRequest::encoded() const {
    Json object = Json::object();
    object["protocolVersion"] = protocolVersion;
    records::putOptional(object, "fullWake", fullWake);
    return object;
}

Decoded<HeartbeatRequest> HeartbeatRequest::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HeartbeatRequest request;
    KELVORY_DECODE_INTO(request.protocolVersion, object->required<std::int64_t>("protocolVersion"));
    // An absent notice stays empty and isn't turned into false. The two compare as different
    // requests, though reportsFullWake() answers false for both.
    KELVORY_DECODE_INTO(request.fullWake, object->optional<bool>("fullWake"));
    return request;
}

std::optional<std::string> HeartbeatRequest::encode() const {
    // A failed encoding gives none, without the encoder's reason.
    auto text = JSONEncoder().encode(encoded());
    if (!text) return std::nullopt;
    return std::move(*text);
}

Decoded<HeartbeatRequest> HeartbeatRequest::decode(std::string_view body) { return decodeJSON(body, decoding); }

}  // namespace kelvory
