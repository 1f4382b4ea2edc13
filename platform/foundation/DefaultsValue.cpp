/*
 * Converts settings values to JSON and back, and coerces them to bool, integer or double. What
 * plain JSON can't express (data, dates, NaN and infinities) is written as a one-member object
 * with a "$" tag, so toJSON and fromJSONAt must be changed together. fromJSONAt recurses with a
 * depth count and returns failures as text that gains its location on the way out. Reading a
 * domain first parses the text as a whole; if that fails, splitObject cuts it into members that
 * are parsed one by one. decodeDomain accepts a domain only if readDomain could read it
 * completely.
 */
#include "platform/foundation/DefaultsValue.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

namespace {

using json = nlohmann::json;

// Folds ASCII letters alone, so the result doesn't depend on the process's locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view skipSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f' || text.front() == '\v'))
        text.remove_prefix(1);
    return text;
}

// Reads the integer at the start and ignores what follows: " 42px" gives 42, "3.9" gives 3, and
// "abc" or an empty text gives 0.
std::int64_t leadingInteger(std::string_view text) {
    text = skipSpaces(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Accumulate toward the sign so INT64_MIN is reachable; saturate beyond the range.
    std::int64_t value = 0;
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') break;
        int digit = c - '0';
        if (negative) {
            // Tests before multiplying, because signed overflow is undefined. The division rounds
            // toward zero, which makes the bound exact: after -922337203685477580 a digit 8 is
            // accepted and reaches the minimum, while a 9 returns the minimum by saturation.
            if (value < (low + digit) / 10) return low;
            value = value * 10 - digit;
        } else {
            if (value > (high - digit) / 10) return high;
            value = value * 10 + digit;
        }
    }
    return value;
}

// Reads the number at the start and ignores the rest: "1.5x" gives 1.5. Spaces and the sign are
// taken off by hand because from_chars accepts neither leading spaces nor a plus.
double leadingDouble(std::string_view text) {
    text = skipSpaces(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Only digits or a point may start a number: no "inf", "nan" or hexadecimal.
    if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return 0;
    double value = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow or underflow: decide which by the exponent's sign.
        std::string_view rest(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
        auto e = rest.find_first_of("eE");
        // "1e-999" ends as 0 and "1e999" as infinity; the sign is applied at the return.
        bool tiny = e != std::string_view::npos && e + 1 < rest.size() && rest[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc()) {
        // Reached by a lone point, for example, which passes the test above without being a
        // number.
        return 0;
    }
    return negative ? -value : value;
}

std::int64_t truncated(double value) { return WholeNumber::clampedTruncated(value); }

}  // namespace

DefaultsValue::Date DefaultsValue::Date::fromWallTime(WallTime time) {
    // Near 1.7 billion seconds, neighbouring doubles are about 240 nanoseconds apart, so the
    // finest digits of a moment may not survive the way to a Date and back.
    double unix = std::chrono::duration<double>(time.time_since_epoch()).count();
    return Date{unix - referenceDateUnixTime};
}

WallTime DefaultsValue::Date::wallTime() const {
    // A file can hold any date; a clock counts nanoseconds in 64 bits (about 292 years either side
    // of 1970), so a date beyond that stops at the clock's end rather than overflowing.
    using Nanoseconds = std::chrono::duration<double, std::nano>;
    // The scaling is done in double, where a huge date grows large or infinite but doesn't wrap;
    // the limit is applied when it becomes an integer.
    auto since = Nanoseconds(std::chrono::duration<double>(sinceReferenceDate + referenceDateUnixTime));
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(truncated(since.count()))));
}

DefaultsValue::DefaultsValue(Array value) : storage_(std::move(value)) {}
DefaultsValue::DefaultsValue(Dictionary value) : storage_(std::move(value)) {}

// The plain accessors answer for their own kind alone: the integer 1 gives nothing here, while
// coercedBool makes it true. The three below follow the same rule.
std::optional<bool> DefaultsValue::boolValue() const {
    if (auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsValue::integerValue() const {
    if (auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
    return std::nullopt;
}

std::optional<double> DefaultsValue::doubleValue() const {
    if (auto* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

std::optional<DefaultsValue::Date> DefaultsValue::dateValue() const {
    if (auto* d = std::get_if<Date>(&storage_)) return *d;
    return std::nullopt;
}

bool DefaultsValue::coercedBool() const {
    switch (kind()) {
    case Kind::boolean: return std::get<bool>(storage_);
    case Kind::integer: return std::get<std::int64_t>(storage_) != 0;
    // NaN differs from 0 and so counts as true.
    case Kind::real: return std::get<double>(storage_) != 0;
    case Kind::string: {
        std::string_view text = std::get<std::string>(storage_);
        // The words are tried before the number, since leadingInteger would read "yes" as 0. Other
        // texts count by their leading integer: "12" is true, "0.5" and "on" are false.
        if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true")) return true;
        if (equalsIgnoringCase(text, "no") || equalsIgnoringCase(text, "false")) return false;
        return leadingInteger(text) != 0;
    }
    default: return false;
    }
}

std::int64_t DefaultsValue::coercedInteger() const {
    switch (kind()) {
    case Kind::boolean: return std::get<bool>(storage_) ? 1 : 0;
    case Kind::integer: return std::get<std::int64_t>(storage_);
    case Kind::real: return truncated(std::get<double>(storage_));
    // Stops at the first character that isn't a digit, so "1e3" gives 1 here but 1000 from
    // coercedDouble.
    case Kind::string: return leadingInteger(std::get<std::string>(storage_));
    default: return 0;
    }
}

double DefaultsValue::coercedDouble() const {
    switch (kind()) {
    case Kind::boolean: return std::get<bool>(storage_) ? 1 : 0;
    // Integers beyond 2^53 may be rounded to the nearest double.
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(storage_));
    case Kind::real: return std::get<double>(storage_);
    case Kind::string: return leadingDouble(std::get<std::string>(storage_));
    default: return 0;
    }
}

// The kinds must match as well as the contents: integer 1 differs from real 1.0. A value that
// holds NaN is unequal even to its own copy.
bool DefaultsValue::operator==(const DefaultsValue& other) const { return storage_ == other.storage_; }

json DefaultsValue::toJSON() const {
    switch (kind()) {
    case Kind::boolean: return std::get<bool>(storage_);
    case Kind::integer: return std::get<std::int64_t>(storage_);
    case Kind::real: {
        double d = std::get<double>(storage_);
        // JSON has no literal for NaN or the infinities, and the library would write null, which
        // fromJSONAt refuses. Double braces are needed: with single ones the pair would become an
        // array.
        if (std::isnan(d)) return json{{"$double", "nan"}};
        if (std::isinf(d)) return json{{"$double", d > 0 ? "inf" : "-inf"}};
        return d;  // the JSON writer always gives a float a point or an exponent
    }
    case Kind::string: return std::get<std::string>(storage_);
    case Kind::data: return json{{"$data", base64Encoded(std::get<Data>(storage_))}};
    case Kind::date: return json{{"$date", std::get<Date>(storage_).sinceReferenceDate}};
    case Kind::array: {
        json array = json::array();
        for (const auto& element : std::get<Array>(storage_)) array.push_back(element.toJSON());
        return array;
    }
    case Kind::dictionary: {
        const auto& dictionary = std::get<Dictionary>(storage_);
        json object = json::object();
        for (const auto& [key, value] : dictionary) object[key] = value.toJSON();
        // A dictionary with a single "$" key would be taken for a tag when read back, so it is
        // wrapped: {"$date": 5} becomes {"$dict": {"$date": 5}}. With two or more keys there is no
        // confusion, because tags are looked for in one-member objects alone.
        if (dictionary.size() == 1 && dictionary.begin()->first.starts_with('$')) return json{{"$dict", object}};
        return object;
    }
    }
    return nullptr;
}

namespace {

using Explained = std::expected<DefaultsValue, std::string>;

// Declared ahead because objects recurse through readMembers, which is defined first.
Explained fromJSONAt(const json& value, int depth);

// The members of an object, each read one level deeper.
template <class Name>
std::expected<std::vector<std::pair<std::string, DefaultsValue>>, std::string> readMembers(const json& object, int depth,
                                                                                             Name name) {
    std::vector<std::pair<std::string, DefaultsValue>> read;
    for (const auto& item : object.items()) {
        auto decoded = fromJSONAt(item.value(), depth + 1);
        // Each level puts its place in front, so the message leads from the outside in: in
        // “window”: in item 2: null isn't a value.
        if (!decoded) return std::unexpected("in " + name(item.key()) + ": " + decoded.error());
        read.emplace_back(item.key(), std::move(*decoded));
    }
    return read;
}

std::string quotedKey(std::string_view key) {
    constexpr std::size_t shown = 64;
    // Caps the key at 64 bytes so that a huge one can't swamp the message; the ellipsis marks the
    // cut.
    if (key.size() <= shown) return "\u201c" + std::string(key) + "\u201d";
    return "\u201c" + std::string(key.substr(0, shown)) + "\u2026\u201d";
}

// Reads the members as a plain dictionary without looking for a tag on the object itself. One
// unreadable member fails the whole dictionary.
Explained dictionaryFrom(const json& object, int depth) {
    auto members = readMembers(object, depth, quotedKey);
    if (!members) return std::unexpected(members.error());
    DefaultsValue::Dictionary dictionary;
    for (auto& [key, element] : *members) dictionary.emplace(std::move(key), std::move(element));
    return DefaultsValue(std::move(dictionary));
}

Explained fromJSONAt(const json& value, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error and not in an exhausted stack.
    // The outermost value is depth 0, and depth maximumDepth itself is still accepted.
    if (depth > DefaultsValue::maximumDepth)
        return std::unexpected(fmt::format("nested more than {} levels deep", DefaultsValue::maximumDepth));
    switch (value.type()) {
    case json::value_t::boolean: return DefaultsValue(value.get<bool>());
    case json::value_t::number_integer: return DefaultsValue(value.get<std::int64_t>());
    // The parser delivers non-negative whole numbers as unsigned, so an ordinary 5 arrives here.
    // Beyond the signed range the value becomes a real and may lose digits: 18446744073709551615
    // turns into about 1.8446744073709552e19.
    case json::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return DefaultsValue(static_cast<std::int64_t>(u));
        return DefaultsValue(static_cast<double>(u));
    }
    case json::value_t::number_float: return DefaultsValue(value.get<double>());
    case json::value_t::string: return DefaultsValue(value.get<std::string>());
    case json::value_t::array: {
        DefaultsValue::Array array;
        array.reserve(value.size());
        for (const auto& element : value) {
            auto decoded = fromJSONAt(element, depth + 1);
            // The failed element hasn't been added yet, so the array's size is its index, counted
            // from 0: a bad third element is reported as item 2.
            if (!decoded) return std::unexpected(fmt::format("in item {}: {}", array.size(), decoded.error()));
            array.push_back(std::move(*decoded));
        }
        return DefaultsValue(std::move(array));
    }
    case json::value_t::object: {
        // A tag counts only when it is the sole member. An object with an unknown "$" key falls
        // through and is read as an ordinary dictionary.
        if (value.size() == 1) {
            auto only = value.begin();
            const std::string& tag = only.key();
            const json& payload = only.value();
            if (tag == "$data") {
                if (!payload.is_string()) return std::unexpected("$data doesn't hold text");
                auto bytes = base64Decoded(payload.get_ref<const std::string&>());
                if (!bytes) return std::unexpected("$data isn't base64");
                return DefaultsValue(std::move(*bytes));
            }
            if (tag == "$date") {
                if (!payload.is_number()) return std::unexpected("$date doesn't hold a number");
                return DefaultsValue(DefaultsValue::Date{payload.get<double>()});
            }
            if (tag == "$double") {
                // Stays null when the payload isn't text, so the one error at the end covers a
                // wrong type as well as a wrong word.
                const std::string* text = payload.is_string() ? &payload.get_ref<const std::string&>() : nullptr;
                if (text && *text == "nan") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
                if (text && *text == "inf") return DefaultsValue(std::numeric_limits<double>::infinity());
                if (text && *text == "-inf") return DefaultsValue(-std::numeric_limits<double>::infinity());
                return std::unexpected("$double isn't nan, inf or -inf");
            }
            if (tag == "$dict") {
                if (!payload.is_object()) return std::unexpected("$dict doesn't hold an object");
                // The inner object skips the tag test, which is what undoes the wrapping in
                // toJSON. It is passed the same depth, so the wrapper uses up no level.
                return dictionaryFrom(payload, depth);
            }
        }
        return dictionaryFrom(value, depth);
    }
    // A null deep inside an array or dictionary makes the whole value around it unreadable, since
    // errors pass straight up.
    case json::value_t::null: return std::unexpected("null isn't a value");
    default: return std::unexpected("not a value");
    }
}

// JSON's own parse error without the library's tag ("[json.exception.parse_error.101] ").
std::string parseProblem(const json::exception& error) {
    std::string_view what = error.what();
    // The tag is removed only when the message really starts with a bracket; other messages stay
    // whole.
    if (auto tagEnd = what.find("] "); what.starts_with('[') && tagEnd != std::string_view::npos)
        what.remove_prefix(tagEnd + 2);
    return std::string(what);
}

// Both views point into the text given to splitObject, which must outlive them.
struct RawMember {
    std::string_view key;    // with its quotes
    std::string_view value;  // unread
};

// The top-level members of a JSON object as raw texts, found by following only strings and
// brackets: the values themselves are left to the JSON reader one at a time, so one that it
// can't take (a number out of range) costs only itself. None when the text isn't an object
// of members.
std::optional<std::vector<RawMember>> splitObject(std::string_view text) {
    std::size_t at = 0;
    if (text.starts_with("\xEF\xBB\xBF")) at = 3;  // a byte-order mark, which the JSON reader allows too
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    // From an opening quote to just past its closing one.
    const auto skipString = [&] {
        // Starts on the opening quote and steps over it first.
        for (++at; at < text.size();) {
            const char c = text[at++];
            // Skips the escaped character, so \" doesn't end the string. If the text stops right
            // after a backslash, the position passes the end, the loop stops and the string counts
            // as unclosed.
            if (c == '\\') ++at;
            else if (c == '"') return true;
        }
        return false;
    };
    std::vector<RawMember> members;
    skipSpace();
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    skipSpace();
    if (at < text.size() && text[at] == '}') {
        ++at;
        skipSpace();
        // Anything but space after the closing brace makes the text no object.
        return at == text.size() ? std::optional(members) : std::nullopt;
    }
    for (;;) {
        skipSpace();
        // A comma must be followed by another quoted key, so {"a":1,} gives none.
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::size_t keyStart = at;
        if (!skipString()) return std::nullopt;
        const std::string_view key = text.substr(keyStart, at - keyStart);
        skipSpace();
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        ++at;
        skipSpace();
        const std::size_t valueStart = at;
        // Counts braces and brackets together without pairing them; a mismatch is left to the JSON
        // reader. In {"a":[1},"b":2} the value of a is cut as [1} and fails alone, while b is
        // still found.
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                // Strings are stepped over whole, so commas and brackets inside them don't end the
                // value.
                if (!skipString()) return std::nullopt;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // At depth 0 a closing character belongs to the enclosing object and ends the
                // value. A "]" in that place is refused further down.
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++at;
        }
        // The text ended before the object closed, as in a file cut short: the members found so
        // far are given up too.
        if (at >= text.size()) return std::nullopt;
        members.push_back({key, text.substr(valueStart, at - valueStart)});
        if (text[at] == ',') {
            ++at;
            continue;
        }
        if (text[at] != '}') return std::nullopt;
        ++at;
        skipSpace();
        return at == text.size() ? std::optional(members) : std::nullopt;
    }
}

}  // namespace

std::expected<DefaultsValue, std::string> DefaultsValue::fromJSONExplained(const json& value) {
    return fromJSONAt(value, 0);
}

std::optional<DefaultsValue> DefaultsValue::fromJSON(const json& value) {
    auto decoded = fromJSONAt(value, 0);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::string DefaultsValue::encodeDomain(const Dictionary& domain) {
    json object = json::object();
    // The top level gets no "$dict" wrapper even for a single "$" key. readDomain takes the
    // top-level members one by one and doesn't look for a tag there, so such a domain still comes
    // back unchanged.
    for (const auto& [key, value] : domain) object[key] = value.toJSON();
    // Invalid UTF-8 in a key or string is replaced rather than failing the whole write.
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<DefaultsValue::Dictionary> DefaultsValue::decodeDomain(std::string_view text) {
    auto reading = readDomain(text);
    // All or nothing: one unreadable member makes the whole domain unreadable, where readDomain
    // would return the rest.
    if (!reading || !reading->unreadable.empty()) return std::nullopt;
    return std::move(reading->values);
}

// None means the text has no object at its top level that could be split. Otherwise the readable
// values are returned along with the name and problem of the others.
std::optional<DefaultsValue::DomainReading> DefaultsValue::readDomain(std::string_view text) {
    DomainReading reading;
    const auto take = [&](std::string key, const json& element) {
        auto decoded = fromJSONAt(element, 0);
        if (decoded) {
            // Repeated keys reach this point in the member-by-member path, since splitObject keeps
            // duplicates; the later value replaces the earlier.
            reading.values.insert_or_assign(std::move(key), std::move(*decoded));
        } else {
            reading.values.erase(key);  // a later value of the same key is the one that counts
            reading.unreadable.push_back({std::move(key), std::move(decoded.error())});
        }
    };
    // With exceptions turned off, a failed parse gives a discarded value, which leads to the
    // second attempt below.
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (!parsed.is_discarded()) {
        // Valid JSON of another type, such as an array, has no members to rescue.
        if (!parsed.is_object()) return std::nullopt;
        for (const auto& [key, element] : parsed.items()) take(key, element);
        return reading;
    }
    // The text as a whole isn't JSON: read what it holds member by member.
    auto members = splitObject(text);
    if (!members) return std::nullopt;
    for (const auto& member : *members) {
        json key = json::parse(member.key.begin(), member.key.end(), nullptr, false);
        if (key.is_discarded() || !key.is_string()) {
            constexpr std::size_t shown = 64;
            std::string raw(member.key.substr(0, shown));
            reading.unreadable.push_back({raw + (member.key.size() > shown ? "\u2026" : ""), "the key isn't valid text"});
            continue;
        }
        try {
            // This parse throws, unlike the first one, because the message is wanted for the
            // report. {"a":1e999,"b":2} fails as a whole, but here b is read and a is listed with
            // its problem.
            take(key.get<std::string>(), json::parse(member.value.begin(), member.value.end()));
        } catch (const json::exception& error) {
            std::string name = key.get<std::string>();
            // Drops an earlier good value of the same key, by the same rule as in `take`: the last
            // occurrence decides, even when it can't be read.
            reading.values.erase(name);
            reading.unreadable.push_back({std::move(name), parseProblem(error)});
        }
    }
    return reading;
}

}  // namespace kelvory
