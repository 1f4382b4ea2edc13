/*
 * Turns the words of a start command into a Length, or into an error message meant for the user.
 * length() chooses a branch by the kind word and passes the value on to minutes(), to time() or to
 * a search of the running apps. Digits are checked before any conversion, so stray spaces or
 * trailing letters are refused instead of skipped. No state is kept between calls.
 */
#include "keepawake/KeepAwakeControlInput.hpp"

#include <charconv>

#include "platform/foundation/UnicodeText.hpp"

namespace kelvory::KeepAwake::ControlInput {

namespace {

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// An optional sign, then ASCII digits and nothing else, fitting 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // from_chars accepts a leading minus but not a plus, so the sign is split off and only a minus
    // is put back: "+30" is parsed as "30".
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Also refuses an empty text, a lone sign and a second sign such as "--5".
    if (!allDigits(digits)) return std::nullopt;
    std::int64_t value = 0;
    std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    // A number too large for 64 bits passes the digit check and is caught here.
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::int64_t, InputError> minutes(const std::optional<std::string>& text, const std::string& word) {
    if (!text) return std::unexpected(InputError{"'" + word + "' needs a number of minutes, e.g. " + word + " 30."});
    // 0, 1441 and "abc" all fail this test and share the message below.
    if (auto value = decimalInteger(*text); value && *value >= 1 && *value <= 1440) return *value;
    return std::unexpected(InputError{"'" + *text + "' isn't a number of minutes from 1 to 1440."});
}

std::optional<std::pair<int, int>> time(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    const std::string_view hour(text.data(), colon);
    const std::string_view minute(text.data() + colon + 1, text.size() - colon - 1);
    // "9:05" passes, while "9:5" and "009:05" don't. The checks also keep std::stoi below from
    // throwing, since it sees one or two digits.
    if (hour.empty() || hour.size() > 2 || minute.size() != 2 || !allDigits(hour) || !allDigits(minute))
        return std::nullopt;
    const int h = std::stoi(std::string(hour));
    const int m = std::stoi(std::string(minute));
    if (h > 23 || m > 59) return std::nullopt;
    return std::pair{h, m};
}

std::expected<Length, InputError> length(const std::optional<std::string>& kind, const std::optional<std::string>& value,
                                         const std::vector<App>& runningApps) {
    // A missing kind becomes an empty word, matches no branch and ends in the unknown kind error.
    const std::string word = kind.value_or("");
    if (word == "indefinitely") {
        if (value) return std::unexpected(InputError{"'indefinitely' takes no value."});
        return Length::indefinitely();
    }
    if (word == "for") {
        auto count = minutes(value, "for");
        if (!count) return std::unexpected(count.error());
        // "for 30" gives 30 * 60 = 1800 seconds.
        return Length::duration(static_cast<double>(*count) * 60);
    }
    if (word == "until") {
        if (!value) return std::unexpected(InputError{"'until' needs a time, e.g. until 18:30."});
        auto parsed = time(*value);
        if (!parsed)
            return std::unexpected(
                InputError{"'" + *value + "' isn't a time. Use HH:MM on a 24-hour clock, e.g. 18:30."});
        return Length::until(parsed->first, parsed->second);
    }
    if (word == "until-app") {
        if (!value || value->empty())
            return std::unexpected(InputError{"'until-app' needs a bundle id, e.g. until-app com.apple.TextEdit."});
        for (const auto& app : runningApps)
            if (UnicodeText::equalIgnoringCase(app.bundleID, *value)) return Length::untilAppQuits(app);
        return std::unexpected(InputError{"No running app with bundle id '" + *value +
                                          "'. Only apps with a Dock icon can be chosen, as in Settings."});
    }
    return std::unexpected(InputError{"Unknown kind '" + word + "'. One of: indefinitely, for, until, until-app."});
}

}  // namespace kelvory::KeepAwake::ControlInput
