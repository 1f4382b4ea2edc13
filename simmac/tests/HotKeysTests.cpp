/*
 * Checks how HotKeys builds its system list from a profile section and keeps it beside the
 * combinations that processes add. Bad sections go through configure() and come back as
 * RequestError texts; good ones are seen through holder() and toJSON(). A second configure() after
 * an add() shows which entries a reload replaces.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/HotKeys.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

TEST(HotKeys, ProfileSectionsThatCannotBeMetAreRefused) {
    // The last section holds 49 without modifiers and 49 with 0x400; they collide, so a missing
    // “modifiers” counts as none and that bit is left out of the comparison.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "hotKeys is an object with a list “system”"},
        {{{"system", 49}}, "hotKeys: “system” is a list of hot keys"},
        {{{"system", {49}}}, "hotKeys: a system hot key is an object"},
        {{{"system", {{{"modifiers", 256}}}}}, "hotKeys: a system hot key needs “keyCode”"},
        {{{"system", {{{"keyCode", -1}}}}}, "hotKeys: “keyCode” is a whole number"},
        {{{"system", {{{"keyCode", 49}, {"modifiers", "cmd"}}}}}, "hotKeys: “modifiers” is a whole number"},
        {{{"system", {{{"keyCode", 49}}, {{"keyCode", 49}, {"modifiers", 0x400}}}}}, "the hot key is already registered"},
    };
    for (const auto& [section, message] : cases) {
        // A fresh object per case, so no entry from an earlier section can cause the duplicate
        // error.
        HotKeys keys;
        try {
            keys.configure(section);
            ADD_FAILURE() << section.dump() << " was taken";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.what(), message) << section.dump();
        }
    }
}

TEST(HotKeys, AReloadedProfileKeepsTheProcessesHotKeysAndReplacesTheSystems) {
    HotKeys keys;
    keys.configure({{"system", {{{"keyCode", 49}, {"modifiers", 256}, {"name", "Spotlight"}}}}});
    keys.add(4100, 40, 0x1800, 0x4B564B41, 1);
    keys.configure({{"system", {{{"keyCode", 48}, {"modifiers", 256}, {"name", "Switcher"}}}}});
    EXPECT_EQ(keys.holder(49, 256), nullptr);
    ASSERT_NE(keys.holder(48, 256), nullptr);
    ASSERT_NE(keys.holder(40, 0x1800), nullptr);
    EXPECT_EQ(keys.holder(40, 0x1800)->owner, 4100);
    // The signature 0x4B564B41 is written as its four bytes in ASCII, high byte first: 4B 56 4B 41
    // gives KVKA.
    EXPECT_EQ(keys.toJSON()[0]["signature"], "KVKA");
    try {
        keys.add(4200, 48, 256 | 0x0400, 0, 0);
        ADD_FAILURE() << "a Caps Lock bit made another combination";
    } catch (const RequestError& e) {
        EXPECT_EQ(e.code(), HotKeys::kExistsError);
    }
    keys.processEnded(4100);
    EXPECT_EQ(keys.holder(40, 0x1800), nullptr);
}

}  // namespace
}  // namespace kelvory::simmac
