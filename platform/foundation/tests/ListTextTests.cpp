/*
 * Checks that ListText::joined links words as the given language does: the conjunction and any
 * comma before it depend on the locale, and an empty list gives empty text.
 */
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "platform/foundation/ListText.hpp"

namespace kelvory {
namespace {

TEST(ListText, JoinsLikeTheListFormatterOfTheLanguage) {
    struct Case {
        std::vector<std::string> items;
        std::string locale;
        std::string expected;
    } cases[] = {
        {{}, "en_US", ""},
        {{"Wi‑Fi"}, "en_US", "Wi‑Fi"},
        {{"a", "b"}, "en_US", "a and b"},
        {{"a", "b", "c"}, "en_US", "a, b, and c"},
        {{"a", "b", "c"}, "de", "a, b und c"},
        {{"Éclair", "Straße"}, "fr", "Éclair et Straße"},
    };
    for (const auto& c : cases) EXPECT_EQ(ListText::joined(c.items, c.locale), c.expected) << c.locale;
}

TEST(ListText, TheCLocaleReadsAsUSEnglish) {
    // ICU's default locale is shared by the whole process, so it is saved here and put back for
    // later tests.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
    EXPECT_EQ(ListText::joined({"a", "b", "c"}), "a, b, and c");
    icu::Locale::setDefault(before, status);
}

}  // namespace
}  // namespace kelvory
