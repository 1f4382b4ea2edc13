#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace kelvory {

// The text string interpolation gives a Double: the shortest digits that read back as the
// same value, in decimal form from 0.0001 up to 2^53 and in exponent form outside it
// ("0.0001", "2000.0", "1e-05", "1e+16", "-0.0", "inf", "nan").
std::string doubleDescription(double value);

// The number as the JSON encoder writes it: doubleDescription without a trailing ".0"
// ("2000", "-0", "1e+16"). Only meaningful for finite values; callers refuse the others.
std::string jsonNumberText(double value);

// printf-style formatting in the C locale whatever the process or thread locale is:
// "%.1f" rounds the exact binary value, exact ties to even, as the platform does.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The number with exactly `fractionDigits` fraction digits, as a locale (empty: the current
// one) writes it for people: "0.10" in en_US, "0,10" in de_DE.
std::string localizedDecimal(double value, int fractionDigits, std::string_view locale = {});
std::string vformatted(const char* format, std::va_list arguments)
    __attribute__((format(printf, 1, 0)));

}  // namespace kelvory
