/*
 * Checks how a bundle is found from an executable's path, how its Info.plist is read and how the
 * paths inside it are built. The first test works on path text alone, while the fixture builds a
 * small bundle on disk whose information list each test writes before opening it. The main bundle
 * is shared by the whole process, so the fixture resets it after each of its tests. The last test
 * looks at the application bundle in the build folder and is skipped when that is not there.
 */
#include "platform/foundation/Bundle.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

namespace fs = std::filesystem;

TEST(Bundle, BundlePathOfExecutable) {
    // A match needs a named folder ending in ".app", then exactly Contents/MacOS, then a file
    // name. The refused paths each break one part of that, such as "/x/.app", which has no name
    // before the suffix. A relative path stays relative.
    const std::pair<const char*, std::optional<fs::path>> cases[] = {
        {"/Applications/Kelvory.app/Contents/MacOS/Kelvory", fs::path("/Applications/Kelvory.app")},
        {"/x/Kelvory.app/Contents/MacOS/KelvoryFanHelper", fs::path("/x/Kelvory.app")},
        {"build/Kelvory.app/Contents/MacOS/Kelvory", fs::path("build/Kelvory.app")},
        {"/x/Other Name.app/Contents/MacOS/Other Name", fs::path("/x/Other Name.app")},
        {"/usr/bin/Kelvory", std::nullopt},
        {"/x/Kelvory.app/Contents/Resources/AutoRaise", std::nullopt},
        {"/x/Kelvory.app/MacOS/Kelvory", std::nullopt},
        {"/x/Kelvory/Contents/MacOS/Kelvory", std::nullopt},
        {"/x/.app/Contents/MacOS/Kelvory", std::nullopt},
        {"/x/Kelvory.app/Contents/MacOS/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [executable, expected] : cases) {
        EXPECT_EQ(Bundle::bundlePathOfExecutable(executable), expected) << executable;
    }
}

// A bundle folder that lives for one test. It starts without an Info.plist, which lets a test look
// at the missing case before it calls writeInfo.
class TemporaryBundle : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folder. It
    // must stay declared before app, which is built from it.
    fs::path folder = fs::temp_directory_path() / ("kelvory-bundle-" + std::to_string(getpid()));
    fs::path app = folder / "Sample.app";

    void SetUp() override { fs::create_directories(app / "Contents/MacOS"); }
    void TearDown() override {
        // Without this a bundle set by one test would still be the main one in later tests, with
        // its folder gone.
        Bundle::setMainBundle(std::nullopt);
        fs::remove_all(folder);
    }
    // Replaces an earlier list. The temporary stream closes at the end of the statement, so the
    // text is in the file before a bundle reads it.
    void writeInfo(const std::string& xml) { std::ofstream(app / "Contents/Info.plist") << xml; }
};

TEST_F(TemporaryBundle, ReadsItsInformationAndLaysOutItsPaths) {
    writeInfo(R"(<plist version="1.0"><dict>
        <key>CFBundleIdentifier</key><string>com.example.sample</string>
        <key>CFBundleExecutable</key><string>Sample</string>
        <key>LSUIElement</key><true/>
        <key>Interval</key><integer>86400</integer>
    </dict></plist>)");
    Bundle bundle = Bundle::atPath(app);
    EXPECT_TRUE(bundle.isApplicationBundle());
    EXPECT_EQ(bundle.bundlePath(), app);
    EXPECT_FALSE(bundle.infoDictionaryProblem());
    EXPECT_EQ(bundle.bundleIdentifier(), "com.example.sample");
    EXPECT_EQ(bundle.boolForInfoDictionaryKey("LSUIElement"), true);
    EXPECT_EQ(bundle.integerForInfoDictionaryKey("Interval"), 86400);
    // Typed reads don't convert: the integer 86400 is not handed out as text.
    EXPECT_EQ(bundle.stringForInfoDictionaryKey("Interval"), std::nullopt);
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("Missing"), nullptr);
    // The name comes from CFBundleExecutable. No such file was created, so the path is put
    // together without a look at the disk.
    EXPECT_EQ(bundle.executablePath(), app / "Contents/MacOS/Sample");
    EXPECT_EQ(bundle.auxiliaryExecutablePath("KelvoryFanHelper"), app / "Contents/MacOS/KelvoryFanHelper");
    EXPECT_EQ(bundle.launchDaemonPlistPath("com.example.plist"),
              app / "Contents/Library/LaunchDaemons/com.example.plist");
    EXPECT_EQ(bundle.resourcePath("AutoRaise"), app / "Contents/Resources/AutoRaise");

    Bundle fromHelper = Bundle::forExecutable(app / "Contents/MacOS/Helper");
    EXPECT_EQ(fromHelper.bundlePath(), app);
    EXPECT_EQ(fromHelper.bundleIdentifier(), "com.example.sample");
    // The executable it was opened with wins over CFBundleExecutable, which says "Sample" here.
    EXPECT_EQ(fromHelper.executablePath(), app / "Contents/MacOS/Helper");
}

TEST_F(TemporaryBundle, MissingOrBrokenInformationLeavesItEmptyWithAReason) {
    Bundle missing = Bundle::atPath(app);
    EXPECT_TRUE(missing.infoDictionary().empty());
    ASSERT_TRUE(missing.infoDictionaryProblem());
    EXPECT_FALSE(missing.bundleIdentifier());
    // With no list there is no executable name to build a path from.
    EXPECT_FALSE(missing.executablePath());

    // The first text is cut off before its dictionary closes; the second is sound XML whose root
    // is an array, not a dictionary. Both must give an empty dictionary and a reason.
    for (const char* xml : {"<dict><key>CFBundleIdentifier</key>", "<array/>"}) {
        writeInfo(xml);
        Bundle broken = Bundle::atPath(app);
        EXPECT_TRUE(broken.infoDictionary().empty()) << xml;
        EXPECT_TRUE(broken.infoDictionaryProblem()) << xml;
    }
}

TEST_F(TemporaryBundle, MainBundleIsTheRunningExecutablesUnlessSet) {
    // This test binary lies outside any bundle: its folder is its bundle, and it
    // carries no embedded information list.
    fs::path self = fs::read_symlink("/proc/self/exe");
    Bundle main = Bundle::mainBundle();
    EXPECT_FALSE(main.isApplicationBundle());
    EXPECT_EQ(main.bundlePath(), self.parent_path());
    EXPECT_EQ(main.executablePath(), self);
    EXPECT_FALSE(main.bundleIdentifier());
    EXPECT_TRUE(main.infoDictionaryProblem());

    // A bare dictionary is enough; the enclosing plist element may be left out.
    writeInfo("<dict><key>CFBundleIdentifier</key><string>com.example.sample</string></dict>");
    Bundle::setMainBundle(Bundle::atPath(app));
    EXPECT_EQ(Bundle::mainBundle().bundleIdentifier(), "com.example.sample");
    // Clearing the override brings back the bundle worked out from the running executable.
    Bundle::setMainBundle(std::nullopt);
    EXPECT_EQ(Bundle::mainBundle().bundlePath(), self.parent_path());
}

TEST(Bundle, BuiltApplicationBundle) {
    const fs::path app = fs::path(KELVORY_BUILD_DIR) / "Kelvory.app";
    const fs::path helper = app / "Contents/MacOS/KelvoryFanHelper";
    if (!fs::exists(app / "Contents/Info.plist") || !fs::exists(helper)) GTEST_SKIP() << app << " is not built";
    // Opening it through the helper shows that a second executable in Contents/MacOS finds the
    // same application and its identifier.
    Bundle bundle = Bundle::forExecutable(helper);
    EXPECT_EQ(bundle.bundlePath(), app);
    EXPECT_EQ(bundle.bundleIdentifier(), "com.pomerind.kelvory");
    EXPECT_EQ(bundle.boolForInfoDictionaryKey("LSUIElement"), true);
    EXPECT_TRUE(fs::exists(bundle.launchDaemonPlistPath("com.pomerind.kelvory.fanhelper.plist")));
    // Opened by its path instead, the bundle names the main executable from its list and not the
    // helper.
    EXPECT_EQ(Bundle::atPath(app).executablePath(), app / "Contents/MacOS/Kelvory");
}

}  // namespace
}  // namespace kelvory
