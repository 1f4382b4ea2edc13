/*
 * Feeds quoted key and value text to StringsFile::parse and checks both outcomes of its result.
 * Well-formed text gives a map that is looked up by key, and malformed text gives an error whose
 * description begins with the line it was found on.
 */
#include <gtest/gtest.h>

#include "platform/foundation/StringsFile.hpp"

namespace kelvory {
namespace {

TEST(StringsFile, ReadsPairsBareWordsShortFormsAndEscapes) {
    const auto parsed = StringsFile::parse(
        "\xEF\xBB\xBF/* restricted */\n"
        "\"applelogo\" = \"com.apple\";\n"
        "// one per line\n"
        "bare.word = value-1;\n"
        "\"alone\";\n"
        "\"esc\" = \"a\\\"b\\\\c\\n\\U00e9\\UD800\";\n"
        "\"applelogo\" = \"again\";");
    ASSERT_TRUE(parsed) << parsed.error().description();
    // Five entries are read, but applelogo occurs twice and the later value replaces the earlier
    // one, so four keys remain.
    EXPECT_EQ(parsed->size(), 4u);
    EXPECT_EQ(parsed->string("applelogo"), "again");
    EXPECT_EQ(parsed->string("bare.word"), "value-1");
    EXPECT_EQ(parsed->string("alone"), "alone");
    // \U00e9 becomes the two bytes C3 A9. \UD800 is a lone surrogate, which has no UTF-8 form, so
    // it reads as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(parsed->string("esc"), "a\"b\\c\n\xC3\xA9\xEF\xBF\xBD");
    EXPECT_TRUE(StringsFile::parse("  /* nothing */ ")->empty());
}

TEST(StringsFile, MalformedTextGivesAnErrorNamingTheLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"\"a\" = \"b\"", "line 1: expected “;” after a value"},
        {"\"a\" \"b\";", "line 1: expected “=” or “;” after a key"},
        {"\n\"a\" = \"b", "line 2: a string is never closed"},
        {"\"a\" = \"\\U12\";", "line 1: \\U needs four hexadecimal digits"},
        {"/* open", "line 1: a comment is never closed"},
        {"= \"b\";", "line 1: expected a quoted string or a word"},
        {"\"a\" = (1, 2);", "line 1: expected a quoted string or a word"},
    };
    for (const auto& c : cases) {
        auto parsed = StringsFile::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().description(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace kelvory
