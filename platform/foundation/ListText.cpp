/*
 * Turns a list of names into one phrase with ICU's list formatter. The one-argument form finds the
 * user's locale and hands over to the two-argument form, which converts the items to ICU's UTF-16
 * strings, formats them and converts the result back to UTF-8. When ICU reports a failure, the
 * items are joined with commas instead, so callers get text and have no error to handle.
 */
#include "platform/foundation/ListText.hpp"

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstring>
#include <memory>

namespace kelvory {

namespace {

std::string userLocale() {
    const icu::Locale& current = icu::Locale::getDefault();
    // Under LC_ALL=C, ICU's default carries the variant "POSIX".
    if (std::strcmp(current.getVariant(), "POSIX") == 0 || std::strlen(current.getLanguage()) == 0) return "en_US";
    return current.getName();
}

// Plain joining with ", " when ICU cannot make a formatter (no data for the locale).
std::string plainJoined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += ", ";
        text += item;
    }
    return text;
}

}  // namespace

std::string ListText::joined(const std::vector<std::string>& items) { return joined(items, userLocale()); }

std::string ListText::joined(const std::vector<std::string>& items, const std::string& locale) {
    if (items.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::createFromName(locale.c_str()), status));
    if (U_FAILURE(status) || !formatter) return plainJoined(items);
    std::vector<icu::UnicodeString> pieces;
    pieces.reserve(items.size());
    for (const auto& item : items) pieces.push_back(icu::UnicodeString::fromUTF8(item));
    icu::UnicodeString result;
    // The same status is passed on, so it must be checked again after formatting.
    formatter->format(pieces.data(), static_cast<int32_t>(pieces.size()), result, status);
    if (U_FAILURE(status)) return plainJoined(items);
    std::string text;
    result.toUTF8String(text);
    return text;
}

}  // namespace kelvory
