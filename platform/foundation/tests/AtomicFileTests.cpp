/*
 * Checks whole-file writes, reads, removal and syncing, and the file lock, on real files inside a
 * temporary home folder. The fixture holds that folder and turns names into paths in it. Most
 * tests write a file, then look at its bytes, its permission bits or the number of entries in the
 * folder, so that a stray temporary file shows as well as wrong content. The counts rely on the
 * home being empty when a test begins.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileLock.hpp"
#include "platform/foundation/tests/DefaultsTestSupport.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

class AtomicFileTests : public ::testing::Test {
protected:
    std::string path(const std::string& name) { return home.path() + "/" + name; }
    // Keeps only the permission bits and drops the file type. When stat fails the zeroed struct
    // gives 0, so a missing file fails a comparison with a real mode.
    static mode_t modeOf(const std::string& file) {
        struct stat info{};
        ::stat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
    // The iterator skips "." and ".." but gives hidden files, so a leftover with a dotted name is
    // counted too.
    std::size_t entriesIn(const std::string& folder) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    testing::TemporaryHome home;
};

TEST_F(AtomicFileTests, WritesAndReadsWholeFiles) {
    // The length is given because a plain literal would end at the NUL: 6 + 1 + 4 + 1 = 12 bytes.
    std::string bytes("binary\0data\n", 12);
    ASSERT_TRUE(AtomicFile::write(path("file"), bytes));
    EXPECT_EQ(AtomicFile::read(path("file")).value(), bytes);
    ASSERT_TRUE(AtomicFile::write(path("file"), ""));
    EXPECT_EQ(AtomicFile::read(path("file")).value(), "");
    EXPECT_EQ(entriesIn(home.path()), 1u);  // no temporary file left behind
}

TEST_F(AtomicFileTests, ModeIsGivenOrKept) {
    ASSERT_TRUE(AtomicFile::write(path("file"), "a", {.mode = 0640}));
    EXPECT_EQ(modeOf(path("file")), 0640u);
    // With no mode given, the replacement takes over 0640 from the file it replaces; a given mode,
    // as in the next write, wins over the old one.
    ASSERT_TRUE(AtomicFile::write(path("file"), "b"));
    EXPECT_EQ(modeOf(path("file")), 0640u);
    ASSERT_TRUE(AtomicFile::write(path("file"), "c", {.mode = 0600, .durable = false}));
    EXPECT_EQ(modeOf(path("file")), 0600u);
}

TEST_F(AtomicFileTests, FailuresNameThePathAndLeaveTheOldFile) {
    auto missingFolder = AtomicFile::write(path("no/such/folder/file"), "x");
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(missingFolder.error().code, ENOENT);
    EXPECT_NE(missingFolder.error().description().find(path("no/such/folder/file")), std::string::npos);
    EXPECT_NE(missingFolder.error().description().find("No such file or directory"), std::string::npos);

    // A folder in the way can't be replaced by a file: the folder stays, nothing is left over.
    fs::create_directory(path("folder"));
    // The file inside shows that the folder was not emptied or swapped by the failed write.
    testing::writeText(path("folder/inside"), "kept");
    EXPECT_FALSE(AtomicFile::write(path("folder"), "x"));
    EXPECT_EQ(testing::readText(path("folder/inside")), "kept");
    // The one entry is the folder itself, so the failed write into the missing folder made nothing
    // here either.
    EXPECT_EQ(entriesIn(home.path()), 1u);

    auto missing = AtomicFile::read(path("missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notFound());
    EXPECT_EQ(AtomicFile::read(path("folder")).error().code, EISDIR);
}

TEST_F(AtomicFileTests, ReadRefusesFilesOverTheLimit) {
    ASSERT_TRUE(AtomicFile::write(path("big"), std::string(100, 'x')));
    // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99 with an error, not
    // with cut content.
    EXPECT_TRUE(AtomicFile::read(path("big"), 100));
    auto tooBig = AtomicFile::read(path("big"), 99);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().code, EFBIG);
    EXPECT_NE(tooBig.error().description().find(path("big")), std::string::npos);
}

TEST_F(AtomicFileTests, RemoveAndSync) {
    ASSERT_TRUE(AtomicFile::write(path("file"), "x", {.durable = false}));
    EXPECT_TRUE(AtomicFile::sync(path("file")));
    EXPECT_TRUE(AtomicFile::remove(path("file")));
    EXPECT_FALSE(fs::exists(path("file")));
    EXPECT_TRUE(AtomicFile::remove(path("file")));  // already gone is fine
    // Unlike remove, sync needs the file to be there.
    EXPECT_FALSE(AtomicFile::sync(path("file")));
}

TEST_F(AtomicFileTests, FileLockExcludesOtherHolders) {
    auto held = FileLock::acquire(path("lock"));
    ASSERT_TRUE(held);
    // Both attempts come from this process, so the lock must belong to each holder and not to the
    // process as a whole.
    auto second = FileLock::tryAcquire(path("lock"));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("held by another process"), std::string::npos);
    EXPECT_FALSE(FileLock::tryAcquire(path("lock"), FileLock::Mode::shared));

    held->release();
    auto sharedOne = FileLock::tryAcquire(path("lock"), FileLock::Mode::shared);
    auto sharedTwo = FileLock::tryAcquire(path("lock"), FileLock::Mode::shared);
    EXPECT_TRUE(sharedOne && sharedTwo);
    // Without a mode the lock is exclusive, so the two shared holders keep it out.
    EXPECT_FALSE(FileLock::tryAcquire(path("lock")));

    // From here the moved lock is the only one left once sharedTwo lets go; sharedOne must no
    // longer own anything.
    FileLock moved = std::move(*sharedOne);
    sharedTwo->release();
    EXPECT_FALSE(FileLock::tryAcquire(path("lock")));  // the moved lock still holds
    moved.release();
    EXPECT_TRUE(FileLock::tryAcquire(path("lock")));

    // The lock file is created when needed, but not the folders above it.
    EXPECT_FALSE(FileLock::acquire(path("missing/folder/lock")));
}

}  // namespace
}  // namespace kelvory
