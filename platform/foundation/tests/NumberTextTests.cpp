/*
 * Fixes the text that number formatting must give whatever locale is active. Tables cover
 * doubleDescription, jsonNumberText and the printf-like formatted(), including rounding and the
 * switch to exponents. CommaLocaleTest then builds a locale with a decimal comma and activates it
 * for the thread or the process, to show that the output keeps its point. Only localizedDecimal,
 * which takes a locale by name, is expected to vary.
 */
#include "platform/foundation/NumberText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale.h>
#include <unistd.h>

namespace kelvory {
namespace {

// The two texts differ only for whole numbers in decimal form, where description keeps ".0" and
// json drops it: 100.0 gives "100.0" and "100".
struct DoubleCase {
    double value;
    const char* description;
    const char* json;
};

// gtest finds this by argument-dependent lookup and uses it to show the parameter in its messages,
// in place of raw bytes.
void PrintTo(const DoubleCase& c, std::ostream* out) { *out << c.description; }

class DoubleDescriptionTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleDescriptionTest, WritesThePlatformText) {
    const auto& c = GetParam();
    EXPECT_EQ(doubleDescription(c.value), c.description);
    EXPECT_EQ(jsonNumberText(c.value), c.json);
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Digits are the fewest that read back as the same double, so 0.1 + 0.2 needs seventeen.
// 9007199254740992 is the last value here in decimal form; the next double, 9007199254740994,
// takes an exponent. Exponents carry a sign and at least two digits, as in 1e-05.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleDescriptionTest,
    testing::Values(
        DoubleCase{0.0, "0.0", "0"}, DoubleCase{-0.0, "-0.0", "-0"},
        DoubleCase{kInfinity, "inf", "inf"}, DoubleCase{-kInfinity, "-inf", "-inf"},
        DoubleCase{std::nan(""), "nan", "nan"},
        DoubleCase{1.0, "1.0", "1"}, DoubleCase{-1.5, "-1.5", "-1.5"}, DoubleCase{0.5, "0.5", "0.5"},
        DoubleCase{2000.0, "2000.0", "2000"}, DoubleCase{100.0, "100.0", "100"},
        DoubleCase{123.45, "123.45", "123.45"},
        DoubleCase{0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        DoubleCase{0.35000000000000003, "0.35000000000000003", "0.35000000000000003"},
        // Decimal form reaches down to 0.0001 and up to 2^53.
        DoubleCase{0.0001, "0.0001", "0.0001"}, DoubleCase{0.00012, "0.00012", "0.00012"},
        DoubleCase{0.00009999, "9.999e-05", "9.999e-05"},
        DoubleCase{0.00001, "1e-05", "1e-05"}, DoubleCase{0.000012, "1.2e-05", "1.2e-05"},
        DoubleCase{-0.000012, "-1.2e-05", "-1.2e-05"},
        DoubleCase{1e15, "1000000000000000.0", "1000000000000000"},
        DoubleCase{9007199254740992.0, "9007199254740992.0", "9007199254740992"},
        DoubleCase{9007199254740994.0, "9.007199254740994e+15", "9.007199254740994e+15"},
        DoubleCase{1e16, "1e+16", "1e+16"}, DoubleCase{-1e16, "-1e+16", "-1e+16"},
        DoubleCase{12345678901234567890.0, "1.2345678901234567e+19", "1.2345678901234567e+19"},
        DoubleCase{1e100, "1e+100", "1e+100"}, DoubleCase{1e-300, "1e-300", "1e-300"},
        DoubleCase{5e-324, "5e-324", "5e-324"},
        DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"}));

struct FormatCase {
    const char* format;
    double value;
    const char* expected;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.format << " of " << c.value; }

class FormattedTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormattedTest, RoundsTheExactBinaryValueWithTiesToEven) {
    const auto& c = GetParam();
    EXPECT_EQ(formatted(c.format, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormattedTest,
    testing::Values(FormatCase{"%.0f", 44.5, "44"}, FormatCase{"%.0f", 45.5, "46"},
                    FormatCase{"%.0f", 0.5, "0"}, FormatCase{"%.0f", -0.5, "-0"},
                    FormatCase{"%.0f", 1.5, "2"}, FormatCase{"%.0f", 2.5, "2"},
                    FormatCase{"%.1f", 0.25, "0.2"}, FormatCase{"%.1f", 0.35, "0.3"},  // 0.34999…
                    FormatCase{"%.1f", 0.45, "0.5"},                                 // 0.45000…01
                    FormatCase{"%.2f", 2.675, "2.67"},                               // 2.67499…
                    FormatCase{"%.1f", 72.0, "72.0"}, FormatCase{"%5.1f °C", 9.96, " 10.0 °C"}));

TEST(FormattedTest, TakesIntegersAndTextAndLongResults) {
    EXPECT_EQ(formatted("%02d:%02d", 7, 5), "07:05");
    EXPECT_EQ(formatted("%s → %d", "fan", -3), "fan → -3");
    // Long enough to show that the result is not cut to a small fixed buffer.
    const std::string longText(5000, 'x');
    EXPECT_EQ(formatted("[%s]", longText.c_str()), "[" + longText + "]");
    EXPECT_EQ(formatted("%s", ""), "");
}

// A locale whose decimal separator is a comma, built in a temporary folder because the
// machine may have none installed (the ASCII character map keeps localedef quick).
class CommaLocaleTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("kelvory-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        const auto source = folder_ / "comma.src";
        // U002C is the comma and U002E the full stop, so the two separators swap their usual
        // English roles.
        std::ofstream(source) << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                                 "grouping 3;3\nEND LC_NUMERIC\n";
        // The -c option writes the locale even if localedef warns. Its exit status is ignored
        // because newlocale below decides whether a usable locale exists.
        const std::string command = "localedef -c -i '" + source.string() + "' -f ANSI_X3.4-1968 '" +
                                    (folder_ / "kv_KV").string() + "' >/dev/null 2>&1";
        (void)std::system(command.c_str());
        ::setenv("LOCPATH", folder_.c_str(), 1);
        // glibc searches the LOCPATH folder, so the variable has to be set before this call. A
        // null result skips the test.
        locale_ = newlocale(LC_NUMERIC_MASK, "kv_KV", static_cast<locale_t>(nullptr));
        if (!locale_) GTEST_SKIP() << "no way to make a comma locale here";
    }

    // Runs after a skipped SetUp as well, hence the null check before freeing.
    void TearDown() override {
        if (locale_) freelocale(locale_);
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(folder_);
    }

    std::filesystem::path folder_;
    locale_t locale_ = nullptr;
};

TEST_F(CommaLocaleTest, FormattingIgnoresTheThreadLocale) {
    // uselocale changes the calling thread only. All texts are collected first and the previous
    // locale restored before any assertion, so an early return cannot leave the thread on a locale
    // that TearDown frees.
    const locale_t previous = uselocale(locale_);
    char plain[32];
    std::snprintf(plain, sizeof plain, "%.2f", 1.5);
    const std::string viaFormatted = formatted("%.2f", 1.5);
    const std::string description = doubleDescription(1.5);
    uselocale(previous);

    ASSERT_STREQ(plain, "1,50");  // the locale really is in effect
    EXPECT_EQ(viaFormatted, "1.50");
    EXPECT_EQ(description, "1.5");
}

TEST_F(CommaLocaleTest, FormattingIgnoresTheProcessLocale) {
    // Copied into a string because a later setlocale call may overwrite the storage it returns.
    const std::string saved = setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(setlocale(LC_NUMERIC, "kv_KV"), nullptr);
    const std::string viaFormatted = formatted("%.1f", 0.25);
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(viaFormatted, "0.2");
}

TEST(NumberText, LocalizedDecimalsFollowTheLocale) {
    // The second argument fixes the number of decimals: 0.1 is padded to 0.10, and 0.125 at one
    // decimal is cut to 0.1.
    EXPECT_EQ(localizedDecimal(0.1, 2, "en_US"), "0.10");
    EXPECT_EQ(localizedDecimal(0.1, 2, "de_DE"), "0,10");
    EXPECT_EQ(localizedDecimal(1.0, 2, "fr_FR"), "1,00");
    EXPECT_EQ(localizedDecimal(0.125, 1, "en_US"), "0.1");
}

}  // namespace
}  // namespace kelvory
