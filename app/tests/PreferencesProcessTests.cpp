// Kelvory and its control from Terminal with a preferences file a careless user or program has
// left odd: a value that can't be read, or a FIFO where the file belongs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

struct PreferencesProcessTest : testing::KelvoryProcessTest {
    PreferencesProcessTest() : KelvoryProcessTest("kelvory-prefs") {}

    fs::path preferences() const { return place.home() / "Library/Preferences/com.pomerind.kelvory.json"; }
    // `Kelvory --ctl status`, which must end within the patience whatever the preferences hold.
    std::optional<int> statusEnds() {
        testing::TestChild status({executable, "--ctl", "status"}, environment, root / "status.out");
        return status.waitForExit(patience);
    }
};

TEST_F(PreferencesProcessTest, OneUnreadableValueLosesOnlyItselfAndIsLogged) {
    ASSERT_NO_FATAL_FAILURE(startSimmac());
    fs::create_directories(preferences().parent_path());
    const std::string original = "{\n  \"allowControlFromTerminal\" : true,\n"
                                 "  \"lastSeen\" : {\"$date\" : \"yesterday\"}\n}\n";
    std::ofstream(preferences()) << original;
    // Control from Terminal stays on: startKelvory waits for `--ctl status` to answer.
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    EXPECT_TRUE(testing::eventually(
        [&] {
            return logged("Left out the preference \u201clastSeen\u201d of com.pomerind.kelvory, which can't be read: "
                          "$date doesn't hold a number.");
        },
        patience));
    quitKelvory();
}

TEST_F(PreferencesProcessTest, AFifoAsThePreferencesFileHangsNeitherKelvoryNorItsControl) {
    ASSERT_NO_FATAL_FAILURE(startSimmac());
    fs::create_directories(preferences().parent_path());
    ASSERT_EQ(::mkfifo(preferences().c_str(), 0600), 0);
    EXPECT_TRUE(statusEnds()) << "--ctl waited on the FIFO";

    kelvory = std::make_unique<testing::TestChild>(std::vector<std::string>{executable}, environment,
                                                   root / "kelvory.log");
    ASSERT_TRUE(testing::eventually([&] { return place.listsKelvory(kelvory->pid()); }, patience))
        << "Kelvory never came up";
    EXPECT_TRUE(testing::eventually(
        [&] { return logged("Can't read " + preferences().string() + ": it isn't a regular file."); }, patience));
    EXPECT_TRUE(statusEnds()) << "--ctl waited on the FIFO";

    // Switching control on writes a regular file in the FIFO's place, and control answers.
    ASSERT_NO_FATAL_FAILURE(allowControl());
    struct stat info {};
    ASSERT_EQ(::lstat(preferences().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(testing::eventually([&] { return ctl({"status"}).first == 0; }, patience));
    quitKelvory();
}

}  // namespace
}  // namespace kelvory
