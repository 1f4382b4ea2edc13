/*
 * Packs the status and the error of a fan request into one JSON object and reads it back. Both
 * parts are optional and independent, so a refusal can still carry the status.
 */
#include "fan-helper/records/HelperReply.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/JSONEncoder.hpp"

namespace kelvory {

using records::Json;

nlohmann::ordered_json HelperReply::encoded() const {
    Json object = Json::object();
    if (status) object["status"] = status->encoded();
    // The error goes out as its case name, which helperErrorNamed() turns back into the case on
    // the other side.
    if (error) object["error"] = caseName(*error);
    return object;
}

Decoded<HelperReply> HelperReply::decoding(const JSONReader& value) {
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    HelperReply reply;
    KELVORY_DECODE_INTO(reply.status, object->optional("status", HelperStatus::decoding));
    // An error this build doesn't know still decodes, as `unrecognized`.
    KELVORY_DECODE_INTO(reply.error, object->optional("error", [](const JSONReader& v) -> Decoded<HelperError> {
        auto name = v.stringValue();
        // An unknown name is accepted, but a value that isn't a string is an error.
        if (!name) return std::unexpected(std::move(name.error()));
        return helperErrorNamed(*name);
    }));
    return reply;
}

std::optional<std::string> HelperReply::encode() const {
    auto text = JSONEncoder().encode(encoded());
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<HelperReply> HelperReply::decode(std::string_view bytes) {
    auto reply = decodeJSON(bytes, decoding);
    // Broken JSON and a reply of the wrong shape both end as none, without the reason.
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

}  // namespace kelvory
