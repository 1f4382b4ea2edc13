/*
 * Checks the identity read from an executable file and the watch that compares later readings with
 * the first good one. The watch turns a run of good and failed readings into one action per
 * change: a log line when the file stops or starts being readable, and a retire when a good
 * reading differs. Being replaced is final, so readings after it give no action. The watch tests
 * use made-up identities; the reading test uses a real file in a temporary folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fan-helper/client/HelperExecutableWatch.hpp"

namespace kelvory {
namespace {

using Watch = HelperExecutableWatch;
using ReadError = HelperExecutableIdentity::ReadError;

// The two differ only in the inode, 100 against 101, so a file of equal size and time put in its
// place must still count as another file.
const HelperExecutableIdentity first{1, 100, 4096, 1700000000, 12345};
const HelperExecutableIdentity other{1, 101, 4096, 1700000000, 12345};

// Without the padding, 12345 ns would read as .12345, a much later moment in that second.
TEST(HelperExecutableIdentity, TextHasNineDigitNanoseconds) {
    EXPECT_EQ(first.text(), "inode 100 on device 1, 4096 bytes, modified 1700000000.000012345");
}

TEST(HelperExecutableIdentity, ReadsAFileAndWordsAMissingOne) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kelvory-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/exe";
    // The temporary stream closes at the end of this statement, so the three bytes are in the file
    // before stat runs.
    std::ofstream(path) << "abc";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    auto read = HelperExecutableIdentity::read(path);
    ASSERT_TRUE(std::holds_alternative<HelperExecutableIdentity>(read));
    EXPECT_EQ(std::get<HelperExecutableIdentity>(read).inode, info.st_ino);
    EXPECT_EQ(std::get<HelperExecutableIdentity>(read).size, 3);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(std::get<ReadError>(HelperExecutableIdentity::read(path)).description,
              "stat " + path + ": No such file or directory (errno 2)");
}

TEST(HelperExecutableWatch, ObservesEachTransitionOnce) {
    Watch watch("/x", first);
    EXPECT_EQ(watch.observe(first), Watch::Action(Watch::None{}));
    // Unlinked and linked back: one unreadable line, then readable again, no retire.
    EXPECT_EQ(watch.observe(ReadError{"gone"}), Watch::Action(Watch::LogUnreadable{"gone"}));
    // A second failure is silent even with another text, and the state keeps the first reason,
    // "gone".
    EXPECT_EQ(watch.observe(ReadError{"still gone"}), Watch::Action(Watch::None{}));
    EXPECT_EQ(Watch::stateText(watch.state), "unreadable (gone), checking again");
    EXPECT_EQ(watch.observe(first), Watch::Action(Watch::LogReadableAgain{}));
    EXPECT_EQ(Watch::stateText(watch.state), "current");

    const std::string text = "was " + first.text() + ", now " + other.text();
    EXPECT_EQ(watch.observe(other), Watch::Action(Watch::Retire{text}));
    EXPECT_TRUE(watch.isReplaced());
    EXPECT_EQ(Watch::stateText(watch.state), "replaced, retiring (" + text + ")");
    // Even the original file coming back doesn't undo the retire.
    EXPECT_EQ(watch.observe(first), Watch::Action(Watch::None{}));
    EXPECT_EQ(watch.observe(ReadError{"x"}), Watch::Action(Watch::None{}));
    EXPECT_TRUE(watch.isReplaced());
}

// With no original to compare against, the first good reading becomes the original instead of
// causing a retire. From then on a difference of one nanosecond is enough to retire.
TEST(HelperExecutableWatch, AnUnreadableStartAdoptsTheFirstGoodRead) {
    Watch watch("/x", ReadError{"no file"});
    EXPECT_FALSE(watch.original);
    EXPECT_EQ(watch.observe(other), Watch::Action(Watch::LogReadableAgain{}));
    EXPECT_EQ(watch.original, other);
    auto touched = other;
    touched.modifiedNanoseconds += 1;
    EXPECT_TRUE(std::holds_alternative<Watch::Retire>(watch.observe(touched)));
    // A replacement first seen after an unreadable spell must retire, not pass as readable again.
    Watch later("/x", first);
    later.observe(ReadError{"gone"});
    EXPECT_TRUE(std::holds_alternative<Watch::Retire>(later.observe(other)));
}

// Two equal errors say nothing about the file, so they don't count as the same file.
TEST(HelperExecutableWatch, SameFileNeedsTwoGoodEqualReads) {
    EXPECT_TRUE(Watch::sameFile(first, first));
    EXPECT_FALSE(Watch::sameFile(first, other));
    EXPECT_FALSE(Watch::sameFile(ReadError{"a"}, ReadError{"a"}));
    EXPECT_FALSE(Watch::sameFile(first, ReadError{"a"}));
}

}  // namespace
}  // namespace kelvory
