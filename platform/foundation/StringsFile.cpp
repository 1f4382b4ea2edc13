/*
 * Turns strings-file text into an ordered dictionary whose values are all strings. A reader goes
 * over the text once with a single position: it skips space, takes a word, then decides by the
 * next character whether the key stands alone or has a value. The first problem ends the parse
 * with an error naming the line, and the entries read so far are dropped. Reading from a path
 * loads the whole file first and then parses it the same way.
 */
#include "platform/foundation/StringsFile.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

namespace {

// Holds only a view, so the text must outlive the reader; the results are strings of their own.
// Since the position moves forward and is never reset, entries() is meant to run once per reader.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
    }

    std::expected<PropertyListDictionary, PropertyListError> entries() {
        PropertyListDictionary dictionary;
        for (;;) {
            // Space is skipped before the end test, so trailing blanks or comments after the last
            // entry are no error.
            if (auto problem = skipSpace()) return fail(*problem);
            if (atEnd()) return dictionary;
            auto key = word();
            if (!key) return std::unexpected(key.error());
            if (auto problem = skipSpace()) return fail(*problem);
            if (peek() == ';') {
                ++at_;
                // The key is copied here because it serves as both key and value.
                dictionary.set(*key, PropertyList(*key));
                continue;
            }
            if (peek() != '=') return fail("expected “=” or “;” after a key");
            ++at_;
            if (auto problem = skipSpace()) return fail(*problem);
            auto value = word();
            if (!value) return std::unexpected(value.error());
            if (auto problem = skipSpace()) return fail(*problem);
            if (peek() != ';') return fail("expected “;” after a value");
            ++at_;
            dictionary.set(std::move(*key), PropertyList(std::move(*value)));
        }
    }

private:
    bool atEnd() const { return at_ >= text_.size(); }
    // Gives NUL at the end, so a text that stops after a key or value fails the '=' or ';' test
    // instead of being read past its end.
    char peek() const { return atEnd() ? '\0' : text_[at_]; }

    std::unexpected<PropertyListError> fail(const std::string& what) const {
        // The line is found by counting newlines before the current position, so it depends on
        // where the reader stopped. An unclosed comment is reported at its opening, as skipSpace
        // doesn't move past it; an unclosed string is reported at the last line, as quoted() has
        // by then consumed everything.
        std::size_t line = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) line += text_[i] == '\n';
        return std::unexpected(PropertyListError{"line " + std::to_string(line) + ": " + what});
    }

    // White space and comments; an error text for a comment left open.
    std::optional<std::string> skipSpace() {
        while (!atEnd()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++at_;
            } else if (text_.substr(at_).starts_with("//")) {
                while (!atEnd() && peek() != '\n') ++at_;
            } else if (text_.substr(at_).starts_with("/*")) {
                const auto end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) return "a comment is never closed";
                at_ = end + 2;
            } else {
                break;
            }
        }
        return std::nullopt;
    }

    static bool isBare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '.' || c == '/' || c == ':' || c == '-';
    }

    std::expected<std::string, PropertyListError> word() {
        if (peek() == '"') return quoted();
        std::string result;
        while (!atEnd() && isBare(peek())) result += text_[at_++];
        if (result.empty()) return fail("expected a quoted string or a word");
        return result;
    }

    std::optional<unsigned> hexDigit(char c) const {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return std::nullopt;
    }

    std::expected<std::string, PropertyListError> quoted() {
        ++at_;  // the opening quote
        std::string result;
        for (;;) {
            if (atEnd()) return fail("a string is never closed");
            // Works on bytes: those of a multi-byte UTF-8 character are copied one by one and come
            // out unchanged.
            const char c = text_[at_++];
            if (c == '"') return result;
            if (c != '\\') {
                result += c;
                continue;
            }
            if (atEnd()) return fail("a string is never closed");
            const char e = text_[at_++];
            switch (e) {
                case 'n': result += '\n'; break;
                case 't': result += '\t'; break;
                case 'r': result += '\r'; break;
                case 'U':
                case 'u': {
                    char32_t value = 0;
                    for (int k = 0; k < 4; ++k) {
                        auto digit = atEnd() ? std::nullopt : hexDigit(text_[at_]);
                        if (!digit) return fail("\\U needs four hexadecimal digits");
                        // For \U00E9 the digits 0, 0, 14, 9 build up 0, 0, 14, 233, which is
                        // U+00E9 and is stored as two UTF-8 bytes.
                        value = value * 16 + *digit;
                        ++at_;
                    }
                    // A lone surrogate half has no UTF-8 form.
                    if (value >= 0xD800 && value <= 0xDFFF) value = 0xFFFD;
                    UnicodeText::appendUTF8(result, value);
                    break;
                }
                default: result += e; break;  // \" \\ and any other character as itself
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::expected<PropertyListDictionary, PropertyListError> StringsFile::parse(std::string_view text) {
    return Reader(text).entries();
}

std::expected<PropertyListDictionary, PropertyListError> StringsFile::read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(PropertyListError{"can't read " + path.string()});
    std::ostringstream text;
    // An empty file sets the fail state of the string stream, not the bad state of the input, so
    // it parses to an empty dictionary.
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(PropertyListError{"can't read " + path.string()});
    return parse(text.str());
}

}  // namespace kelvory
