/*
 * Turns the set-limit body into JSON and back. Sending goes through encoded() and then to text,
 * reading through decodeJSON and then decoding(), so both directions must agree on the two key
 * names.
 */
#include "fan-helper/records/FanLimitRequest.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

using records::Json;

nlohmann::ordered_json FanLimitRequest::encoded() const {
    Json object = Json::object();
    object["protocolVersion"] = protocolVersion;
    records::putOptional(object, "rpm", rpm);
    return object;
}

Decoded<FanLimitRequest> FanLimitRequest::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    // A body that isn't a JSON object stops here and passes on the reader's own error.
    if (!object) return std::unexpected(std::move(object.error()));
    FanLimitRequest request;
    KELVORY_DECODE_INTO(request.protocolVersion, object->required<std::int64_t>("protocolVersion"));
    KELVORY_DECODE_INTO(request.rpm, object->optional<double>("rpm"));
    return request;
}

std::optional<std::string> FanLimitRequest::encode() const {
    auto text = JSONEncoder().encode(encoded());
    // The encoder's error is dropped, so the caller learns only that there is no body to send.
    if (!text) return std::nullopt;
    return std::move(*text);
}

Decoded<FanLimitRequest> FanLimitRequest::decode(std::string_view body) { return decodeJSON(body, decoding); }

}  // namespace kelvory
