/*
 * Tests a lock file that lets one copy run at a time, using real files in a temporary folder. Two
 * lock objects on one path stand for two copies: acquire tells whether the caller may go on,
 * isHeld whether it really has the lock, and holderPid reads the pid written in the file. A lock
 * lasts as long as the object that took it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/InstanceLock.hpp"
#include "platform/oslog/LogCapture.hpp"

namespace kelvory {
namespace {

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvory-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // Access is restored first because remove_all can't empty a folder it may not enter. The
        // error code keeps a failed cleanup from throwing.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(folder, ignored);
    }
    std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path folder;
};

TEST_F(InstanceLockTest, HolderWritesItsPidAndExcludesOthers) {
    auto path = (folder / "nested" / "instance.lock").string();
    InstanceLock first(path);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "nested"));
    ASSERT_TRUE(first.acquire());
    EXPECT_TRUE(first.isHeld());
    EXPECT_TRUE(first.acquire());
    EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    InstanceLock second(path);
    // Both objects live in one process and still exclude each other, so the lock can't be one the
    // process owns as a whole; such a lock would let the second in.
    EXPECT_FALSE(second.acquire());
    EXPECT_EQ(second.holderPid(), ::getpid());
    EXPECT_FALSE(second.acquire());  // the descriptor stays open for the next pass
}

TEST_F(InstanceLockTest, ReleasedWhenTheHolderGoesAway) {
    auto path = (folder / "instance.lock").string();
    InstanceLock second(path);
    {
        InstanceLock first(path);
        ASSERT_TRUE(first.acquire());
        EXPECT_FALSE(second.acquire());
    }
    EXPECT_TRUE(second.acquire());
}

TEST_F(InstanceLockTest, ReplacedLockFileIsNotHeld) {
    auto path = (folder / "instance.lock").string();
    InstanceLock lock(path);
    EXPECT_EQ(lock.holderPid(), std::nullopt);  // opens the file, empty
    // From here the path names a different file than the open descriptor. A lock on the removed
    // file would exclude nobody who opens the path afresh.
    std::filesystem::remove(path);
    std::ofstream(path) << "123\n";
    EXPECT_FALSE(lock.acquire());  // locked the removed file: reopen next pass
    EXPECT_TRUE(lock.acquire());
}

TEST_F(InstanceLockTest, UnopenableLockCountsAsHeldAndIsReportedOnce) {
    // A plain file where the folder should be: no one can open the lock, root included.
    auto locked = folder / "file";
    std::ofstream(locked) << "not a folder";
    LogCapture log;
    InstanceLock lock((locked / "instance.lock").string());
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.acquire());
    // acquire says yes so that the copy can start, while isHeld stays honest: there is no lock.
    EXPECT_FALSE(lock.isHeld());
    int lines = 0;
    for (const auto& record : log.records())
        if (record.message.starts_with("Can't open the instance lock at " + (locked / "instance.lock").string() +
                                       " (errno 20); continuing without it"))
            ++lines;
    EXPECT_EQ(lines, 1);
}

TEST(InstanceLockPid, ParsesTheLockFileText) {
    struct Case {
        std::string text;
        std::optional<std::int32_t> pid;
    };
    // Whitespace around the number and one sign are accepted, other text is not. The limit is 32
    // bits: 2147483647 parses and 2147483648 gives nothing. The last literal is split because
    // "\xff9" would be read as one escape.
    const Case cases[] = {
        {"1234\n", 1234},     {"  42 \n\n", 42},   {"+7", 7},          {"-5", -5},
        {"", std::nullopt},   {"\n", std::nullopt}, {"12a", std::nullopt}, {"+-3", std::nullopt},
        {"--3", std::nullopt}, {"2147483648", std::nullopt}, {"2147483647", 2147483647},
        {"1 2", std::nullopt}, {std::string("\xff") + "9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(InstanceLock::parsePid(c.text), c.pid) << c.text;
}

}  // namespace
}  // namespace kelvory
