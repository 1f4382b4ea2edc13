#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvory {

// Why a value could not be written as JSON (a non-finite number, nesting too deep).
struct EncodingError {
    std::vector<std::string> codingPath;  // keys from the top; array positions in decimal
    std::string debugDescription;

    std::string description() const { return debugDescription; }
};

template <class T>
using Encoded = std::expected<T, EncodingError>;

// Writes documents exactly as the platform's JSON encoder does: integers in decimal, doubles
// in their shortest text without a trailing ".0", "/" escaped unless told otherwise, compact
// or pretty ("key" : value, two-space indent), keys sorted by their UTF-8 bytes on request.
// Objects of an ordered_json keep their insertion order unless keys are sorted; binary values
// are written as base64 text. Strings are written as valid UTF-8 (ill-formed bytes become
// U+FFFD, as they would on the way into a platform string).
class JSONEncoder {
public:
    struct OutputFormatting {
        bool prettyPrinted = false;
        bool sortedKeys = false;
        bool withoutEscapingSlashes = false;
    };

    JSONEncoder() = default;
    explicit JSONEncoder(OutputFormatting formatting) : outputFormatting(formatting) {}

    Encoded<std::string> encode(const nlohmann::json& document) const;
    Encoded<std::string> encode(const nlohmann::ordered_json& document) const;

    OutputFormatting outputFormatting;
};

// Compact with sorted keys: the form of files and of the agent protocol.
Encoded<std::string> encodeSorted(const nlohmann::json& document);
Encoded<std::string> encodeSorted(const nlohmann::ordered_json& document);

// One line of a JSON-lines stream: compact, sorted keys, ending in "\n".
Encoded<std::string> encodeJSONLine(const nlohmann::json& document);
Encoded<std::string> encodeJSONLine(const nlohmann::ordered_json& document);

}  // namespace kelvory
