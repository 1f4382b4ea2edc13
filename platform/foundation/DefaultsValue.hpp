#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// One value kept in user defaults: a property-list value with its kind kept apart
// (a Bool is not an Integer, Data is not a String).
class DefaultsValue {
public:
    // A moment as seconds since 2001-01-01 00:00:00 UTC, the platform's reference date.
    struct Date {
        double sinceReferenceDate = 0;
        static constexpr double referenceDateUnixTime = 978307200.0;
        static Date fromWallTime(WallTime time);
        WallTime wallTime() const;
        bool operator==(const Date&) const = default;
    };
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue, std::less<>>;

    enum class Kind { boolean, integer, real, string, data, date, array, dictionary };

    DefaultsValue() : storage_(std::string()) {}  // an empty String
    DefaultsValue(bool value) : storage_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    DefaultsValue(I value) : storage_(static_cast<std::int64_t>(value)) {}
    template <std::floating_point F>
    DefaultsValue(F value) : storage_(static_cast<double>(value)) {}
    DefaultsValue(const char* value) : storage_(std::string(value ? value : "")) {}
    DefaultsValue(std::string_view value) : storage_(std::string(value)) {}
    DefaultsValue(std::string value) : storage_(std::move(value)) {}
    DefaultsValue(Data value) : storage_(std::move(value)) {}
    DefaultsValue(Date value) : storage_(value) {}
    DefaultsValue(Array value);
    DefaultsValue(Dictionary value);

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // The value when it is of exactly that kind, else none.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> doubleValue() const;  // a Double only; see coercedDouble for numbers
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    const Data* dataValue() const { return std::get_if<Data>(&storage_); }
    std::optional<Date> dateValue() const;
    const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionaryValue() const { return std::get_if<Dictionary>(&storage_); }

    // The platform's lenient reads behind boolForKey, integerForKey and doubleForKey:
    // - Bool: true/false; Integer: nonzero; Double: nonzero (NaN counts as true).
    //   String: "YES"/"true" (any case) true, "NO"/"false" false, else its leading whole
    //   number nonzero ("1" true, "0" and "abc" false).
    // - Integer: a Double truncates toward zero (saturating, NaN gives 0); a Bool gives 0/1;
    //   a String gives its leading whole number after optional spaces and sign ("42", " -7",
    //   "3.9" gives 3, "12abc" gives 12, "abc" gives 0; saturating).
    // - Double: an Integer converts; a Bool gives 0/1; a String gives its leading decimal
    //   number in the C locale ("2.5", "1e3", ".5", "7px" gives 7; "abc", "inf" and "nan" give 0).
    // Data, dates, arrays and dictionaries give false or 0.
    bool coercedBool() const;
    std::int64_t coercedInteger() const;
    double coercedDouble() const;

    bool operator==(const DefaultsValue& other) const;

    // The lossless JSON form used in preferences files: Bool, Integer and String as JSON
    // values; a Double always with a decimal point or exponent; Data as {"$data": base64};
    // a Date as {"$date": seconds since 2001}; a Double that JSON cannot hold as
    // {"$double": "nan" | "inf" | "-inf"}; a Dictionary whose only key starts with "$" as
    // {"$dict": {...}} so it never reads back as one of those.
    nlohmann::json toJSON() const;
    // None when the JSON holds something that is not a value (null, a malformed "$" object,
    // nesting deeper than maximumDepth).
    static std::optional<DefaultsValue> fromJSON(const nlohmann::json& json);
    // The same, saying why it is not a value ("null isn't a value", "in item 2: $data isn't
    // base64").
    static std::expected<DefaultsValue, std::string> fromJSONExplained(const nlohmann::json& json);
    // Arrays and dictionaries nest at most this deep; deeper ones are not values (reading
    // them would need a stack without bound).
    static constexpr int maximumDepth = 512;

    // A whole domain as file text (pretty, sorted keys) and back. Decoding gives none
    // unless the text is a JSON object whose every value decodes.
    static std::string encodeDomain(const Dictionary& domain);
    static std::optional<Dictionary> decodeDomain(std::string_view text);

    // One top-level value of a domain's text that couldn't be read: its key (as written, when
    // the key itself isn't valid text) and why.
    struct UnreadableValue {
        std::string key;
        std::string reason;
        friend bool operator==(const UnreadableValue&, const UnreadableValue&) = default;
    };
    struct DomainReading {
        Dictionary values;                       // every value that reads
        std::vector<UnreadableValue> unreadable;  // in the order of the text
    };
    // A domain's text read value by value, so one bad value (bad base64, a number JSON can't
    // hold) costs only itself. None when the text isn't a JSON object at all.
    static std::optional<DomainReading> readDomain(std::string_view text);

private:
    using Storage = std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary>;
    Storage storage_;
};

using DefaultsDictionary = DefaultsValue::Dictionary;

}  // namespace kelvory
