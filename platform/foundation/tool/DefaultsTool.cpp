// `defaults`: reads and writes user defaults from the command line, on the same
// preferences files the library uses.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/Paths.hpp"
#include "platform/foundation/UserDefaults.hpp"

using namespace kelvory;

namespace {

// Exit status for a command line that can't be carried out as written. The commands return 1
// instead when a domain or key is missing or a write fails.
constexpr int usageStatus = 64;

// Writes to stderr so that stdout carries results alone, and returns the status so that a caller
// can end with "return usage()".
int usage() {
    std::fputs(
        "usage: defaults read DOMAIN [KEY]\n"
        "       defaults read-type DOMAIN KEY\n"
        "       defaults write DOMAIN KEY [-bool|-boolean|-int|-integer|-float|-double|-string|-data] VALUE\n"
        "       defaults write DOMAIN KEY -array [[TYPE] VALUE ...]\n"
        "       defaults write DOMAIN KEY -dict [KEY [TYPE] VALUE ...]\n"
        "       defaults delete DOMAIN [KEY]\n"
        "       defaults domains\n"
        "DOMAIN is a domain name such as com.pomerind.kelvory, or -g for NSGlobalDomain.\n"
        "-bool takes YES, NO, true, false, 1 or 0; a VALUE without a type is written as a string.\n",
        stderr);
    return usageStatus;
}

std::string pad(int level) { return std::string(static_cast<std::size_t>(level) * 4, ' '); }

// Old-style property-list quoting: bare when only safe characters, else quoted with
// escapes, characters outside ASCII as \Uxxxx (UTF-16 units).
std::string quoted(std::string_view text) {
    // Letters and digits are compared as ASCII ranges, so the locale has no say in what needs
    // quotes.
    auto safe = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    };
    // An empty string starts out as not bare and prints as "", which keeps it visible in a
    // listing.
    bool bare = !text.empty();
    for (unsigned char c : text) bare = bare && safe(c);
    if (bare) return std::string(text);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII takes one byte and is finished here; control characters without a short escape
        // become \U and four hex digits, so byte 0x01 gives \U0001.
        if (c < 0x80) {
            ++i;
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else if (c == '\n') out += "\\n";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7f) out += fmt::format("\\U{:04x}", c);
            else out += static_cast<char>(c);
            continue;
        }
        // Decode one UTF-8 sequence; a malformed byte becomes U+FFFD.
        int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C3 A9
        // the code starts as 3 and becomes (3 << 6) | 0x29 = 0xe9, printed as \U00e9. A stray
        // continuation byte has length 0 and is malformed.
        std::uint32_t code = length == 4 ? (c & 0x07u) : length == 3 ? (c & 0x0fu) : (c & 0x1fu);
        // The whole sequence must lie inside the text before the loop reads ahead, so a character
        // cut off at the end counts as malformed.
        bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xc0) != 0x80) valid = false;
            else code = (code << 6) | (next & 0x3fu);
        }
        // Well-formed bits can still be bad UTF-8: codes past U+10FFFF, lone surrogates, and
        // overlong forms such as C0 80, which decodes to 0 in two bytes.
        if (valid && (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || (length == 2 && code < 0x80) ||
                      (length == 3 && code < 0x800) || (length == 4 && code < 0x10000)))
            valid = false;
        // Moving on by one byte lets decoding pick up again at the next character. A lone E2 82 at
        // the end therefore gives \Ufffd twice, once per byte.
        if (!valid) {
            code = 0xfffd;
            length = 1;
        }
        i += static_cast<std::size_t>(length);
        // Codes above U+FFFF need two UTF-16 units. U+1F600 less 0x10000 is 0xf600; its upper ten
        // bits give d83d and its lower ten de00, so it prints as \Ud83d\Ude00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out += fmt::format("\\U{:04x}\\U{:04x}", 0xd800 + (code >> 10), 0xdc00 + (code & 0x3ff));
        } else {
            out += fmt::format("\\U{:04x}", code);
        }
    }
    return out + "\"";
}

// Shifts the date from its own reference point to Unix time and prints it in UTC, to the whole
// second.
std::string dateText(const DefaultsValue::Date& date) {
    double unix = date.sinceReferenceDate + DefaultsValue::Date::referenceDateUnixTime;
    std::time_t seconds = static_cast<std::time_t>(unix);
    // The cast drops the fraction towards zero, which is upwards for negative times. At -0.5 it
    // gives 0, and the step back to -1 prints 1969-12-31 23:59:59.
    if (static_cast<double>(seconds) > unix) --seconds;  // floor for dates before 1970
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return buffer;
}

// A scalar as it prints on its own (strings unquoted).
std::string scalarText(const DefaultsValue& value) {
    // Each accessor is dereferenced only under its matching kind. Arrays and dictionaries fall to
    // the default and give an empty string, so callers send those to describe instead.
    switch (value.kind()) {
    case DefaultsValue::Kind::boolean: return *value.boolValue() ? "1" : "0";
    case DefaultsValue::Kind::integer: return fmt::format("{}", *value.integerValue());
    case DefaultsValue::Kind::real: return fmt::format("{}", *value.doubleValue());
    case DefaultsValue::Kind::string: return *value.stringValue();
    // Two bytes 01 and ff print as {length = 2, bytes = 0x01ff}. The doubled braces in the format
    // are how fmt writes literal ones.
    case DefaultsValue::Kind::data: {
        std::string hex;
        for (auto byte : *value.dataValue()) hex += fmt::format("{:02x}", byte);
        return fmt::format("{{length = {}, bytes = 0x{}}}", value.dataValue()->size(), hex);
    }
    case DefaultsValue::Kind::date: return dateText(*value.dateValue());
    default: return {};
    }
}

// The description of a value at a nesting level: containers start with their own
// indentation, as the platform's property-list descriptions do.
std::string describe(const DefaultsValue& value, int level) {
    // Calls itself for each element one level deeper. Every dictionary entry ends in a semicolon,
    // while array elements have commas between them and none after the last. Because a container
    // adds its own indentation, one nested in a top-level array has eight spaces before its
    // bracket: four from the parent and four of its own.
    if (const auto* dictionary = value.dictionaryValue()) {
        std::string out = pad(level) + "{\n";
        for (const auto& [key, element] : *dictionary)
            out += pad(level + 1) + quoted(key) + " = " + describe(element, level + 1) + ";\n";
        return out + pad(level) + "}";
    }
    if (const auto* array = value.arrayValue()) {
        std::string out = pad(level) + "(\n";
        for (std::size_t i = 0; i < array->size(); ++i)
            out += pad(level + 1) + describe((*array)[i], level + 1) + (i + 1 < array->size() ? ",\n" : "\n");
        return out + pad(level) + ")";
    }
    std::string text = scalarText(value);
    // Dates are quoted along with strings because their text contains spaces; numbers, booleans
    // and data go out as they are.
    if (value.kind() == DefaultsValue::Kind::string || value.kind() == DefaultsValue::Kind::date) return quoted(text);
    return text;
}

// A real number is reported as float whether it was written with -float or -double, since both
// flags store the same kind.
std::string typeName(const DefaultsValue& value) {
    switch (value.kind()) {
    case DefaultsValue::Kind::boolean: return "boolean";
    case DefaultsValue::Kind::integer: return "integer";
    case DefaultsValue::Kind::real: return "float";
    case DefaultsValue::Kind::string: return "string";
    case DefaultsValue::Kind::data: return "data";
    case DefaultsValue::Kind::date: return "date";
    case DefaultsValue::Kind::array: return "array";
    case DefaultsValue::Kind::dictionary: return "dictionary";
    }
    return "unknown";
}

std::string domainArgument(std::string_view argument) {
    if (argument == "-g" || argument == "-globalDomain") return "NSGlobalDomain";
    return std::string(argument);
}

// Folds case byte by byte. The casts matter because std::tolower is undefined for negative char
// values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Takes an optional sign and then digits alone, to the end of the text. Checking this first keeps
// out what strtoll would let through, such as leading spaces or trailing letters.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    std::string copy(text.substr(text[0] == '+' ? 1 : 0));
    // strtoll sets errno on overflow but doesn't clear it on success, so an old value has to go
    // first. 9223372036854775808 is then refused, while -9223372036854775808 is accepted.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

// The number must use up the whole text, so "1.5x" is refused. Other forms that strtod knows, such
// as exponents and hexadecimal, are accepted.
std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// Reads hex digits in either case, with optional angle brackets and spaces anywhere between: "<0a
// 1B>" gives the bytes 0x0a and 0x1b. Empty text gives empty data, not a failure.
std::optional<DefaultsValue::Data> parseHex(std::string_view text) {
    if (text.starts_with("<") && text.ends_with(">")) text = text.substr(1, text.size() - 2);
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    // Two digits make a byte, so an odd count is refused; this also lets the loop read digits[i +
    // 1] without a further check.
    if (digits.size() % 2 != 0) return std::nullopt;
    DefaultsValue::Data bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = nibble(digits[i]), low = nibble(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// -array and -dict are left out on purpose of parsing: write handles them itself, and inside a
// list they are taken as plain strings, so the command line can't nest containers.
bool isTypeFlag(std::string_view flag) {
    return flag == "-bool" || flag == "-boolean" || flag == "-int" || flag == "-integer" || flag == "-float" ||
           flag == "-double" || flag == "-string" || flag == "-data";
}

// A value given with a type flag (or none, for a string). Prints why when it can't be read.
std::optional<DefaultsValue> typedValue(std::string_view flag, std::string_view text) {
    // With no flag any text is accepted as a string, so this case can't fail.
    if (flag.empty() || flag == "-string") return DefaultsValue(std::string(text));
    if (flag == "-bool" || flag == "-boolean") {
        if (equalsIgnoringCase(text, "yes") || equalsIgnoringCase(text, "true") || text == "1") return DefaultsValue(true);
        if (equalsIgnoringCase(text, "no") || equalsIgnoringCase(text, "false") || text == "0") return DefaultsValue(false);
    } else if (flag == "-int" || flag == "-integer") {
        if (auto value = parseInteger(text)) return DefaultsValue(*value);
    } else if (flag == "-float" || flag == "-double") {
        if (auto value = parseDouble(text)) return DefaultsValue(*value);
    } else if (flag == "-data") {
        if (auto value = parseHex(text)) return DefaultsValue(std::move(*value));
    }
    // Every branch that couldn't read its text ends up here. The lengths are passed along because
    // a string_view needn't end in a null character.
    std::fprintf(stderr, "Could not parse: %.*s.  Expected a value for %.*s.\n", static_cast<int>(text.size()),
                 text.data(), static_cast<int>(flag.size()), flag.data());
    return std::nullopt;
}

// Reads [TYPE] VALUE pairs from arguments[at]; advances at.
std::optional<DefaultsValue> nextItem(const std::vector<std::string>& arguments, std::size_t& at) {
    // Nothing is returned both when the arguments have run out and when a flag has no value after
    // it. From "-int 5 x" the first call gives 5 and moves two places, the second gives the string
    // x and moves one. After "-string" even "-int" is taken as a value.
    if (at >= arguments.size()) return std::nullopt;
    std::string flag;
    if (isTypeFlag(arguments[at])) {
        flag = arguments[at++];
        if (at >= arguments.size()) return std::nullopt;
    }
    return typedValue(flag, arguments[at++]);
}

void printMissingPair(const std::string& domain, const std::string& key) {
    std::fprintf(stderr, "The domain/default pair of (%s, %s) does not exist\n", domain.c_str(), key.c_str());
}

// arguments[0] is the command, so two arguments mean a whole domain and three a single key. Asking
// for a type needs the key.
int read(const std::vector<std::string>& arguments, bool typeOnly) {
    if (arguments.size() < 2 || arguments.size() > 3 || (typeOnly && arguments.size() != 3)) return usage();
    std::string domain = domainArgument(arguments[1]);
    if (!UserDefaults::isValidDomainName(domain)) return usage();
    auto contents = UserDefaults::persistentDomain(domain);
    if (arguments.size() == 2) {
        if (!contents) {
            std::fprintf(stderr, "Domain %s does not exist\n", domain.c_str());
            return 1;
        }
        std::printf("%s\n", describe(DefaultsValue(*contents), 0).c_str());
        return 0;
    }
    const std::string& key = arguments[2];
    // The empty iterator is only a placeholder for a missing domain. The next condition tests
    // contents first, so it is never compared.
    auto found = contents ? contents->find(key) : DefaultsValue::Dictionary::iterator{};
    if (!contents || found == contents->end()) {
        printMissingPair(domain, key);
        return 1;
    }
    if (typeOnly) {
        std::printf("Type is %s\n", typeName(found->second).c_str());
        return 0;
    }
    const auto& value = found->second;
    bool container = value.arrayValue() || value.dictionaryValue();
    // A string on its own prints without quotes or escapes, ready for use in a script; inside a
    // container describe quotes it where needed.
    std::printf("%s\n", (container ? describe(value, 0) : scalarText(value)).c_str());
    return 0;
}

int write(const std::vector<std::string>& arguments) {
    if (arguments.size() < 4) return usage();
    std::string domain = domainArgument(arguments[1]);
    const std::string& key = arguments[2];
    if (!UserDefaults::isValidDomainName(domain)) return usage();
    std::optional<DefaultsValue> value;
    const std::string& flag = arguments[3];
    // Index of the first argument after the flag, where the items of an array or dictionary begin.
    std::size_t at = 4;
    // With no items after it, -array stores an empty array. One unreadable item abandons the whole
    // command before anything is written.
    if (flag == "-array") {
        DefaultsValue::Array array;
        while (at < arguments.size()) {
            auto item = nextItem(arguments, at);
            if (!item) return usage();
            array.push_back(std::move(*item));
        }
        value = DefaultsValue(std::move(array));
    } else if (flag == "-dict") {
        DefaultsValue::Dictionary dictionary;
        while (at < arguments.size()) {
            // Dictionary keys come without a type and are taken as they are, even if they look
            // like a flag. A key with no value ends in the usage text, and a repeated key keeps
            // its last value.
            std::string entryKey = arguments[at++];
            auto item = nextItem(arguments, at);
            if (!item) return usage();
            dictionary.insert_or_assign(entryKey, std::move(*item));
        }
        value = DefaultsValue(std::move(dictionary));
    } else if (isTypeFlag(flag)) {
        if (arguments.size() != 5) return usage();
        value = typedValue(flag, arguments[4]);
        // typedValue has already said what was wrong, so the usage text isn't printed on top of
        // it.
        if (!value) return usageStatus;
    } else {
        // An untyped value may not start with a dash, so a mistyped flag isn't stored as text.
        // Writing "-5" as a string takes -string.
        if (arguments.size() != 4 || flag.starts_with("-")) return usage();
        value = DefaultsValue(flag);
    }
    auto defaults = UserDefaults::withSuiteName(domain);
    // The change counts as done only when synchronize succeeds too; if set fails, synchronize
    // isn't tried.
    if (!defaults->set(*value, key) || !defaults->synchronize()) {
        std::fprintf(stderr, "Could not write domain %s; exiting\n", UserDefaults::pathForDomain(domain).c_str());
        return 1;
    }
    return 0;
}

int remove(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments.size() > 3) return usage();
    std::string domain = domainArgument(arguments[1]);
    if (!UserDefaults::isValidDomainName(domain)) return usage();
    // Read before anything is removed, so that a missing domain or key is reported as an error and
    // not passed over as a successful removal.
    auto contents = UserDefaults::persistentDomain(domain);
    if (arguments.size() == 2) {
        if (!contents) {
            std::fprintf(stderr, "Domain (%s) not found.\nDefaults have not been changed.\n", domain.c_str());
            return 1;
        }
        if (!UserDefaults::removePersistentDomain(domain)) {
            std::fprintf(stderr, "Could not write domain %s; exiting\n", UserDefaults::pathForDomain(domain).c_str());
            return 1;
        }
        return 0;
    }
    const std::string& key = arguments[2];
    if (!contents || !contents->contains(key)) {
        printMissingPair(domain, key);
        return 1;
    }
    auto defaults = UserDefaults::withSuiteName(domain);
    if (!defaults->removeObject(key) || !defaults->synchronize()) {
        std::fprintf(stderr, "Could not write domain %s; exiting\n", UserDefaults::pathForDomain(domain).c_str());
        return 1;
    }
    return 0;
}

// Lists the domains by the names of their .json files. A folder that can't be opened counts as
// empty: the output is a blank line and the status 0.
int domains(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return usage();
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(Paths::preferences().c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            std::string_view name = entry->d_name;
            // The length test asks for at least one character before ".json". Hidden files are
            // skipped, and the global domain is left out of the list. The name is copied because
            // the next readdir may overwrite the entry.
            if (name.size() > 5 && name.ends_with(".json") && !name.starts_with(".") && name != "NSGlobalDomain.json")
                names.emplace_back(name.substr(0, name.size() - 5));
        }
        ::closedir(folder);
    }
    // readdir promises no order, so sorting keeps the output the same from run to run.
    std::sort(names.begin(), names.end());
    std::string line;
    for (const auto& name : names) line += (line.empty() ? "" : ", ") + name;
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Drops the program name, so the command is arguments[0] and its operands start at index 1,
    // which the size checks in each command count on.
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usage();
    // What of a domain's file can't be read is said on stderr; what can is read as usual.
    UserDefaults::setProblemReporter([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    const std::string& command = arguments[0];
    if (command == "read") return read(arguments, false);
    if (command == "read-type") return read(arguments, true);
    if (command == "write") return write(arguments);
    if (command == "delete") return remove(arguments);
    if (command == "domains") return domains(arguments);
    return usage();
}
