/*
 * Builds control replies and converts them to and from JSON. The factories set the fields that
 * belong together, while encoded and decoding share the same five keys, so a change to one side
 * has to be matched on the other. Decoding returns the error of the first field that can't be
 * read.
 */
#include "control/ControlReply.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "control/ControlRequest.hpp"
#include "platform/foundation/Base64.hpp"

namespace kelvory {

ControlReply ControlReply::success(ControlValue result) {
    ControlReply reply;
    reply.ok = true;
    reply.result = std::move(result);
    return reply;
}

ControlReply ControlReply::failure(std::string error) {
    ControlReply reply;
    reply.error = std::move(error);
    return reply;
}

// Goes through failure, which leaves ok false as refused requires. The reason must come without a
// full stop, since one is added here.
ControlReply ControlReply::refusal(const std::string& reason) {
    ControlReply reply = failure("Refused: " + reason + ".");
    reply.refused = true;
    return reply;
}

ControlReply ControlReply::versionMismatch(std::int64_t version) {
    return failure(fmt::format("This Kelvory speaks control version {}, not {}. Use the same build.",
                               kControlProtocolVersion, version));
}

Encoded<std::string> ControlReply::encoded() const {
    nlohmann::json document = nlohmann::json::object();
    document["ok"] = ok;
    if (result) document["result"] = result->json();
    if (error) document["error"] = *error;
    // The bytes 1, 2, 3 are written as "AQID".
    if (attachment) document["attachment"] = base64Encoded(*attachment);
    // Written even when false, because decoding requires the key.
    document["refused"] = refused;
    return JSONEncoder().encode(document);
}

Decoded<ControlReply> ControlReply::decoding(const JSONReader& reader) {
    auto object = reader.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    ControlReply reply;
    auto ok = object->required<bool>("ok");
    if (!ok) return std::unexpected(std::move(ok.error()));
    reply.ok = *ok;
    // Two layers: the outer one holds a decoding error, the inner optional tells whether a value
    // was there. Absence is therefore no failure.
    auto result = object->optional("result", &ControlValue::decoding);
    if (!result) return std::unexpected(std::move(result.error()));
    reply.result = std::move(*result);
    auto error = object->optional<std::string>("error");
    if (!error) return std::unexpected(std::move(error.error()));
    reply.error = std::move(*error);
    auto attachment = object->optional<std::vector<std::uint8_t>>("attachment");
    if (!attachment) return std::unexpected(std::move(attachment.error()));
    reply.attachment = std::move(*attachment);
    auto refused = object->required<bool>("refused");
    if (!refused) return std::unexpected(std::move(refused.error()));
    reply.refused = *refused;
    return reply;
}

Decoded<ControlReply> ControlReply::decoding(std::string_view body) {
    // The lambda picks the reader overload; the bare name decoding would be ambiguous as an
    // argument.
    return decodeJSON(body, [](const JSONReader& reader) { return decoding(reader); });
}

}  // namespace kelvory
