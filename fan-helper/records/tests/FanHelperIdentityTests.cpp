/*
 * Pins the exact text of the code signing requirements and checks that the helper's label, Mach
 * service name and plist name agree.
 */
#include <gtest/gtest.h>

#include "fan-helper/records/FanHelperIdentity.hpp"

namespace kelvory {
namespace {

TEST(FanHelperIdentity, RequirementsNameTheIdentifierAndTeam) {
    EXPECT_EQ(FanHelperIdentity::requirement("com.pomerind.kelvory", "ABCDE12345"),
              "anchor apple generic and identifier \"com.pomerind.kelvory\" and certificate leaf[subject.OU] = \"ABCDE12345\"");
    // Checks the length alone, so the test doesn't depend on which team identifier is in use.
    EXPECT_EQ(FanHelperIdentity::teamIdentifier().size(), 10u);
    EXPECT_EQ(FanHelperIdentity::clientRequirement(),
              FanHelperIdentity::requirement("com.pomerind.kelvory", FanHelperIdentity::teamIdentifier()));
    EXPECT_EQ(FanHelperIdentity::helperRequirement(),
              FanHelperIdentity::requirement(FanHelperIdentity::helperLabel, FanHelperIdentity::teamIdentifier()));
    // Wrapped in std::string so that the texts are compared, whatever string type each constant
    // has.
    EXPECT_EQ(std::string(FanHelperIdentity::helperLabel), FanHelperIdentity::machServiceName);
    EXPECT_EQ(std::string(FanHelperIdentity::plistName), std::string(FanHelperIdentity::helperLabel) + ".plist");
}

}  // namespace
}  // namespace kelvory
