#include "platform/foundation/PropertyList.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UTF8Repair.hpp"
#include "platform/foundation/UnicodeText.hpp"

namespace kelvory {

// ---- PropertyListDictionary ----

const PropertyList* PropertyListDictionary::find(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

PropertyList* PropertyListDictionary::find(std::string_view key) {
    for (auto& [k, v] : entries_) {
        if (k == key) return &v;
    }
    return nullptr;
}

void PropertyListDictionary::set(std::string key, PropertyList value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
    } else {
        entries_.emplace_back(std::move(key), std::move(value));
    }
}

bool PropertyListDictionary::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::optional<std::string> PropertyListDictionary::string(std::string_view key) const {
    const auto* v = find(key);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

std::optional<bool> PropertyListDictionary::boolean(std::string_view key) const {
    const auto* v = find(key);
    if (!v || !v->boolean()) return std::nullopt;
    return *v->boolean();
}

std::optional<std::int64_t> PropertyListDictionary::integer(std::string_view key) const {
    const auto* v = find(key);
    if (!v || !v->integer()) return std::nullopt;
    return *v->integer();
}

bool operator==(const PropertyListDictionary& a, const PropertyListDictionary& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.entries_) {
        const auto* other = b.find(key);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

namespace {

constexpr int maximumDepth = 256;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    std::expected<PropertyList, PropertyListError> document() {
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (!isValidUTF8(s_)) return fail("the text is not valid UTF-8");
        if (s_.find('\0') != std::string_view::npos) {
            pos_ = s_.find('\0');
            return fail("the text holds a zero byte");
        }
        if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
        if (atEnd()) return fail("the document is empty");
        auto tag = startTag();
        if (!tag) return std::unexpected(tag.error());
        std::expected<PropertyList, PropertyListError> result;
        if (tag->name == "plist") {
            if (tag->selfClosing) return fail("<plist> holds no value");
            if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
            if (s_.substr(pos_).starts_with("</")) return fail("<plist> holds no value");
            auto inner = startTag();
            if (!inner) return std::unexpected(inner.error());
            result = value(*inner, 0);
            if (!result) return result;
            if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
            if (auto end = endTag("plist"); !end) return std::unexpected(end.error());
        } else {
            result = value(*tag, 0);
            if (!result) return result;
        }
        if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
        if (!atEnd()) return fail("unexpected content after the property list");
        return result;
    }

private:
    struct Tag {
        std::string name;
        bool selfClosing = false;
    };

    std::string_view s_;
    std::size_t pos_ = 0;

    bool atEnd() const { return pos_ >= s_.size(); }
    std::string_view rest() const { return s_.substr(std::min(pos_, s_.size())); }

    std::unexpected<PropertyListError> fail(std::string_view what) const {
        std::size_t line = 1 + static_cast<std::size_t>(
                                   std::count(s_.begin(), s_.begin() + std::min(pos_, s_.size()), '\n'));
        return std::unexpected(PropertyListError{fmt::format("Malformed property list at line {}: {}.", line, what)});
    }

    void skipSpace() {
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
    }

    std::expected<void, PropertyListError> skipPast(std::string_view terminator, std::string_view what) {
        auto at = s_.find(terminator, pos_);
        if (at == std::string_view::npos) return fail(fmt::format("unterminated {}", what));
        pos_ = at + terminator.size();
        return {};
    }

    // The DOCTYPE may carry an internal subset in brackets and quoted identifiers.
    std::expected<void, PropertyListError> skipDoctype() {
        pos_ += 9;  // "<!DOCTYPE"
        char quote = 0;
        int brackets = 0;
        for (; !atEnd(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                ++pos_;
                return {};
            }
        }
        return fail("unterminated DOCTYPE");
    }

    // Whitespace, comments, processing instructions and the DOCTYPE between elements.
    std::expected<void, PropertyListError> skipMisc() {
        for (;;) {
            skipSpace();
            auto r = rest();
            std::expected<void, PropertyListError> skipped;
            if (r.starts_with("<!--")) skipped = skipPast("-->", "comment");
            else if (r.starts_with("<?")) skipped = skipPast("?>", "processing instruction");
            else if (r.starts_with("<!DOCTYPE")) skipped = skipDoctype();
            else return {};
            if (!skipped) return skipped;
        }
    }

    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.' || c == ':';
    }

    std::string name() {
        std::size_t start = pos_;
        while (!atEnd() && isNameChar(s_[pos_])) ++pos_;
        return std::string(s_.substr(start, pos_ - start));
    }

    std::expected<Tag, PropertyListError> startTag() {
        if (atEnd()) return fail("the document ends where an element was expected");
        if (s_[pos_] != '<') return fail("text where an element was expected");
        if (rest().starts_with("</")) return fail("unexpected closing tag");
        if (rest().starts_with("<![CDATA[")) return fail("unexpected CDATA section");
        ++pos_;
        Tag tag{name()};
        if (tag.name.empty()) return fail("malformed element");
        for (;;) {
            skipSpace();
            if (atEnd()) return fail(fmt::format("unterminated <{}> tag", tag.name));
            if (rest().starts_with("/>")) {
                pos_ += 2;
                tag.selfClosing = true;
                return tag;
            }
            if (s_[pos_] == '>') {
                ++pos_;
                return tag;
            }
            // An attribute, such as version="1.0": read and ignored.
            if (name().empty()) return fail(fmt::format("malformed attribute in <{}>", tag.name));
            skipSpace();
            if (atEnd() || s_[pos_] != '=') return fail(fmt::format("attribute without a value in <{}>", tag.name));
            ++pos_;
            skipSpace();
            if (atEnd() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
                return fail(fmt::format("unquoted attribute value in <{}>", tag.name));
            }
            char quote = s_[pos_++];
            auto close = s_.find(quote, pos_);
            if (close == std::string_view::npos) return fail(fmt::format("unterminated attribute value in <{}>", tag.name));
            pos_ = close + 1;
        }
    }

    std::expected<void, PropertyListError> endTag(std::string_view expected) {
        if (!rest().starts_with("</")) {
            return fail(fmt::format("expected </{}>", expected));
        }
        pos_ += 2;
        std::string found = name();
        skipSpace();
        if (found != expected || atEnd() || s_[pos_] != '>') {
            return fail(fmt::format("expected </{}>, found </{}>", expected, found));
        }
        ++pos_;
        return {};
    }

    std::expected<void, PropertyListError> entity(std::string& out) {
        auto semicolon = s_.find(';', pos_);
        if (semicolon == std::string_view::npos || semicolon - pos_ > 12) return fail("unterminated entity reference");
        std::string_view ref = s_.substr(pos_ + 1, semicolon - pos_ - 1);
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.starts_with('#')) {
            std::string_view digits = ref.substr(1);
            int base = 10;
            if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
                base = 16;
                digits.remove_prefix(1);
            }
            std::uint32_t code = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
            bool valid = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
                         code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
            if (!valid) return fail(fmt::format("invalid character reference &{};", ref));
            UnicodeText::appendUTF8(out, static_cast<char32_t>(code));
        } else {
            return fail(fmt::format("unknown entity &{};", ref));
        }
        pos_ = semicolon + 1;
        return {};
    }

    // The character data of a text element up to its closing tag.
    std::expected<std::string, PropertyListError> text(const Tag& tag) {
        std::string out;
        if (tag.selfClosing) return out;
        for (;;) {
            if (atEnd()) return fail(fmt::format("unterminated <{}>", tag.name));
            char c = s_[pos_];
            if (c == '&') {
                if (auto e = entity(out); !e) return std::unexpected(e.error());
            } else if (c == '<') {
                auto r = rest();
                if (r.starts_with("</")) {
                    if (auto end = endTag(tag.name); !end) return std::unexpected(end.error());
                    return out;
                }
                if (r.starts_with("<![CDATA[")) {
                    auto close = s_.find("]]>", pos_);
                    if (close == std::string_view::npos) return fail("unterminated CDATA section");
                    out += s_.substr(pos_ + 9, close - pos_ - 9);
                    pos_ = close + 3;
                } else if (r.starts_with("<!--")) {
                    if (auto skipped = skipPast("-->", "comment"); !skipped) return std::unexpected(skipped.error());
                } else {
                    return fail(fmt::format("unexpected element inside <{}>", tag.name));
                }
            } else {
                auto next = s_.find_first_of("&<", pos_);
                if (next == std::string_view::npos) next = s_.size();
                out += s_.substr(pos_, next - pos_);
                pos_ = next;
            }
        }
    }

    std::expected<PropertyList, PropertyListError> integer(std::string_view t) {
        std::string_view digits = trimmed(t);
        bool negative = false;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            base = 16;
            digits.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
        if (digits.empty() || end != digits.data() + digits.size() || ec == std::errc::invalid_argument) {
            return fail(fmt::format("<integer> holds \"{}\", not a number", trimmed(t)));
        }
        constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
        if (ec == std::errc::result_out_of_range || magnitude > limit + (negative ? 1 : 0)) {
            return fail(fmt::format("<integer> {} is out of range", trimmed(t)));
        }
        if (negative) return PropertyList(magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
        return PropertyList(static_cast<std::int64_t>(magnitude));
    }

    std::expected<PropertyList, PropertyListError> real(std::string_view t) {
        std::string_view digits = trimmed(t);
        std::string lower;
        for (char c : digits) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == "nan") return PropertyList(std::nan(""));
        if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
            return PropertyList(HUGE_VAL);
        }
        if (lower == "-inf" || lower == "-infinity") return PropertyList(-HUGE_VAL);
        std::string_view number = digits;
        if (number.starts_with('+')) number.remove_prefix(1);
        double value = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (number.empty() || ec != std::errc{} || end != number.data() + number.size()) {
            if (ec == std::errc::result_out_of_range && end == number.data() + number.size()) {
                return fail(fmt::format("<real> {} is out of range", digits));
            }
            return fail(fmt::format("<real> holds \"{}\", not a number", digits));
        }
        return PropertyList(value);
    }

    // "YYYY-MM-DDTHH:MM:SSZ", always in UTC.
    std::expected<PropertyList, PropertyListError> date(std::string_view t) {
        std::string_view d = trimmed(t);
        auto field = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
            unsigned v = 0;
            auto [end, ec] = std::from_chars(d.data() + at, d.data() + at + length, v);
            if (ec != std::errc{} || end != d.data() + at + length) return std::nullopt;
            return v;
        };
        bool shaped = d.size() == 20 && d[4] == '-' && d[7] == '-' && d[10] == 'T' && d[13] == ':' &&
                      d[16] == ':' && d[19] == 'Z';
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
            if (shaped && (d[i] < '0' || d[i] > '9')) shaped = false;
        }
        if (!shaped) return fail(fmt::format("<date> holds \"{}\", not a date like 2001-01-01T00:00:00Z", d));
        auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
        auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
        if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
            *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
            return fail(fmt::format("<date> {} is not a valid date", d));
        }
        std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
        // Dates are held in nanoseconds, which reach from 1677 to 2262.
        using Limit = std::chrono::duration<std::int64_t>;
        if (seconds <= std::chrono::duration_cast<Limit>(PropertyList::Date::duration::min()).count() ||
            seconds >= std::chrono::duration_cast<Limit>(PropertyList::Date::duration::max()).count()) {
            return fail(fmt::format("<date> {} is out of the supported range", d));
        }
        return PropertyList(PropertyList::Date(std::chrono::seconds(seconds)));
    }

    // Base64 that may be broken over lines and indented.
    std::expected<PropertyList, PropertyListError> data(std::string_view t) {
        std::string compact;
        for (char c : t) {
            if (!isSpace(c)) compact += c;
        }
        auto bytes = base64Decoded(compact);
        if (!bytes) return fail("<data> is not valid base64");
        return PropertyList(std::move(*bytes));
    }

    std::expected<PropertyList, PropertyListError> value(const Tag& tag, int depth) {
        if (depth > maximumDepth) return fail("the property list is nested too deeply");
        const std::string& n = tag.name;
        if (n == "dict") return dictionary(tag, depth);
        if (n == "array") return array(tag, depth);
        if (n == "true" || n == "false") {
            if (!tag.selfClosing) {
                skipSpace();
                if (auto end = endTag(n); !end) return std::unexpected(end.error());
            }
            return PropertyList(n == "true");
        }
        if (n == "string" || n == "integer" || n == "real" || n == "date" || n == "data") {
            auto t = text(tag);
            if (!t) return std::unexpected(t.error());
            if (n == "string") return PropertyList(std::move(*t));
            if (n == "integer") return integer(*t);
            if (n == "real") return real(*t);
            if (n == "date") return date(*t);
            return data(*t);
        }
        if (n == "key") return fail("<key> outside a <dict>");
        return fail(fmt::format("unknown element <{}>", n));
    }

    std::expected<PropertyList, PropertyListError> dictionary(const Tag& tag, int depth) {
        PropertyList::Dictionary dict;
        if (tag.selfClosing) return PropertyList(std::move(dict));
        for (;;) {
            if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
            if (atEnd()) return fail("unterminated <dict>");
            if (rest().starts_with("</")) {
                if (auto end = endTag("dict"); !end) return std::unexpected(end.error());
                return PropertyList(std::move(dict));
            }
            auto keyTag = startTag();
            if (!keyTag) return std::unexpected(keyTag.error());
            if (keyTag->name != "key") return fail(fmt::format("expected <key> in <dict>, found <{}>", keyTag->name));
            auto key = text(*keyTag);
            if (!key) return std::unexpected(key.error());
            if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
            if (atEnd() || rest().starts_with("</")) return fail(fmt::format("<key>{}</key> has no value", *key));
            auto valueTag = startTag();
            if (!valueTag) return std::unexpected(valueTag.error());
            if (valueTag->name == "key") return fail(fmt::format("<key>{}</key> has no value", *key));
            auto v = value(*valueTag, depth + 1);
            if (!v) return v;
            dict.set(std::move(*key), std::move(*v));
        }
    }

    std::expected<PropertyList, PropertyListError> array(const Tag& tag, int depth) {
        PropertyList::Array items;
        if (tag.selfClosing) return PropertyList(std::move(items));
        for (;;) {
            if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
            if (atEnd()) return fail("unterminated <array>");
            if (rest().starts_with("</")) {
                if (auto end = endTag("array"); !end) return std::unexpected(end.error());
                return PropertyList(std::move(items));
            }
            auto itemTag = startTag();
            if (!itemTag) return std::unexpected(itemTag.error());
            auto v = value(*itemTag, depth + 1);
            if (!v) return v;
            items.push_back(std::move(*v));
        }
    }
};

// ---- writer ----

void appendEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, ec == std::errc{} ? end : buffer);
}

std::string dateText(PropertyList::Date date) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t secondOfDay = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secondOfDay / 3600,
                       secondOfDay / 60 % 60, secondOfDay % 60);
}

void write(std::string& out, const PropertyList& value, std::size_t indent) {
    const std::string tabs(indent, '\t');
    out += tabs;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                out += "<string>";
                appendEscaped(out, v);
                out += "</string>\n";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += fmt::format("<integer>{}</integer>\n", v);
            } else if constexpr (std::is_same_v<T, double>) {
                out += fmt::format("<real>{}</real>\n", realText(v));
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "<true/>\n" : "<false/>\n";
            } else if constexpr (std::is_same_v<T, PropertyList::Date>) {
                out += fmt::format("<date>{}</date>\n", dateText(v));
            } else if constexpr (std::is_same_v<T, PropertyList::Data>) {
                // Base64 lines narrow as the indent grows, so lines stay near 76 columns.
                std::size_t width = std::max<std::size_t>(16, 76 - 8 * std::min<std::size_t>(indent, 7)) / 4 * 4;
                std::string encoded = base64Encoded(v);
                out += "<data>\n";
                for (std::size_t at = 0; at < encoded.size(); at += width) {
                    out += tabs;
                    out += encoded.substr(at, width);
                    out += '\n';
                }
                out += tabs;
                out += "</data>\n";
            } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
                if (v.empty()) {
                    out += "<array/>\n";
                    return;
                }
                out += "<array>\n";
                for (const auto& item : v) write(out, item, indent + 1);
                out += tabs;
                out += "</array>\n";
            } else {
                if (v.empty()) {
                    out += "<dict/>\n";
                    return;
                }
                out += "<dict>\n";
                for (const auto& [key, item] : v) {
                    out += tabs;
                    out += "\t<key>";
                    appendEscaped(out, key);
                    out += "</key>\n";
                    write(out, item, indent + 1);
                }
                out += tabs;
                out += "</dict>\n";
            }
        },
        value.value());
}

}  // namespace

std::expected<PropertyList, PropertyListError> PropertyList::fromXML(std::string_view xml) {
    return Parser(xml).document();
}

std::expected<PropertyList, PropertyListError> PropertyList::readFile(const std::filesystem::path& path) {
    auto content = AtomicFile::read(path.string());
    if (!content) {
        return std::unexpected(PropertyListError{
            fmt::format("Cannot read the property list {}: {}", path.string(), content.error().description())});
    }
    auto parsed = fromXML(*content);
    if (!parsed) parsed.error().message = fmt::format("{}: {}", path.string(), parsed.error().message);
    return parsed;
}

std::string PropertyList::toXML() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    write(out, *this, 0);
    out += "</plist>\n";
    return out;
}

std::expected<void, PropertyListError> PropertyList::writeFile(const std::filesystem::path& path) const {
    auto written = AtomicFile::write(path.string(), toXML());
    if (!written) {
        return std::unexpected(PropertyListError{
            fmt::format("Cannot write the property list {}: {}", path.string(), written.error().description())});
    }
    return {};
}

std::optional<PropertyList> propertyListFromJSON(const nlohmann::json& value) {
    if (value.is_boolean()) return PropertyList(value.get<bool>());
    if (value.is_number_unsigned()) return PropertyList(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    if (value.is_number_integer()) return PropertyList(value.get<std::int64_t>());
    if (value.is_number_float()) return PropertyList(value.get<double>());
    if (value.is_string()) return PropertyList(value.get<std::string>());
    if (value.is_array()) {
        PropertyList::Array array;
        for (const auto& element : value)
            if (auto converted = propertyListFromJSON(element)) array.push_back(std::move(*converted));
        return PropertyList(std::move(array));
    }
    if (value.is_object()) {
        if (value.size() == 1 && value.contains("$data") && value["$data"].is_string())
            if (auto bytes = base64Decoded(value["$data"].get<std::string>())) return PropertyList(std::move(*bytes));
        PropertyList::Dictionary dictionary;
        for (const auto& [key, element] : value.items())
            if (auto converted = propertyListFromJSON(element)) dictionary.set(key, std::move(*converted));
        return PropertyList(std::move(dictionary));
    }
    return std::nullopt;
}

}  // namespace kelvory
