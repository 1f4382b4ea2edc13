/*
 * Checks how the raw hardware model bytes become display text: cut at the first NUL, with invalid
 * UTF-8 replaced, and "unknown" when nothing was read.
 */
#include <gtest/gtest.h>

#include "smc/FanSensorReader.hpp"

namespace kelvory {
namespace {

TEST(FanSensorReaderModel, ModelText) {
    // Explicit lengths keep the NUL bytes inside the strings.
    struct Case {
        std::optional<std::string> raw;
        std::string text;
    } cases[] = {
        {std::string("Mac16,8\0", 8), "Mac16,8"},
        {std::string("MacBookPro18,3"), "MacBookPro18,3"},
        {std::string("\0abc", 4), ""},
        {std::string(""), "unknown"},
        {std::nullopt, "unknown"},
        {std::string("Mac\xff", 4), "Mac\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(FanSensorReader::hardwareModel(HostFacts{c.raw, false, ""}), c.text);
}

}  // namespace
}  // namespace kelvory
