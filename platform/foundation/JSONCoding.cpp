/*
 * Parses JSON text and decodes it into typed values, with error sentences that name the place in
 * the document. parseJSON() checks nesting, keeps the sign of negative zeros and builds the tree,
 * which a JSONDocument owns. JSONReader and JSONObjectReader are light views: each points into
 * that tree and carries the path of keys leading to it, so the tree must outlive them. Going into
 * a member or element extends the path. Failures travel as DecodingError values, and a wrong type,
 * a null and an unusable value are told apart by kind.
 */
#include "platform/foundation/JSONCoding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/NumberText.hpp"

namespace kelvory {

namespace {

// The platform decoder refuses documents nested deeper than this.
constexpr std::size_t kMaximumDepth = 512;

// Array indexes are path entries too, so the keys items, 2 and name give "items.2.name".
std::string joinedPath(const CodingPath& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty()) text += '.';
        text += key;
    }
    return text;
}

// " for key "a.b"" or nothing at the top of the document.
std::string forKey(const CodingPath& path) {
    // The leading space lets callers place the result directly after a word in their sentence.
    if (path.empty()) return {};
    return fmt::format(" for key \"{}\"", joinedPath(path));
}

std::string_view foundKind(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return "a number";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

// The library's is_number_integer() is also true for unsigned values, hence the second test.
// Unsigned numbers get their own branch because those above the signed 64-bit maximum would print
// as negative.
std::string numberText(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return fmt::format("{}", value.get<std::int64_t>());
    }
    if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
    return doubleDescription(value.get<double>());
}

// Depth of the deepest array or object, counted without building anything.
std::size_t nestingDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so in "a\"[" the inner quote doesn't
            // end the string and the bracket isn't counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // For [[1],{}] the depth goes 1, 2, 1, 2, so the deepest is 2.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter;
            // such text is left for the parser to reject.
            --depth;
        }
    }
    return deepest;
}

// The text with every number -0 written -0.0, or nothing when it has none. The parser reads -0
// as the integer 0 and loses the sign that the platform keeps when it reads a double.
std::string withSignedZeros(std::string_view text) {
    std::string rewritten;
    // Everything before this index is already in `rewritten`. It stays 0 until the first
    // replacement, which the end of the function relies on.
    std::size_t copied = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        // A number of its own (not an exponent's sign) that ends after the 0.
        const bool startsNumber = i == 0 || (text[i - 1] != 'e' && text[i - 1] != 'E');
        // In 1e-0 the minus belongs to the exponent, and adding .0 there would break a valid
        // number.
        if (c != '-' || !startsNumber || i + 1 >= text.size() || text[i + 1] != '0') continue;
        // -0.5 and -0e1 are already read as floating point. -01 is malformed and must stay so for
        // the parser to refuse it.
        if (i + 2 < text.size() && std::string_view("0123456789.eE").contains(text[i + 2])) continue;
        // For [-0] the minus is at index 1: "[-0" is copied, ".0" follows, and the remaining "]"
        // is added at the end, giving [-0.0].
        rewritten.append(text.substr(copied, i + 2 - copied)).append(".0");
        copied = i + 2;
    }
    if (copied == 0) return {};
    return rewritten.append(text.substr(copied));
}

// 2^63 and 2^64 as doubles: exact bounds for a float's integral value.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

// Depends on the kind alone. The detailed sentence with the key path is not part of this text.
std::string DecodingError::localizedDescription() const {
    switch (kind) {
        case Kind::keyNotFound:
        case Kind::valueNotFound: return "The data couldn’t be read because it is missing.";
        case Kind::typeMismatch:
        case Kind::dataCorrupted: break;
    }
    return "The data couldn’t be read because it isn’t in the correct format.";
}

Decoded<nlohmann::json> parseJSON(std::string_view bytes) {
    // Runs before parsing, so text nested too deeply is refused without building a tree. A depth
    // of 512 passes and 513 fails.
    if (nestingDepth(bytes) > kMaximumDepth) {
        return std::unexpected(DecodingError{
            DecodingError::Kind::dataCorrupted, {},
            fmt::format("The given data was not valid JSON: it nests more than {} arrays or objects.",
                        kMaximumDepth)});
    }
    try {
        // An empty result means there was nothing to rewrite, and the original is parsed directly
        // without a copy.
        if (const std::string signedZeros = withSignedZeros(bytes); !signedZeros.empty()) {
            try {
                return nlohmann::json::parse(signedZeros.begin(), signedZeros.end());
            } catch (const nlohmann::json::exception&) {
                // Malformed: the error below comes from the text as it was sent.
            }
        }
        // Also reached after the rewritten text failed. The inserted characters would shift the
        // positions in the parser's message, so the error has to come from the original bytes.
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& error) {
        std::string_view reason = error.what();
        // The library starts its messages with a tag such as "[json.exception.parse_error.101] ";
        // the tag is cut so that the sentence reads on its own.
        if (const auto end = reason.find("] "); reason.starts_with("[json.exception.") && end != reason.npos) {
            reason.remove_prefix(end + 2);
        }
        std::string sentence = fmt::format("The given data was not valid JSON: {}", reason);
        // dataCorrupted() and the other sentences here end with a full stop, while the library's
        // text may not.
        if (!sentence.ends_with('.')) sentence += '.';
        return std::unexpected(DecodingError{DecodingError::Kind::dataCorrupted, {}, std::move(sentence)});
    }
}

Decoded<JSONDocument> JSONDocument::parse(std::string_view bytes) {
    auto document = parseJSON(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    return JSONDocument(std::move(*document));
}

// The tree sits on the heap so that its address stays the same when the JSONDocument is moved;
// readers made from it remain valid as long as the new owner lives.
JSONDocument::JSONDocument(nlohmann::json document) : json_(std::make_unique<nlohmann::json>(std::move(document))) {}
JSONDocument::JSONDocument(JSONDocument&&) noexcept = default;
// Frees the tree this object held before, so readers into that old tree must no longer be used.
JSONDocument& JSONDocument::operator=(JSONDocument&&) noexcept = default;
JSONDocument::~JSONDocument() = default;

// Seconds from the reference date to `date`, negative for earlier dates; the inverse of
// dateFromReferenceSeconds() up to rounding.
double referenceSeconds(WallTime date) {
    const std::int64_t sinceUnix =
        std::chrono::duration_cast<Nanoseconds>(date.time_since_epoch()).count();
    constexpr std::int64_t kBillion = 1'000'000'000;
    // Split before converting, so the fraction keeps its precision.
    const std::int64_t sinceReference = sinceUnix - kReferenceDateUnixSeconds * kBillion;
    // Division truncates toward zero and the remainder takes the same sign, so earlier dates add
    // up too: 1.5 seconds before the reference gives -1 and -500000000, together -1.5.
    const std::int64_t whole = sinceReference / kBillion;
    const std::int64_t fraction = sinceReference % kBillion;
    return static_cast<double>(whole) + static_cast<double>(fraction) / 1e9;
}

std::optional<WallTime> dateFromReferenceSeconds(double seconds) {
    // NaN has to go first: it would pass both range comparisons below, and converting it to an
    // integer is undefined.
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounds down, so the fraction is never negative: -1.25 becomes -2 and 0.75, that is 750000000
    // nanoseconds to add.
    const double whole = std::floor(seconds);
    const double unixWhole = whole + static_cast<double>(kReferenceDateUnixSeconds);
    // Nanoseconds in 64 bits reach about 292 years either side of 1970.
    if (unixWhole < -9.0e9 || unixWhole > 9.0e9) return std::nullopt;
    // The whole part is at most 9.0e9 in size, so the product stays within 9.0e18, below the
    // 64-bit limit of about 9.22e18, with room for the fraction.
    const auto nanoseconds = static_cast<std::int64_t>(unixWhole) * 1'000'000'000 +
                             std::llround((seconds - whole) * 1e9);
    const auto sinceEpoch = std::chrono::duration_cast<WallTime::duration>(Nanoseconds(nanoseconds));
    return WallTime(sinceEpoch);
}

// Reads a whole decimal text with an optional sign: "+5" and "05" give 5, while "", "-", " 5" and
// "5.0" give none. Different texts can thus mean the same number, which integerKeyedMembers() has
// to watch for.
std::optional<std::int64_t> parseIntegerKey(std::string_view key) {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    // The sign is already gone, so this also rejects a lone sign or a second one.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read the magnitude unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
    // All characters are digits by now, so what fails here is a magnitude too large for 64
    // unsigned bits.
    if (error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    constexpr auto kMaximum = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further: 9223372036854775808 is allowed after a minus but
        // not without it.
        if (magnitude > kMaximum + 1) return std::nullopt;
        // The smallest value is returned directly because its magnitude doesn't fit in a signed
        // integer to be negated.
        return magnitude == kMaximum + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMaximum) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// ---- JSONReader ----

JSONReader::JSONReader(const nlohmann::json& value, CodingPath path) : value_(&value), path_(std::move(path)) {}

bool JSONReader::isNull() const { return value_->is_null(); }

// A null becomes valueNotFound rather than typeMismatch, so the user-facing description says the
// data is missing, not that its format is wrong.
DecodingError JSONReader::typeMismatch(std::string_view expectedType) const {
    if (value_->is_null()) {
        return DecodingError{DecodingError::Kind::valueNotFound, path_,
                             fmt::format("Expected {} value{} but found null instead.", expectedType, forKey(path_))};
    }
    return DecodingError{DecodingError::Kind::typeMismatch, path_,
                         fmt::format("Expected to decode {}{} but found {} instead.", expectedType, forKey(path_),
                                     foundKind(*value_))};
}

// Puts the key before the closing full stop: "The key 1 appears more than once." at path a.b ends
// in "more than once for key "a.b"." A sentence without a full stop, or at the top of the
// document, is kept as it is.
DecodingError JSONReader::dataCorrupted(std::string sentence) const {
    if (!path_.empty() && sentence.ends_with('.')) {
        sentence.pop_back();
        sentence += forKey(path_) + ".";
    }
    return DecodingError{DecodingError::Kind::dataCorrupted, path_, std::move(sentence)};
}

// No conversion takes place: 1 and "true" are mismatches.
Decoded<bool> JSONReader::boolValue() const {
    if (!value_->is_boolean()) return std::unexpected(typeMismatch("Bool"));
    return value_->get<bool>();
}

// Shared by the signed widths: the caller gives the bounds and the type's name for errors. With
// bounds -128 and 127, 127.0 is accepted, 300 and 2.5 are dataCorrupted, and "5" is a
// typeMismatch.
Decoded<std::int64_t> JSONReader::signedInteger(std::int64_t min, std::int64_t max, std::string_view type) const {
    const auto outOfRange = [&] {
        return dataCorrupted(fmt::format("Parsed JSON number <{}> does not fit in {}.", numberText(*value_), type));
    };
    // The parser stores whole numbers without a minus as unsigned, so this is the usual path for
    // them. It must come before the is_number_integer() test, which is true for them as well. Only
    // `max` is compared, so the range is expected to include 0.
    if (value_->is_number_unsigned()) {
        const auto number = value_->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(max)) return std::unexpected(outOfRange());
        return static_cast<std::int64_t>(number);
    }
    if (value_->is_number_integer()) {
        const auto number = value_->get<std::int64_t>();
        if (number < min || number > max) return std::unexpected(outOfRange());
        return number;
    }
    if (value_->is_number_float()) {
        const double number = value_->get<double>();
        // Integral values written with a fraction or exponent (2.0, 1e3) are whole numbers too.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -kTwoTo63 || number >= kTwoTo63) {
            return std::unexpected(outOfRange());
        }
        // The cast is defined only inside the 64-bit range, so the test above comes first. Its
        // upper bound is exclusive because 2^63 itself is one too many, while -2^63 is exactly the
        // smallest value.
        const auto integral = static_cast<std::int64_t>(number);
        if (integral < min || integral > max) return std::unexpected(outOfRange());
        return integral;
    }
    return std::unexpected(typeMismatch(type));
}

// The unsigned counterpart of signedInteger(), with 0 as its fixed lower bound.
Decoded<std::uint64_t> JSONReader::unsignedInteger(std::uint64_t max, std::string_view type) const {
    const auto outOfRange = [&] {
        return dataCorrupted(fmt::format("Parsed JSON number <{}> does not fit in {}.", numberText(*value_), type));
    };
    if (value_->is_number_unsigned()) {
        const auto number = value_->get<std::uint64_t>();
        if (number > max) return std::unexpected(outOfRange());
        return number;
    }
    if (value_->is_number_integer()) {
        const auto number = value_->get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
        if (number < 0 || static_cast<std::uint64_t>(number) > max) return std::unexpected(outOfRange());
        return static_cast<std::uint64_t>(number);
    }
    if (value_->is_number_float()) {
        const double number = value_->get<double>();
        // Negative zero passes, as -0.0 < 0 is false, and becomes 0. A -0 in the text arrives here
        // as a float because parseJSON() rewrote it.
        if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number >= kTwoTo64) {
            return std::unexpected(outOfRange());
        }
        const auto integral = static_cast<std::uint64_t>(number);
        if (integral > max) return std::unexpected(outOfRange());
        return integral;
    }
    return std::unexpected(typeMismatch(type));
}

Decoded<double> JSONReader::doubleValue() const {
    if (!value_->is_number()) return std::unexpected(typeMismatch("Double"));
    // Whole numbers are converted too; beyond 2^53 the result may be the nearest double rather
    // than the exact number.
    const double number = value_->get<double>();
    if (!std::isfinite(number)) {
        return std::unexpected(
            dataCorrupted(fmt::format("Parsed JSON number <{}> does not fit in Double.", numberText(*value_))));
    }
    return number;
}

Decoded<std::string> JSONReader::stringValue() const {
    if (!value_->is_string()) return std::unexpected(typeMismatch("String"));
    return value_->get<std::string>();
}

Decoded<WallTime> JSONReader::dateValue() const {
    auto seconds = doubleValue();
    if (!seconds) {
        auto error = std::move(seconds.error());
        // Asks again so that the sentence names Date instead of Double; a null still comes out as
        // valueNotFound. A number that doesn't fit keeps its own error.
        if (error.kind != DecodingError::Kind::dataCorrupted) return std::unexpected(typeMismatch("Date"));
        return std::unexpected(std::move(error));
    }
    auto date = dateFromReferenceSeconds(*seconds);
    if (!date) return std::unexpected(dataCorrupted("The date is out of the range this system can represent."));
    return *date;
}

Decoded<std::vector<std::uint8_t>> JSONReader::dataValue() const {
    if (!value_->is_string()) return std::unexpected(typeMismatch("Data"));
    // Decodes from a reference into the tree, which avoids copying a possibly long text first.
    auto bytes = base64Decoded(value_->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(dataCorrupted("Encountered Data is not valid Base64."));
    return std::move(*bytes);
}

Decoded<UUID> JSONReader::uuidValue() const {
    if (!value_->is_string()) return std::unexpected(typeMismatch("UUID"));
    auto uuid = UUID::parse(value_->get_ref<const std::string&>());
    if (!uuid) return std::unexpected(dataCorrupted("Attempted to decode UUID from invalid UUID string."));
    return *uuid;
}

// Gives one reader per element without decoding it, so a wrong element shows up when the caller
// reads it. The path entry is the index, counted from 0.
Decoded<std::vector<JSONReader>> JSONReader::arrayValue() const {
    if (!value_->is_array()) return std::unexpected(typeMismatch("Array"));
    std::vector<JSONReader> elements;
    elements.reserve(value_->size());
    std::size_t index = 0;
    for (const auto& element : *value_) {
        CodingPath path = path_;
        path.push_back(std::to_string(index++));
        elements.emplace_back(element, std::move(path));
    }
    return elements;
}

Decoded<JSONObjectReader> JSONReader::objectValue() const {
    if (!value_->is_object()) return std::unexpected(typeMismatch("Dictionary"));
    return JSONObjectReader(*this);
}

// Decodes an object whose keys stand for integers. It fails as a whole on the first key that isn't
// one or that repeats a number. The library keeps members sorted by key text, so "10" comes before
// "2" in the result.
Decoded<std::vector<std::pair<std::int64_t, JSONReader>>> JSONReader::integerKeyedMembers() const {
    if (!value_->is_object()) return std::unexpected(typeMismatch("Dictionary"));
    std::vector<std::pair<std::int64_t, JSONReader>> members;
    std::set<std::int64_t> seen;
    for (const auto& [key, value] : value_->items()) {
        CodingPath path = path_;
        path.push_back(key);
        JSONReader member(value, std::move(path));
        const auto integer = parseIntegerKey(key);
        if (!integer) {
            // The error's path includes the offending key, while the sentence names the key itself
            // and then the object that holds it.
            return std::unexpected(DecodingError{
                DecodingError::Kind::typeMismatch, member.codingPath(),
                fmt::format("Expected Int key but found String key \"{}\"{} instead.", key, forKey(path_))});
        }
        // "1" and "01" would land on the same entry; which one won would be an accident.
        if (!seen.insert(*integer).second) {
            return std::unexpected(member.dataCorrupted(fmt::format("The key {} appears more than once.", *integer)));
        }
        members.emplace_back(*integer, std::move(member));
    }
    return members;
}

// ---- JSONObjectReader ----

bool JSONObjectReader::contains(std::string_view key) const { return json().contains(key); }

// Sorted as the library stores them, not in the order of the document's text.
std::vector<std::string> JSONObjectReader::keys() const {
    std::vector<std::string> names;
    names.reserve(json().size());
    for (const auto& [key, value] : json().items()) names.push_back(key);
    return names;
}

// A member that is present but null counts as found; reading it as a type then gives
// valueNotFound.
Decoded<JSONReader> JSONObjectReader::member(std::string_view key) const {
    CodingPath path = codingPath();
    path.emplace_back(key);
    const auto found = json().find(key);
    if (found == json().end()) {
        // For b missing inside a this reads: No value associated with key "b" in "a". The error's
        // path holds both keys.
        std::string sentence = fmt::format("No value associated with key \"{}\"", key);
        if (!codingPath().empty()) sentence += fmt::format(" in \"{}\"", joinedPath(codingPath()));
        sentence += '.';
        return std::unexpected(DecodingError{DecodingError::Kind::keyNotFound, std::move(path), std::move(sentence)});
    }
    return JSONReader(*found, std::move(path));
}

// A missing member and a null one both give none. A value of the wrong type still gives a reader,
// so the mismatch surfaces when it is read.
std::optional<JSONReader> JSONObjectReader::optionalMember(std::string_view key) const {
    const auto found = json().find(key);
    if (found == json().end() || found->is_null()) return std::nullopt;
    CodingPath path = codingPath();
    path.emplace_back(key);
    return JSONReader(*found, std::move(path));
}

// ---- enumerations ----

Decoded<EnumCase> decodeEnumCase(const JSONReader& value, std::span<const std::string_view> caseNames) {
    // An enumeration value is an object with the case's name as key and its payload as value, such
    // as {"first":{}}.
    auto object = value.objectValue();
    if (!object) return std::unexpected(std::move(object.error()));

    std::optional<std::size_t> found;
    std::size_t known = 0;
    for (std::size_t i = 0; i < caseNames.size(); ++i) {
        // Keys outside caseNames aren't counted, so {"first":{},"other":1} is still the case
        // "first". The names must differ, since a repeated one would be counted twice.
        if (object->contains(caseNames[i])) {
            ++known;
            found = i;
        }
    }
    // Covers both no known case and several; past this point `found` holds a value.
    if (known != 1) {
        return std::unexpected(DecodingError{DecodingError::Kind::typeMismatch, value.codingPath(),
                                             "Invalid number of keys found, expected one."});
    }
    // Cannot fail, because contains() has just seen this key; the payload itself may be null.
    auto payload = object->member(caseNames[*found]);
    return EnumCase{*found, std::string(caseNames[*found]), std::move(*payload)};
}

Decoded<EnumCase> decodeEnumCase(const JSONReader& value, std::initializer_list<std::string_view> caseNames) {
    // The list's array lives until the call ends, which is enough: the returned EnumCase gets its
    // own copy of the name.
    return decodeEnumCase(value, std::span<const std::string_view>(caseNames.begin(), caseNames.size()));
}

}  // namespace kelvory
