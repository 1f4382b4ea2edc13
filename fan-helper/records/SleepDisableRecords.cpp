/*
 * Codes the lid-closed exchange and the helper's stored record as JSON. The request and the reply
 * give up error detail: encoding falls back to an empty string and decoding to none. The stored
 * record hands its errors to the caller instead. States travel by name through one table, and the
 * record's dates travel as ISO 8601 text.
 */
#include "fan-helper/records/SleepDisableRecords.hpp"

#include "fan-helper/records/RecordCoding.hpp"
#include "platform/foundation/DateText.hpp"

namespace kelvory {

using records::Json;

namespace {

// Must keep the order of the SleepDisableState enumerators, because names are looked up by the
// enumerator's number and numbers are cast back to enumerators. For example, disabledElsewhere is
// 2 and reads entry 2. A new state needs its name at the same position.
constexpr std::array<std::string_view, 5> kSleepDisableStateNames{"sleepAllowed", "disabledByKelvory", "disabledElsewhere",
                                                      "turnedOffElsewhere", "unknown"};

std::string orEmpty(Encoded<std::string> text) { return text ? std::move(*text) : std::string(); }

// Drops the decoding error, so callers can't tell malformed JSON from a missing key or a wrong
// type.
template <class T, class Decode>
std::optional<T> decodeOrNothing(std::string_view data, Decode decode) {
    auto value = decodeJSON(data, decode);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Fits the reader that optional() expects, and turns a date that can't be parsed into a decoding
// error at this value.
Decoded<WallTime> isoDate(const JSONReader& value) {
    auto text = value.stringValue();
    if (!text) return std::unexpected(std::move(text.error()));
    auto date = DateText::parseISO8601(*text, ISO8601Fraction::forbidden);
    if (!date) return std::unexpected(value.dataCorrupted("Expected date string to be ISO8601-formatted."));
    return *date;
}

}  // namespace

std::string_view rawValue(SleepDisableState state) { return kSleepDisableStateNames[std::to_underlying(state)]; }

std::optional<SleepDisableState> sleepDisableState(std::string_view text) {
    // The comparison is exact, so a different letter case gives none.
    for (std::size_t i = 0; i < kSleepDisableStateNames.size(); ++i)
        if (kSleepDisableStateNames[i] == text) return static_cast<SleepDisableState>(i);
    return std::nullopt;
}

std::string SleepDisableRequest::encode(std::int64_t protocolVersion, bool on, const std::string& appInstance) {
    Json object = Json::object();
    object["protocolVersion"] = protocolVersion;
    object["on"] = on;
    object["appInstance"] = appInstance;
    return orEmpty(JSONEncoder().encode(object));
}

std::optional<SleepDisableRequest> SleepDisableRequest::decode(std::string_view data) {
    // The return type is spelled out because the body returns both std::unexpected and a plain
    // request, which could not be deduced as one type.
    return decodeOrNothing<SleepDisableRequest>(data, [](const JSONReader& value) -> Decoded<SleepDisableRequest> {
        auto object = value.objectValue();
        if (!object) return std::unexpected(std::move(object.error()));
        SleepDisableRequest request;
        KELVORY_DECODE_INTO(request.protocolVersion, object->required<std::int64_t>("protocolVersion"));
        KELVORY_DECODE_INTO(request.on, object->required<bool>("on"));
        KELVORY_DECODE_INTO(request.appInstance, object->required<std::string>("appInstance"));
        return request;
    });
}

std::string SleepDisableReply::encode(std::int64_t protocolVersion, SleepDisableState state, bool callerOwns,
                                      const std::optional<std::string>& error) {
    Json object = Json::object();
    object["protocolVersion"] = protocolVersion;
    object["state"] = rawValue(state);
    object["callerOwns"] = callerOwns;
    // With no error the key is absent rather than null.
    records::putOptional(object, "error", error);
    return orEmpty(JSONEncoder().encode(object));
}

std::optional<SleepDisableReply> SleepDisableReply::decode(std::string_view data) {
    return decodeOrNothing<SleepDisableReply>(data, [](const JSONReader& value) -> Decoded<SleepDisableReply> {
        auto object = value.objectValue();
        if (!object) return std::unexpected(std::move(object.error()));
        SleepDisableReply reply;
        KELVORY_DECODE_INTO(reply.protocolVersion, object->required<std::int64_t>("protocolVersion"));
        // The wrapper supplies the name table, since the field decoder is handed nothing but the
        // reader. An unknown name fails the whole reply; it is not mapped to the unknown state.
        KELVORY_DECODE_INTO(reply.state, object->required("state", [](const JSONReader& v) {
            return records::decodeCaseName<SleepDisableState>(v, kSleepDisableStateNames, "SleepDisableState");
        }));
        KELVORY_DECODE_INTO(reply.callerOwns, object->required<bool>("callerOwns"));
        KELVORY_DECODE_INTO(reply.error, object->optional<std::string>("error"));
        return reply;
    });
}

Encoded<std::string> SleepDisableRecord::encoded() const {
    // Plain nlohmann::json keeps its keys sorted, unlike the insertion-ordered Json used for the
    // request and the reply.
    nlohmann::json object = nlohmann::json::object();
    object["version"] = version;
    object["setByKelvory"] = setByKelvory;
    // An explicit false is still written, so it stays distinct from a value that was never set.
    if (cleared) object["cleared"] = *cleared;
    // Whole seconds are written, so a time with a fraction comes back slightly different and the
    // reloaded record no longer compares equal.
    if (setAt) object["setAt"] = DateText::iso8601(*setAt);
    if (bootTime) object["bootTime"] = DateText::iso8601(*bootTime);
    return encodeSorted(object);
}

Decoded<SleepDisableRecord> SleepDisableRecord::decoding(std::string_view bytes) {
    return decodeJSON(bytes, [](const JSONReader& value) -> Decoded<SleepDisableRecord> {
        auto object = value.objectValue();
        if (!object) return std::unexpected(std::move(object.error()));
        SleepDisableRecord record;
        KELVORY_DECODE_INTO(record.version, object->required<std::int64_t>("version"));
        KELVORY_DECODE_INTO(record.setByKelvory, object->required<bool>("setByKelvory"));
        KELVORY_DECODE_INTO(record.cleared, object->optional<bool>("cleared"));
        // A missing date is fine, but one that is present and malformed fails the whole record.
        KELVORY_DECODE_INTO(record.setAt, object->optional("setAt", isoDate));
        KELVORY_DECODE_INTO(record.bootTime, object->optional("bootTime", isoDate));
        return record;
    });
}

}  // namespace kelvory
