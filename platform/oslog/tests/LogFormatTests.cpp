/*
 * Checks formatLogMessage against a table of format strings, arguments and expected texts, then
 * against widths far too large to honour. The table covers privacy, number formatting and
 * malformed or mismatched formats. In its rows, strings and objects without a privacy option come
 * out as <private>, while plain numbers are shown.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/oslog/LogFormat.hpp"

namespace kelvory {
namespace {

struct Named {
    std::string description() const { return "Fan 1"; }
};

// The value is set to 2 so that the "Enum %d" row tells the underlying value from the enumerator's
// position, which is 0.
enum class Mode { automatic = 2 };

struct Case {
    const char* format;
    std::vector<LogArgument> arguments;
    const char* expected;
};

TEST(LogFormatTests, PlatformSpecifiersTable) {
    std::string name = "Kelvory";
    // Some rows differ from what C programmers may expect. -1 under %u is widened to 64 bits
    // first, giving 2^64 - 1 rather than 4294967295. 1234.25 and 2.5 are exact ties and round to
    // even, but the double nearest 0.05 lies just above it and gives 0.1. In "[%*d]" the 4 is
    // taken as the width and the 7 as the value.
    const Case cases[] = {
        {"Started %{public}s", {name}, "Started Kelvory"},
        {"Started %s", {name}, "Started <private>"},
        {"Object %{public}@", {Named{}}, "Object Fan 1"},
        {"Object %@", {Named{}}, "Object <private>"},
        {"Hidden %{private}d", {42}, "Hidden <private>"},
        {"Hidden %{sensitive, public}s", {"x"}, "Hidden <private>"},
        {"Count %d", {42}, "Count 42"},
        {"Count %{public}d", {-7}, "Count -7"},
        {"Big %llu", {std::uint64_t{18446744073709551615u}}, "Big 18446744073709551615"},
        {"Long %ld", {std::int64_t{-9000000000}}, "Long -9000000000"},
        {"Unsigned of negative %u", {-1}, "Unsigned of negative 18446744073709551615"},
        {"Flag %{bool}d", {true}, "Flag true"},
        {"Flag %{bool}d", {0}, "Flag false"},
        {"Flag %{public,bool}d", {1}, "Flag true"},
        {"Flag %{BOOL}d", {false}, "Flag NO"},
        {"Speed %.1f", {1234.25}, "Speed 1234.2"},  // exact tie rounds to even
        {"Speed %{public}.1f", {0.05}, "Speed 0.1"},
        {"Temp %.2f°C", {float{36.6f}}, "Temp 36.60°C"},
        {"Whole %.0f", {2.5}, "Whole 2"},
        {"Double as %d", {3.9}, "Double as 3"},
        {"Int as %.1f", {3}, "Int as 3.0"},
        {"Percent 100%%", {}, "Percent 100%"},
        {"%% then %{public}s", {"x"}, "% then x"},
        {"Width [%5d] [%-5d] [%05d]", {42, 42, 42}, "Width [   42] [42   ] [00042]"},
        {"Hex %x %X %#x %o", {255, 255, 255, 8}, "Hex ff FF 0xff 10"},
        {"Char %c%c", {'o', 'k'}, "Char ok"},
        {"Star [%*d]", {4, 7}, "Star [   7]"},
        {"Precision [%{public}.3s]", {"abcdef"}, "Precision [abc]"},
        {"Enum %d", {Mode::automatic}, "Enum 2"},
        {"Number as object %{public}@", {12}, "Number as object 12"},
        {"Errno %{errno}d", {ENOENT}, "Errno [2: No such file or directory]"},
        {"Missing %{public}s and %d", {"one"}, "Missing one and <missing>"},
        {"Extra %d", {1, 2, 3}, "Extra 1"},
        {"Trailing %", {}, "Trailing %"},
        {"Unknown %q and %{public}s", {"x"}, "Unknown %q and x"},
        {"Unclosed %{public", {"x"}, "Unclosed %{public"},
        {"Text for a number %d", {"oops"}, "Text for a number oops"},
        {"Null %{public}s", {static_cast<const char*>(nullptr)}, "Null (null)"},
        {"Arrow pid %d: %{public}s → ok", {812, "status"}, "Arrow pid 812: status → ok"},
    };
    // The format doubles as the failure label, since it tells the rows apart best.
    for (const auto& c : cases) EXPECT_EQ(formatLogMessage(c.format, c.arguments), c.expected) << c.format;
}

TEST(LogFormatTests, HugeWidthsAreBounded) {
    // The first width stands in the format itself and the second comes from the arguments: %*d
    // takes 1000000000 as its width and finds no value left. The bound of 2 * 4096 + 8 = 8200
    // characters leaves room for two capped fields.
    std::vector<LogArgument> arguments{1, 1000000000};
    auto text = formatLogMessage("%999999999d|%*d", arguments);
    EXPECT_LE(text.size(), 2 * 4096u + 8);
}

}  // namespace
}  // namespace kelvory
