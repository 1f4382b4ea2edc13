/*
 * Builds a log message in one pass over the format string. formatLogMessage copies plain text,
 * parses a conversion into a Specifier, takes its argument and decides whether the value may be
 * shown; render then turns the value into text. Conversion letter and stored type may disagree, so
 * the helpers convert the value by its real type instead of trusting the letter. Where printf
 * formatting is needed, printfConversion writes a fresh format that matches the type being passed.
 */
#include "platform/oslog/LogFormat.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/foundation/NumberText.hpp"

namespace kelvory {

namespace {

// An empty width or precision means none was written, which differs from 0: "%f" prints six
// decimals, "%.0f" none.
struct Specifier {
    bool isPublic = false;
    bool isPrivate = false;
    bool asBool = false;
    bool asObjCBool = false;
    bool asErrno = false;
    std::string flags;
    std::optional<int> width;
    std::optional<int> precision;
    char conversion = 0;
};

// Words add up, so "public, bool" sets both marks; unknown words are passed over.
void annotate(Specifier& specifier, std::string_view annotations) {
    while (!annotations.empty()) {
        auto comma = annotations.find(',');
        auto word = annotations.substr(0, comma);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word == "public") specifier.isPublic = true;
        else if (word == "private" || word == "sensitive") specifier.isPrivate = true;
        else if (word == "bool") specifier.asBool = true;
        else if (word == "BOOL") specifier.asObjCBool = true;
        else if (word == "errno") specifier.asErrno = true;
        if (comma == std::string_view::npos) break;
        annotations.remove_prefix(comma + 1);
    }
}

std::int64_t asSigned(const LogArgument::Value& value) {
    struct {
        std::int64_t operator()(std::int64_t v) const { return v; }
        // Values above INT64_MAX wrap to negative ones, so callers that need the unsigned value
        // look for it before calling asSigned.
        std::int64_t operator()(std::uint64_t v) const { return static_cast<std::int64_t>(v); }
        std::int64_t operator()(double v) const {
            // Only NaN differs from itself. The limits below lie just under 2^63 (about 9.223e18),
            // because casting a double that doesn't fit is undefined.
            if (!(v == v)) return 0;
            if (v >= 9.2e18) return INT64_MAX;
            if (v <= -9.2e18) return INT64_MIN;
            return static_cast<std::int64_t>(v);
        }
        std::int64_t operator()(bool v) const { return v ? 1 : 0; }
        std::int64_t operator()(std::string_view) const { return 0; }
        std::int64_t operator()(const std::string&) const { return 0; }
    } visitor;
    return std::visit(visitor, value);
}

double asDouble(const LogArgument::Value& value) {
    if (auto* d = std::get_if<double>(&value)) return *d;
    // Must come before asSigned, which would make a large unsigned value negative.
    if (auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
    return static_cast<double>(asSigned(value));
}

bool isText(const LogArgument::Value& value) {
    return std::holds_alternative<std::string_view>(value) || std::holds_alternative<std::string>(value);
}

// Call only after isText: std::get throws for a value of another type.
std::string_view textOf(const LogArgument::Value& value) {
    if (auto* v = std::get_if<std::string_view>(&value)) return *v;
    return std::get<std::string>(value);
}

// A number as "%@" shows it.
std::string describe(const LogArgument::Value& value) {
    if (isText(value)) return std::string(textOf(value));
    if (auto* d = std::get_if<double>(&value)) return fmt::format("{}", *d);
    if (auto* u = std::get_if<std::uint64_t>(&value)) return fmt::format("{}", *u);
    // Signed integers and bools are left here; a bool shows as 1 or 0.
    return fmt::format("{}", asSigned(value));
}

// Precision cuts first, then width fills: "hello" with width 8 and precision 3 becomes five spaces
// and "hel", or "hel" and five spaces with the "-" flag. Both count bytes. They must not be
// negative, since the cast to size_t would make them huge; formatLogMessage sees to that.
std::string padded(std::string text, const Specifier& specifier) {
    if (specifier.precision && static_cast<std::size_t>(*specifier.precision) < text.size())
        text.resize(static_cast<std::size_t>(*specifier.precision));
    if (specifier.width && static_cast<std::size_t>(*specifier.width) > text.size()) {
        std::string fill(static_cast<std::size_t>(*specifier.width) - text.size(), ' ');
        text = specifier.flags.find('-') != std::string::npos ? text + fill : fill + text;
    }
    return text;
}

// The printf conversion for our own typed value; never sees a caller's format string.
std::string printfConversion(const Specifier& specifier, std::string_view length, char conversion) {
    // Flag "-", width 8, precision 2, length "ll" and "d" give "%-8.2lld".
    std::string out = "%" + specifier.flags;
    if (specifier.width) out += std::to_string(*specifier.width);
    if (specifier.precision) out += "." + std::to_string(*specifier.precision);
    out += length;
    out += conversion;
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
std::string render(const Specifier& specifier, const LogArgument::Value& value) {
    char c = specifier.conversion;
    if (specifier.asBool || specifier.asObjCBool) {
        // Text is true when it isn't empty, a number when it isn't zero. Precision is left out of
        // the padding below, or "%{bool}.2d" would cut "true" to "tr".
        bool truth = isText(value) ? !textOf(value).empty() : asDouble(value) != 0;
        return padded(specifier.asBool ? (truth ? "true" : "false") : (truth ? "YES" : "NO"), Specifier{.flags = specifier.flags, .width = specifier.width});
    }
    if (specifier.asErrno) {
        auto code = asSigned(value);
        return fmt::format("[{}: {}]", code, std::strerror(static_cast<int>(code)));
    }
    if (c == 's' || c == 'S' || c == '@') return padded(describe(value), specifier);
    // Text under a numeric conversion such as "%d" is shown as text, since it has no number to
    // print.
    if (isText(value)) return padded(std::string(textOf(value)), Specifier{.flags = specifier.flags, .width = specifier.width});
    switch (c) {
    case 'd':
    // The "ll" and the cast to long long belong together; changing one alone makes printf misread
    // its argument.
    case 'i': return formatted(printfConversion(specifier, "ll", 'd').c_str(), static_cast<long long>(asSigned(value)));
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        auto* u = std::get_if<std::uint64_t>(&value);
        // An unsigned value keeps all its bits. A negative one was widened to 64 bits with its
        // sign, so -1 under "%x" prints sixteen f's, even if it came from an int.
        auto bits = u ? *u : static_cast<std::uint64_t>(asSigned(value));
        return formatted(printfConversion(specifier, "ll", c).c_str(), static_cast<unsigned long long>(bits));
    }
    case 'p': {
        auto* u = std::get_if<std::uint64_t>(&value);
        auto bits = u ? *u : static_cast<std::uint64_t>(asSigned(value));
        return padded(fmt::format("0x{:x}", bits), Specifier{.flags = specifier.flags, .width = specifier.width});
    }
    case 'c':
    case 'C': {
        // Encodes the code point as UTF-8: 0xE9 is below 0x800 and becomes 0xC0 | 3 = 0xC3 and
        // 0x80 | 0x29 = 0xA9. Surrogates and codes above 0x10FFFF have no encoding and become
        // U+FFFD.
        auto code = static_cast<std::uint32_t>(asSigned(value));
        std::string text;
        if (code < 0x80) text += static_cast<char>(code);
        else if (code < 0x800) text += {static_cast<char>(0xc0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3f))};
        else if (code < 0x10000 && (code < 0xd800 || code > 0xdfff))
            text += {static_cast<char>(0xe0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3f)),
                     static_cast<char>(0x80 | (code & 0x3f))};
        else if (code >= 0x10000 && code <= 0x10ffff)
            text += {static_cast<char>(0xf0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3f)),
                     static_cast<char>(0x80 | ((code >> 6) & 0x3f)), static_cast<char>(0x80 | (code & 0x3f))};
        else text = "\xEF\xBF\xBD";
        return padded(text, Specifier{.flags = specifier.flags, .width = specifier.width});
    }
    // Floating-point conversions end up here. The value is passed as a double, so no length is
    // written, and an integer 3 under "%.1f" prints 3.0.
    default: return formatted(printfConversion(specifier, "", c).c_str(), asDouble(value));
    }
}
#pragma GCC diagnostic pop

bool isConversion(char c) { return std::strchr("diuoxXcCfFeEgGaAsS@p", c) != nullptr; }

}  // namespace

std::string formatLogMessage(std::string_view format, std::span<const LogArgument> arguments) {
    std::string out;
    out.reserve(format.size() + 16 * arguments.size());
    std::size_t next = 0;  // next argument
    // A "*" and a value draw from the same counter, so the parsing order decides who gets which
    // argument: width, precision, then value. Once they run out it gives null and stays there.
    auto take = [&]() -> const LogArgument::Value* { return next < arguments.size() ? &arguments[next++].value() : nullptr; };

    std::size_t i = 0;
    while (i < format.size()) {
        char ch = format[i];
        if (ch != '%') {
            auto percent = format.find('%', i);
            auto end = percent == std::string_view::npos ? format.size() : percent;
            out.append(format.substr(i, end - i));
            i = end;
            continue;
        }
        // Remembers the "%" so that a malformed conversion can be copied from its beginning.
        std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        Specifier specifier;
        bool malformed = false;
        if (i < format.size() && format[i] == '{') {
            auto close = format.find('}', i);
            if (close == std::string_view::npos) {
                // Without the closing brace there is no telling where the conversion ends, so the
                // rest of the format is copied as text.
                malformed = true;
            } else {
                annotate(specifier, format.substr(i + 1, close - i - 1));
                i = close + 1;
            }
        }
        while (!malformed && i < format.size() && std::strchr("-+ #0'", format[i])) {
            // The "'" flag asks for digit grouping in POSIX; it is read past but not handed on.
            if (format[i] != '\'') specifier.flags += format[i];
            ++i;
        }
        auto number = [&]() -> std::optional<int> {
            if (i < format.size() && format[i] == '*') {
                ++i;
                const auto* argument = take();
                // The clamp bounds the padding a caller's number can ask for and keeps the later
                // sign change in range. A missing argument counts as 0.
                return argument ? static_cast<int>(std::clamp<std::int64_t>(asSigned(*argument), -4096, 4096)) : 0;
            }
            std::optional<int> value;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                // Capping at every digit keeps the product from overflowing: "99999" goes 9, 99,
                // 999, 4096, 4096.
                value = std::min(value.value_or(0) * 10 + (format[i] - '0'), 4096);
                ++i;
            }
            return value;
        };
        if (!malformed) {
            specifier.width = number();
            if (specifier.width && *specifier.width < 0) {  // a negative "*" width means left-justified
                specifier.flags += '-';
                // "%*d" with -5 and 42 gives "42" and three spaces.
                specifier.width = -*specifier.width;
            }
            if (i < format.size() && format[i] == '.') {
                ++i;
                // A bare "." means precision 0, as in printf, while a negative "*" counts as no
                // precision at all.
                specifier.precision = number().value_or(0);
                if (*specifier.precision < 0) specifier.precision.reset();
            }
            while (i < format.size() && std::strchr("hlqjztL", format[i])) ++i;
        }
        if (malformed || i >= format.size() || !isConversion(format[i])) {
            // Not a conversion we know: keep the text, consume nothing more.
            auto end = malformed ? format.size() : std::min(i + 1, format.size());
            out.append(format.substr(start, end - start));
            i = end;
            continue;
        }
        specifier.conversion = format[i++];
        // Taken before the privacy check, so a hidden value still uses up its argument and the
        // next conversion gets its own.
        const auto* argument = take();
        if (!argument) {
            out += "<missing>";
            continue;
        }
        bool textual = specifier.conversion == 's' || specifier.conversion == 'S' || specifier.conversion == '@';
        // Private wins when an annotation names both.
        if (specifier.isPrivate || (textual && !specifier.isPublic)) {
            out += "<private>";
            continue;
        }
        out += render(specifier, *argument);
    }
    return out;
}

}  // namespace kelvory
