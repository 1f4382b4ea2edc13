#pragma once

// Decoding of JSON documents into records with the platform decoder's strictness, and the
// shared forms records use: one-key objects for enumerations with payloads, integer-keyed
// maps, dates and data. Errors are values; nothing here throws.

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"
#include "platform/foundation/UUIDText.hpp"

namespace kelvory {

using CodingPath = std::vector<std::string>;

// Why a document could not be decoded. description() is the decoder's own sentence, which
// names the key (as a dotted path from the top) where the fault is.
struct DecodingError {
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    Kind kind = Kind::dataCorrupted;
    CodingPath codingPath;
    std::string debugDescription;

    std::string description() const { return debugDescription; }

    // The platform's general sentence for the kind ("The data couldn’t be read because it is
    // missing." / "… isn’t in the correct format.").
    std::string localizedDescription() const;
};

template <class T>
using Decoded = std::expected<T, DecodingError>;

// Parses UTF-8 bytes into a document; malformed text, ill-formed UTF-8 or nesting deeper than
// 512 levels is a dataCorrupted error.
Decoded<nlohmann::json> parseJSON(std::string_view bytes);

// The key of an unlabelled payload value in the one-key form of an enumeration.
inline constexpr std::string_view kUnlabelledPayloadKey = "_0";

// Dates under the default strategy: seconds since 2001-01-01 00:00:00 UTC.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
double referenceSeconds(WallTime date);
std::optional<WallTime> dateFromReferenceSeconds(double seconds);  // none when out of range

// A map key as an integer: an optional "+" or "-" and decimal digits that fit 64 bits.
std::optional<std::int64_t> parseIntegerKey(std::string_view key);

class JSONObjectReader;
struct EnumCase;

// One value of a parsed document and where it sits. It refers into the document, which must
// outlive it.
class JSONReader {
public:
    explicit JSONReader(const nlohmann::json& value, CodingPath path = {});

    const nlohmann::json& json() const { return *value_; }
    const CodingPath& codingPath() const { return path_; }
    bool isNull() const;

    // Typed values. T is bool, an integer type, double, std::string, WallTime (a date),
    // std::vector<std::uint8_t> (data as base64), UUID (its text), JSONObjectReader or
    // std::vector<JSONReader> (the elements of an array).
    template <class T>
    Decoded<T> as() const;

    Decoded<bool> boolValue() const;
    template <std::integral T>
    Decoded<T> integerValue() const;  // accepts 2.0, refuses 2.5 and values out of T's range
    Decoded<double> doubleValue() const;  // accepts integers
    Decoded<std::string> stringValue() const;
    Decoded<WallTime> dateValue() const;
    Decoded<std::vector<std::uint8_t>> dataValue() const;
    Decoded<UUID> uuidValue() const;
    Decoded<std::vector<JSONReader>> arrayValue() const;
    Decoded<JSONObjectReader> objectValue() const;

    // The array's elements, each decoded with decode(const JSONReader&) -> Decoded<T>.
    template <class Decode>
    auto arrayOf(Decode decode) const;

    // An object with integer keys in decimal, each value decoded with decode.
    template <class Decode>
    auto integerKeyedMap(Decode decode) const;
    Decoded<std::vector<std::pair<std::int64_t, JSONReader>>> integerKeyedMembers() const;

    // Errors at this value, for checks of the caller's own (an unknown raw value, say).
    // typeMismatch of a null value is valueNotFound, as the platform reports it.
    DecodingError typeMismatch(std::string_view expectedType) const;
    DecodingError dataCorrupted(std::string sentence) const;

private:
    Decoded<std::int64_t> signedInteger(std::int64_t min, std::int64_t max, std::string_view type) const;
    Decoded<std::uint64_t> unsignedInteger(std::uint64_t max, std::string_view type) const;

    template <std::integral T>
    static constexpr std::string_view integerTypeName();

    const nlohmann::json* value_;
    CodingPath path_;
};

// An object of a parsed document being decoded into a record.
class JSONObjectReader {
public:
    const nlohmann::json& json() const { return reader_.json(); }
    const CodingPath& codingPath() const { return reader_.codingPath(); }
    const JSONReader& reader() const { return reader_; }

    bool contains(std::string_view key) const;  // present, even when null
    std::vector<std::string> keys() const;      // in the document's order

    // The member; keyNotFound when it is missing.
    Decoded<JSONReader> member(std::string_view key) const;
    // The member unless it is missing or null.
    std::optional<JSONReader> optionalMember(std::string_view key) const;

    // A required member: missing is keyNotFound, null is valueNotFound.
    template <class T>
    Decoded<T> required(std::string_view key) const;
    // An optional member: missing or null is none; a value of the wrong type is an error.
    template <class T>
    Decoded<std::optional<T>> optional(std::string_view key) const;

    // The same with a decoder of the caller's: decode(const JSONReader&) -> Decoded<T>.
    template <class Decode>
    auto required(std::string_view key, Decode decode) const;
    template <class Decode>
    auto optional(std::string_view key, Decode decode) const;

private:
    friend class JSONReader;
    explicit JSONObjectReader(JSONReader reader) : reader_(std::move(reader)) {}

    JSONReader reader_;
};

// A parsed document that owns its values, for decoding without including the JSON library.
class JSONDocument {
public:
    // See parseJSON.
    static Decoded<JSONDocument> parse(std::string_view bytes);

    explicit JSONDocument(nlohmann::json document);
    JSONDocument(JSONDocument&&) noexcept;
    JSONDocument& operator=(JSONDocument&&) noexcept;
    ~JSONDocument();

    const nlohmann::json& json() const { return *json_; }
    JSONReader reader() const { return JSONReader(*json_); }

private:
    std::unique_ptr<nlohmann::json> json_;
};

// Parses bytes and decodes the document with decode(const JSONReader&) -> Decoded<T>.
template <class Decode>
auto decodeJSON(std::string_view bytes, Decode decode) {
    using Result = std::invoke_result_t<Decode, const JSONReader&>;
    auto document = JSONDocument::parse(bytes);
    if (!document) return Result(std::unexpected(std::move(document.error())));
    return Result(decode(document->reader()));
}

// The case of an enumeration stored as a one-key object, and the value under that key.
struct EnumCase {
    std::size_t index = 0;  // position of the case in the names given
    std::string name;
    JSONReader payload;

    // The payload's fields (labelled values, or "_0"); a case without values holds {}.
    Decoded<JSONObjectReader> fields() const { return payload.objectValue(); }
    // The unlabelled value under "_0".
    template <class T>
    Decoded<T> unlabelled() const;
};

// Finds which of caseNames the object holds. Keys that name no case are ignored; no or
// several known keys fail with "Invalid number of keys found, expected one.".
Decoded<EnumCase> decodeEnumCase(const JSONReader& value, std::span<const std::string_view> caseNames);
Decoded<EnumCase> decodeEnumCase(const JSONReader& value, std::initializer_list<std::string_view> caseNames);

// Encoding of the same forms. Json is nlohmann::json or nlohmann::ordered_json.

// {"name": {}}
template <class Json>
Json enumCase(std::string_view name);
// {"name": fields}
template <class Json>
Json enumCase(std::string_view name, Json fields);
// {"name": {"_0": value}}
template <class Json>
Json enumCaseUnlabelled(std::string_view name, Json value);

// {"0": ..., "1": ...}: each value of the map encoded with encode(const V&) -> Json.
template <class Json, class V, class Encode>
Json integerKeyedObject(const std::map<std::int64_t, V>& map, Encode encode);

// ---- templates ----

template <std::integral T>
constexpr std::string_view JSONReader::integerTypeName() {
    if constexpr (std::is_same_v<T, bool>) {
        return "Bool";
    } else if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "Int8";
        else if constexpr (sizeof(T) == 2) return "Int16";
        else if constexpr (sizeof(T) == 4) return "Int32";
        else return "Int";
    } else {
        if constexpr (sizeof(T) == 1) return "UInt8";
        else if constexpr (sizeof(T) == 2) return "UInt16";
        else if constexpr (sizeof(T) == 4) return "UInt32";
        else return "UInt64";
    }
}

template <std::integral T>
Decoded<T> JSONReader::integerValue() const {
    static_assert(!std::is_same_v<T, bool>, "use boolValue()");
    static_assert(sizeof(T) <= 8);
    if constexpr (std::is_signed_v<T>) {
        auto value = signedInteger(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integerTypeName<T>());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<T>(*value);
    } else {
        auto value = unsignedInteger(std::numeric_limits<T>::max(), integerTypeName<T>());
        if (!value) return std::unexpected(std::move(value.error()));
        return static_cast<T>(*value);
    }
}

template <class T>
Decoded<T> JSONReader::as() const {
    if constexpr (std::is_same_v<T, bool>) {
        return boolValue();
    } else if constexpr (std::is_integral_v<T>) {
        return integerValue<T>();
    } else if constexpr (std::is_same_v<T, double>) {
        return doubleValue();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return stringValue();
    } else if constexpr (std::is_same_v<T, WallTime>) {
        return dateValue();
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return dataValue();
    } else if constexpr (std::is_same_v<T, UUID>) {
        return uuidValue();
    } else if constexpr (std::is_same_v<T, JSONObjectReader>) {
        return objectValue();
    } else if constexpr (std::is_same_v<T, std::vector<JSONReader>>) {
        return arrayValue();
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type; pass a decoder");
    }
}

template <class Decode>
auto JSONReader::arrayOf(Decode decode) const {
    using Element = typename std::invoke_result_t<Decode, const JSONReader&>::value_type;
    using Result = Decoded<std::vector<Element>>;
    auto elements = arrayValue();
    if (!elements) return Result(std::unexpected(std::move(elements.error())));
    std::vector<Element> values;
    values.reserve(elements->size());
    for (const auto& element : *elements) {
        auto value = decode(element);
        if (!value) return Result(std::unexpected(std::move(value.error())));
        values.push_back(std::move(*value));
    }
    return Result(std::move(values));
}

template <class Decode>
auto JSONReader::integerKeyedMap(Decode decode) const {
    using Value = typename std::invoke_result_t<Decode, const JSONReader&>::value_type;
    using Result = Decoded<std::map<std::int64_t, Value>>;
    auto members = integerKeyedMembers();
    if (!members) return Result(std::unexpected(std::move(members.error())));
    std::map<std::int64_t, Value> map;
    for (const auto& [key, reader] : *members) {
        auto value = decode(reader);
        if (!value) return Result(std::unexpected(std::move(value.error())));
        map.emplace(key, std::move(*value));
    }
    return Result(std::move(map));
}

template <class T>
Decoded<T> JSONObjectReader::required(std::string_view key) const {
    return required(key, [](const JSONReader& value) { return value.as<T>(); });
}

template <class T>
Decoded<std::optional<T>> JSONObjectReader::optional(std::string_view key) const {
    return optional(key, [](const JSONReader& value) { return value.as<T>(); });
}

template <class Decode>
auto JSONObjectReader::required(std::string_view key, Decode decode) const {
    using Result = std::invoke_result_t<Decode, const JSONReader&>;
    auto value = member(key);
    if (!value) return Result(std::unexpected(std::move(value.error())));
    return Result(decode(*value));
}

template <class Decode>
auto JSONObjectReader::optional(std::string_view key, Decode decode) const {
    using Value = typename std::invoke_result_t<Decode, const JSONReader&>::value_type;
    using Result = Decoded<std::optional<Value>>;
    auto value = optionalMember(key);
    if (!value) return Result(std::optional<Value>());
    auto decoded = decode(*value);
    if (!decoded) return Result(std::unexpected(std::move(decoded.error())));
    return Result(std::optional<Value>(std::move(*decoded)));
}

template <class T>
Decoded<T> EnumCase::unlabelled() const {
    auto object = fields();
    if (!object) return std::unexpected(std::move(object.error()));
    return object->template required<T>(kUnlabelledPayloadKey);
}

template <class Json>
Json enumCase(std::string_view name) {
    return enumCase<Json>(name, Json::object());
}

template <class Json>
Json enumCase(std::string_view name, Json fields) {
    Json object = Json::object();
    object[std::string(name)] = std::move(fields);
    return object;
}

template <class Json>
Json enumCaseUnlabelled(std::string_view name, Json value) {
    Json fields = Json::object();
    fields[std::string(kUnlabelledPayloadKey)] = std::move(value);
    return enumCase<Json>(name, std::move(fields));
}

template <class Json, class V, class Encode>
Json integerKeyedObject(const std::map<std::int64_t, V>& map, Encode encode) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[std::to_string(key)] = encode(value);
    return object;
}

}  // namespace kelvory
