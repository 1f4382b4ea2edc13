/*
 * Converts a control request to and from JSON under three keys, all of them required when reading.
 * Decoding stops at the first field that fails and passes its error on.
 */
#include "control/ControlRequest.hpp"

#include <nlohmann/json.hpp>

namespace kelvory {

Encoded<std::string> ControlRequest::encoded() const {
    // The ordered type keeps keys as they are added; plain nlohmann::json would sort them and put
    // acceptsAttachment first.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["version"] = version;
    document["arguments"] = arguments;
    document["acceptsAttachment"] = acceptsAttachment;
    return JSONEncoder().encode(document);
}

Decoded<ControlRequest> ControlRequest::decoding(const JSONReader& reader) {
    auto object = reader.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));
    // The number is read but not compared here, so a request of another version still decodes and
    // can be answered with versionMismatch.
    auto version = object->required<std::int64_t>("version");
    if (!version) return std::unexpected(std::move(version.error()));
    auto arguments = object->required("arguments", [](const JSONReader& value) {
        return value.arrayOf([](const JSONReader& word) { return word.stringValue(); });
    });
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    auto acceptsAttachment = object->required<bool>("acceptsAttachment");
    if (!acceptsAttachment) return std::unexpected(std::move(acceptsAttachment.error()));
    return ControlRequest{*version, std::move(*arguments), *acceptsAttachment};
}

Decoded<ControlRequest> ControlRequest::decoding(std::string_view body) {
    return decodeJSON(body, [](const JSONReader& reader) { return decoding(reader); });
}

}  // namespace kelvory
