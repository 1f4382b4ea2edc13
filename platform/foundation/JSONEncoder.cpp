/*
 * Turns a JSON document into text by walking it recursively, with one implementation for both the
 * sorted and the ordered document types. Each encode call builds a fresh writer, which appends to
 * a single output string and keeps the path of keys and indices down to the current value. The
 * first value that cannot be written stops the walk, and the caller gets an error carrying that
 * path instead of partial text. The sorted and line-oriented entry points are thin layers over the
 * same encoder.
 */
#include "platform/foundation/JSONEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/foundation/UTF8Repair.hpp"

namespace kelvory {

namespace {

// Deeper documents are refused rather than risking the stack.
constexpr std::size_t kMaximumEncodedDepth = 512;

// Joins the segments for messages only: {"items", "2", "name"} becomes items.2.name. A key that
// itself contains a dot is ambiguous here, so code that needs exact segments should read the
// error's path.
std::string dottedPath(const std::vector<std::string>& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty()) text += '.';
        text += key;
    }
    return text;
}

// Expects NaN or an infinity. NaN is tested first because every ordering comparison with it is
// false, which would otherwise label it positive infinity.
std::string_view nonFiniteName(double value) {
    if (std::isnan(value)) return "Double.nan";
    return value < 0 ? "-Double.infinity" : "Double.infinity";
}

// Good for one document: run moves the output away, and a failed walk leaves its path segments in
// place.
template <class Json>
class Writer {
public:
    explicit Writer(const JSONEncoder::OutputFormatting& formatting) : formatting_(formatting) {}

    Encoded<std::string> run(const Json& document) {
        if (auto written = write(document, 0); !written) return std::unexpected(written.error());
        return std::move(out_);
    }

private:
    using Written = std::expected<void, EncodingError>;

    // The sentence must end with a full stop, since that character is replaced once there is a
    // path: "Unable to … JSON." becomes "Unable to … JSON (at "a.0").". At the top level the path
    // is empty and the sentence stays as given.
    EncodingError failure(std::string sentence) const {
        if (!path_.empty()) {
            sentence.pop_back();  // the full stop, to add where it happened
            sentence += fmt::format(" (at \"{}\").", dottedPath(path_));
        }
        return EncodingError{path_, std::move(sentence)};
    }

    Written write(const Json& value, std::size_t depth) {
        switch (value.type()) {
            case nlohmann::json::value_t::null:
                out_ += "null";
                return {};
            case nlohmann::json::value_t::boolean:
                out_ += value.template get<bool>() ? "true" : "false";
                return {};
            case nlohmann::json::value_t::number_integer:
                out_ += fmt::format("{}", value.template get<std::int64_t>());
                return {};
            // Kept apart from the signed case so that values above the signed 64-bit maximum, such
            // as 18446744073709551615, keep their value.
            case nlohmann::json::value_t::number_unsigned:
                out_ += fmt::format("{}", value.template get<std::uint64_t>());
                return {};
            case nlohmann::json::value_t::number_float: {
                const double number = value.template get<double>();
                // JSON has no literal for NaN or the infinities, so they must be refused before
                // number formatting.
                if (!std::isfinite(number)) {
                    return std::unexpected(failure(
                        fmt::format("Unable to encode {} directly in JSON.", nonFiniteName(number))));
                }
                out_ += jsonNumberText(number);
                return {};
            }
            case nlohmann::json::value_t::string:
                writeString(value.template get_ref<const std::string&>());
                return {};
            case nlohmann::json::value_t::binary: {
                const auto& bytes = value.get_binary();
                // JSON has no binary type, so the bytes become a base64 string; a binary subtype
                // is not written.
                writeString(base64Encoded(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
                return {};
            }
            case nlohmann::json::value_t::array:
                return writeArray(value, depth);
            case nlohmann::json::value_t::object:
                return writeObject(value, depth);
            case nlohmann::json::value_t::discarded:
                break;
        }
        return std::unexpected(failure("Unable to encode a discarded value in JSON."));
    }

    // Only containers are checked. The outermost one has depth 0, so 512 nested levels pass and
    // the 513th, at depth 512, is refused.
    Written enter(std::size_t depth) const {
        if (depth >= kMaximumEncodedDepth) {
            return std::unexpected(failure(
                fmt::format("Unable to encode more than {} nested arrays or objects.", kMaximumEncodedDepth)));
        }
        return {};
    }

    void newline(std::size_t level) {
        out_ += '\n';
        out_.append(level * 2, ' ');
    }

    // An empty container keeps both of its line breaks in pretty form.
    void open(char bracket, bool empty) {
        out_ += bracket;
        if (formatting_.prettyPrinted && empty) out_ += '\n';
    }

    void close(char bracket, std::size_t depth) {
        // The bracket lines up with the line that opened the container, one level less than its
        // members. With the break from open, an empty array at the top is written as "[", an empty
        // line, then "]".
        if (formatting_.prettyPrinted) newline(depth);
        out_ += bracket;
    }

    Written writeArray(const Json& array, std::size_t depth) {
        if (auto ok = enter(depth); !ok) return ok;
        open('[', array.empty());
        std::size_t index = 0;
        for (const auto& element : array) {
            if (index > 0) out_ += ',';
            if (formatting_.prettyPrinted) newline(depth + 1);
            // The segment must be in place before the element is written, because failure copies
            // the path as it stands. It is removed only on success; after an error nothing more is
            // written.
            path_.push_back(std::to_string(index));
            if (auto ok = write(element, depth + 1); !ok) return ok;
            path_.pop_back();
            ++index;
        }
        close(']', depth);
        return {};
    }

    Written writeObject(const Json& object, std::size_t depth) {
        if (auto ok = enter(depth); !ok) return ok;
        // Holds repaired copies of the keys but only pointers to the values, so subtrees are not
        // copied. The pointers stay good because the document is not changed during the walk.
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Repair comes before sorting so that the order matches the keys as they appear in the
            // output.
            members.emplace_back(repairedUTF8(it.key()), &it.value());
        }
        if (formatting_.sortedKeys) {
            // std::string compares its bytes as unsigned char: UTF-8 byte order.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }

        open('{', members.empty());
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out_ += ',';
            first = false;
            if (formatting_.prettyPrinted) newline(depth + 1);
            // Skips writeString because the key has already been repaired.
            writeEscaped(key);
            out_ += formatting_.prettyPrinted ? " : " : ":";
            path_.push_back(key);
            if (auto ok = write(*value, depth + 1); !ok) return ok;
            path_.pop_back();
        }
        close('}', depth);
        return {};
    }

    // Checks first so that well-formed text, the common case, is written without a copy.
    void writeString(const std::string& text) {
        if (isValidUTF8(text)) {
            writeEscaped(text);
        } else {
            writeEscaped(repairedUTF8(text));
        }
    }

    void writeEscaped(std::string_view text) {
        out_ += '"';
        for (const char c : text) {
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += formatting_.withoutEscapingSlashes ? "/" : "\\/"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    } else {
                        out_ += c;
                    }
            }
        }
        out_ += '"';
    }

    // Refers to the encoder's own settings, so the writer must not outlive the encoder.
    // encodeSorted's temporary encoder lasts until its return expression has been evaluated.
    const JSONEncoder::OutputFormatting& formatting_;
    std::string out_;
    std::vector<std::string> path_;
};

// Line breaks inside strings are escaped by the writer, so they cannot split the record. An error
// passes through with no line break added.
template <class Json>
Encoded<std::string> jsonLine(const Json& document) {
    auto text = encodeSorted(document);
    if (text) *text += '\n';
    return text;
}

}  // namespace

Encoded<std::string> JSONEncoder::encode(const nlohmann::json& document) const {
    return Writer<nlohmann::json>(outputFormatting).run(document);
}

Encoded<std::string> JSONEncoder::encode(const nlohmann::ordered_json& document) const {
    return Writer<nlohmann::ordered_json>(outputFormatting).run(document);
}

Encoded<std::string> encodeSorted(const nlohmann::json& document) {
    return JSONEncoder({.sortedKeys = true}).encode(document);
}

Encoded<std::string> encodeSorted(const nlohmann::ordered_json& document) {
    return JSONEncoder({.sortedKeys = true}).encode(document);
}

Encoded<std::string> encodeJSONLine(const nlohmann::json& document) { return jsonLine(document); }

Encoded<std::string> encodeJSONLine(const nlohmann::ordered_json& document) { return jsonLine(document); }

}  // namespace kelvory
