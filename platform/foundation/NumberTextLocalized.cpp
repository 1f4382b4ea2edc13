// The locale-dependent part of NumberText, apart so that a program formatting only the
// fixed forms does not load ICU.
#include "platform/foundation/NumberText.hpp"

#include <memory>
#include <string>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace kelvory {

std::string localizedDecimal(double value, int fractionDigits, std::string_view locale) {
    const icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(where, status));
    if (U_FAILURE(status) || !format) return formatted("%.*f", fractionDigits, value);
    format->setMinimumFractionDigits(fractionDigits);
    format->setMaximumFractionDigits(fractionDigits);
    icu::UnicodeString text;
    format->format(value, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace kelvory
