/*
 * Writes doubles as text in fixed, locale-independent forms. A double is reduced to its shortest
 * digits and a decimal exponent, from which doubleDescription lays out decimal or exponent form;
 * jsonNumberText then trims that text. The printf-style functions go another way, through
 * vsnprintf with the calling thread switched to the C locale for the duration of the call.
 */
#include "platform/foundation/NumberText.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string_view>

namespace kelvory {

namespace {

constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

// Shortest round-trip digits and the exponent E with value = 0.d1d2...dn x 10^E.
struct ShortestDigits {
    std::string digits;
    // For 12.5 the digits are "125" and the exponent is 2; for 0.0001 they are "1" and -3.
    int exponent = 0;
};

ShortestDigits shortestDigits(double magnitude) {
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                      std::chars_format::scientific);
    if (error != std::errc{}) std::abort();  // 64 bytes always hold a double
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    // Scientific form: d[.ddd]e(+|-)XX
    const auto e = text.find('e');
    ShortestDigits result;
    for (char c : text.substr(0, e)) {
        if (c != '.') result.digits.push_back(c);
    }
    int scientificExponent = 0;
    std::string_view exponentText = text.substr(e + 1);
    // from_chars accepts a leading minus but not a plus.
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), scientificExponent);
    // Scientific form has one digit before the point and this form has none, so 2e+03 becomes 0.2
    // x 10^4.
    result.exponent = scientificExponent + 1;
    return result;
}

locale_t cLocale() {
    // Made once and never freed. If it fails it stays null, and CLocaleScope then leaves the
    // thread's locale as it is.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Switches this thread to the C locale for its lifetime.
class CLocaleScope {
public:
    CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace

std::string doubleDescription(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // signbit also catches -0.0, which a comparison with zero would miss.
    std::string text = std::signbit(value) ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0) return text + "0.0";

    const auto [digits, exponent] = shortestDigits(magnitude);
    const int count = static_cast<int>(digits.size());

    // An exponent of -3 is 0.0001, the smallest power of ten still in decimal form; 0.00001 has -4
    // and becomes "1e-05".
    if (exponent < -3 || magnitude > kLargestExactInteger) {
        text += digits.front();
        if (count > 1) {
            text += '.';
            text.append(digits, 1);
        }
        const int written = exponent - 1;
        text += written < 0 ? "e-" : "e+";
        const int absolute = written < 0 ? -written : written;
        // At least two exponent digits are written: "1e+16", "1e-05", but "1e+100".
        if (absolute < 10) text += '0';
        text += std::to_string(absolute);
        return text;
    }

    if (exponent <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-exponent), '0');
        text += digits;
    } else if (exponent < count) {
        // The point falls inside the digits: "125" with exponent 2 gives "12.5".
        text.append(digits, 0, static_cast<std::size_t>(exponent));
        text += '.';
        text.append(digits, static_cast<std::size_t>(exponent));
    } else {
        // The digits end at or before the point: "2" with exponent 4 gets three zeros and becomes
        // "2000.0".
        text += digits;
        text.append(static_cast<std::size_t>(exponent - count), '0');
        text += ".0";
    }
    return text;
}

std::string jsonNumberText(double value) {
    std::string text = doubleDescription(value);
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

std::string vformatted(const char* format, std::va_list arguments) {
    CLocaleScope cLocaleScope;
    // A va_list can be walked only once, so the measuring pass takes a copy and the writing pass
    // uses the original.
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) return {};
    // The extra byte holds the terminating zero that vsnprintf writes; the resize below drops it.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string formatted(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::string text = vformatted(format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace kelvory
