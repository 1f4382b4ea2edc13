/*
 * Checks how a profile section takes libraries and functions out of the table of private symbols.
 * configure() applies a section or throws a RequestError, after which hasLibrary(), hasSymbol()
 * and toJSON() answer from the resulting table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/PrivateSymbols.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

const std::string kSkyLight = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";

TEST(PrivateSymbols, ProfileSectionsThatCannotBeMetAreRefused) {
    // The cases go from a section of the wrong shape, over lists of the wrong type, to names the
    // table does not have. An unknown name is refused, so a misspelt entry cannot pass unnoticed.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "privateSymbols is an object with withoutLibraries and withoutSymbols"},
        {{{"withoutSymbols", "CGSIsHDREnabled"}}, "privateSymbols: “withoutSymbols” is a list of texts"},
        {{{"withoutSymbols", {1}}}, "privateSymbols: “withoutSymbols” is a list of texts"},
        {{{"withoutSymbols", {"CGSMadeUp"}}}, "privateSymbols: no function “CGSMadeUp” to leave out"},
        {{{"withoutLibraries", {"/usr/lib/libmadeup.dylib"}}}, "privateSymbols: no library “/usr/lib/libmadeup.dylib” to leave out"},
    };
    for (const auto& [section, message] : cases) {
        PrivateSymbols symbols;
        try {
            symbols.configure(section);
            // Reached only when configure() did not throw, which is a failure for every row.
            ADD_FAILURE() << section.dump() << " was taken";
        } catch (const RequestError& e) {
            EXPECT_EQ(e.what(), message) << section.dump();
        }
    }
}

TEST(PrivateSymbols, AReconfiguredProfileStartsFromTheWholeTable) {
    PrivateSymbols symbols;
    // Leaving out a library takes its functions with it. The second configure() does not mention
    // the library, so it is back: sections replace each other and do not add up.
    symbols.configure({{"withoutLibraries", {kSkyLight}}});
    EXPECT_FALSE(symbols.hasSymbol(kSkyLight, "CGSIsHDREnabled"));
    symbols.configure({{"withoutSymbols", {"CGSIsHDRSupported"}}});
    EXPECT_TRUE(symbols.hasLibrary(kSkyLight));
    EXPECT_TRUE(symbols.hasSymbol(kSkyLight, "CGSIsHDREnabled"));
    EXPECT_FALSE(symbols.hasSymbol(kSkyLight, "CGSIsHDRSupported"));
}

TEST(PrivateSymbols, TheTableShowsEachLibraryAndTheDefaultNamespace) {
    PrivateSymbols symbols;
    symbols.configure({{"withoutSymbols", {"GetProcessForPID"}}});
    const auto table = symbols.toJSON();
    EXPECT_EQ(table["(default namespace)"].size(), 6u) << "IOKit's five and _AXUIElementGetWindow";
    bool sawSkyLight = false;
    for (const auto& library : table["libraries"]) {
        if (library["path"] != kSkyLight) continue;
        sawSkyLight = true;
        EXPECT_EQ(library["present"], true);
        EXPECT_EQ(library["linked"], false);
        EXPECT_EQ(library["symbols"]["SLPSPostEventRecordTo"], true);
    }
    // Without this check the loop would pass silently if no library had the path, since its
    // expectations would never run.
    EXPECT_TRUE(sawSkyLight);
}

}  // namespace
}  // namespace kelvory::simmac
