/*
 * Exercises reading, writing and removing files in a folder that must belong to one given uid,
 * with a temporary folder for each test. An operation returns either its value or a Failure, whose
 * description is mostly compared word for word because it is how a caller learns what was wrong.
 * Content is written under the name plus ".new" first, so several tests look at that sibling too.
 * Tests that change owners or switch user begin with a KELVORY_REQUIRE macro and pass uid 0, while
 * the others pass the current uid as the owner.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "fan-control/RootOwnedFolder.hpp"
#include "fan-control/tests/TempFolder.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

// Builds the expected message from the local strerror text and errno number, since both vary by
// system: ELOOP is 62 on macOS and 40 on Linux.
std::string errnoText(const std::string& what, int error) {
    return fmt::format("{}: {} (errno {})", what, std::strerror(error), error);
}

// Declared early because the fixture names it in a method signature. A reference to a vector of an
// incomplete type is enough there, and the body of expectRefused comes after the full definition.
struct RefusedFolder;

class RootOwnedFolderTest : public ::testing::Test {
protected:
    TempFolder temp;
    // Built from temp, so it must stay declared after it: members are initialised in declaration
    // order. This only forms the path; the folder doesn't exist until makeFolder or an operation
    // creates it.
    const std::string folder = temp / "Kelvory";
    const uid_t owner = ::geteuid();

    void makeFolder(mode_t mode = 0755) {
        // mkdir masks its mode with the umask, so the wanted mode is set by the chmod that
        // follows. A failing ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ::chmod(folder.c_str(), mode);
    }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    // Every folder of `cases` fails reads and writes with its check text.
    void expectRefused(const std::vector<RefusedFolder>& cases);
};

TEST_F(RootOwnedFolderTest, MissingFolderReadsAbsentWithoutCreatingIt) {
    auto bytes = RootOwnedFolder::read("state.json", 100, folder, owner);
    // The result has two layers: the outer one says whether the read worked, the inner optional
    // whether there was a file. Absence is a success with an empty optional, so callers can tell
    // it from a refusal.
    ASSERT_TRUE(bytes) << bytes.error().description;
    EXPECT_FALSE(bytes->has_value());
    EXPECT_FALSE(exists(folder));
}

TEST_F(RootOwnedFolderTest, WriteAndRemoveCreateTheFolder) {
    ScopedUmask umask(022);
    // Remove creates the folder even though there is nothing in it to delete.
    ASSERT_TRUE(RootOwnedFolder::remove("state.json", folder, owner));
    EXPECT_EQ(modeOf(folder), 0755u);
    // rmdir works only on an empty folder, so this also shows that remove left nothing behind. It
    // lets the write below start without a folder again.
    ASSERT_TRUE(::rmdir(folder.c_str()) == 0);

    ASSERT_TRUE(RootOwnedFolder::write("state.json", R"({"a":1})", folder, owner));
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_EQ(modeOf(file("state.json")), 0644u);
    EXPECT_EQ(readFile(file("state.json")), R"({"a":1})");
    // The temporary name must be gone once the write has succeeded.
    EXPECT_FALSE(exists(file("state.json.new")));
}

TEST_F(RootOwnedFolderTest, WriteCreatesTheMissingFoldersAboveAsTheSystemHasThem) {
    // This umask would cut a plain mkdir of 0755 down to 0700, so the 0755 expected below shows
    // that the mode doesn't depend on the umask.
    ScopedUmask umask(077);
    const std::string root = temp / "system";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);  // an existing folder is left as it is
    const std::string deep = root + "/Library/Application Support/Kelvory";
    auto written = RootOwnedFolder::write("state.json", "x", deep, owner);
    ASSERT_TRUE(written) << written.error().description;
    EXPECT_EQ(readFile(deep + "/state.json"), "x");
    EXPECT_EQ(modeOf(root), 0700u);
    for (const auto& made : {root + "/Library", root + "/Library/Application Support"}) {
        EXPECT_EQ(modeOf(made), 0755u) << made;
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, owner) << made;
    }
    // Remove builds the missing chain of folders as well, here Logs and Kelvory below the Library
    // made by the write.
    EXPECT_TRUE(RootOwnedFolder::remove("state.json", root + "/Library/Logs/Kelvory", owner));
    EXPECT_TRUE(exists(root + "/Library/Logs/Kelvory"));

    // A file where a folder belongs above it fails, and nothing is made in its place.
    writeFile(temp / "plain", "");
    // A regular file can't have children, so creating the path fails with ENOTDIR, which is 20.
    // The message names the whole folder asked for, not the parent that stood in the way.
    auto blocked = RootOwnedFolder::write("state.json", "x", temp / "plain/Library/Kelvory", owner);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().description, "create " + (temp / "plain/Library/Kelvory") + ": Not a directory (errno 20)");
    EXPECT_EQ(readFile(temp / "plain"), "");
}

TEST_F(RootOwnedFolderTest, ReplacesAndReadsBack) {
    ASSERT_TRUE(RootOwnedFolder::write("state.json", "first", folder, owner));
    // The explicit length of 6 keeps the NUL and the two letters after it. Built from the literal
    // alone, the string would end at "sec" and the test would miss content cut at a NUL.
    ASSERT_TRUE(RootOwnedFolder::write("state.json", std::string("sec\0nd", 6), folder, owner));
    auto bytes = RootOwnedFolder::read("state.json", 100, folder, owner);
    ASSERT_TRUE(bytes && bytes->has_value());
    EXPECT_EQ(**bytes, std::string("sec\0nd", 6));

    ASSERT_TRUE(RootOwnedFolder::write("state.json", "", folder, owner));
    bytes = RootOwnedFolder::read("state.json", 100, folder, owner);
    ASSERT_TRUE(bytes && bytes->has_value()) << "an empty file is not a missing one";
    EXPECT_EQ(**bytes, "");

    ASSERT_TRUE(RootOwnedFolder::remove("state.json", folder, owner));
    EXPECT_FALSE(exists(file("state.json")));
    bytes = RootOwnedFolder::read("state.json", 100, folder, owner);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->has_value());
    EXPECT_TRUE(RootOwnedFolder::remove("state.json", folder, owner)) << "removing a missing file succeeds";
}

TEST_F(RootOwnedFolderTest, SizeCap) {
    // The cap is inclusive: 64 bytes pass a cap of 64. With a cap of 63 the read fails as a whole
    // instead of returning the first 63 bytes.
    makeFolder();
    writeFile(file("state.json"), std::string(64, 'x'));
    auto whole = RootOwnedFolder::read("state.json", 64, folder, owner);
    ASSERT_TRUE(whole && whole->has_value());
    EXPECT_EQ((*whole)->size(), 64u);
    auto tooBig = RootOwnedFolder::read("state.json", 63, folder, owner);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().description, "state.json is 64 bytes, more than 63");
}

TEST_F(RootOwnedFolderTest, FolderThatIsALinkIsRefusedByEveryOperation) {
    // The link's target has an accepted mode and the right owner, so being a link is the only
    // ground for refusal.
    const std::string real = temp / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), folder.c_str()), 0);
    writeFile(real + "/state.json", "secret");

    auto read = RootOwnedFolder::read("state.json", 100, folder, owner);
    auto write = RootOwnedFolder::write("state.json", "new", folder, owner);
    auto remove = RootOwnedFolder::remove("state.json", folder, owner);
    // The three results have their own types, so their failures are gathered into one list. An
    // operation that succeeded puts in a default Failure, which the prefix check then catches, and
    // error() is called only on results that hold one.
    for (const auto& failure : {read ? RootOwnedFolder::Failure{} : read.error(),
                                write ? RootOwnedFolder::Failure{} : write.error(),
                                remove ? RootOwnedFolder::Failure{} : remove.error()}) {
        EXPECT_TRUE(failure.description.starts_with("open " + folder + ": ")) << failure.description;
    }
    EXPECT_EQ(readFile(real + "/state.json"), "secret");
}

// One way a folder can be unacceptable: the mode and uid to give it, and the bracketed end of the
// message that must result.
struct RefusedFolder {
    mode_t mode;
    uid_t uid;
    std::string detail;
};

TEST_F(RootOwnedFolderTest, FolderOpenToOthersIsRefused) {
    KELVORY_REQUIRE_ROOT();
    // Each mode lets someone besides the owner write: 0775 and 02770 have the group bit 020, 0757
    // has the bit 002 for others. The message prints the mode in octal without a leading zero and
    // keeps the setgid bit, hence 2770.
    expectRefused({{0775, 0, "(uid 0, mode 775)"}, {0757, 0, "(uid 0, mode 757)"}, {02770, 0, "(uid 0, mode 2770)"}});
}

TEST_F(RootOwnedFolderTest, FolderOwnedByAnotherUserIsRefused) {
    KELVORY_REQUIRE_OTHER_USERS("give the folder to another user");
    // Mode 0755 is fine by itself, so only the foreign uid can cause this refusal.
    expectRefused({{0755, kNobody, "(uid 65534, mode 755)"}});
}

void RootOwnedFolderTest::expectRefused(const std::vector<RefusedFolder>& cases) {
    makeFolder();
    for (const auto& c : cases) {
        // The owner is set before the mode, so that the mode under test, setgid bit included, is
        // what finally stands. The same folder is reused for each case.
        ASSERT_EQ(::chown(folder.c_str(), c.uid, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        const std::string expected = folder + " isn't owned by uid 0 alone " + c.detail;
        auto read = RootOwnedFolder::read("state.json", 100, folder, 0);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().description, expected);
        auto write = RootOwnedFolder::write("state.json", "x", folder, 0);
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error().description, expected);
        // The folder is checked before anything is created in it, so a refused write leaves no
        // temporary file.
        EXPECT_FALSE(exists(file("state.json.new")));
    }
}

TEST_F(RootOwnedFolderTest, FileThatIsNotPlainIsReportedNotTakenForMissing) {
    KELVORY_REQUIRE_OTHER_USERS("give a file to another user");
    makeFolder();
    const std::string target = temp / "elsewhere.json";
    // The target is an ordinary readable file, so following link.json would succeed and give the
    // test away.
    writeFile(target, "x");

    ASSERT_EQ(::symlink(target.c_str(), file("link.json").c_str()), 0);
    writeFile(file("twice.json"), "x");
    // A second hard link means the same bytes can be reached under another name, so the link count
    // alone rules out twice.json.
    ASSERT_EQ(::link(file("twice.json").c_str(), file("twice-again.json").c_str()), 0);
    writeFile(file("foreign.json"), "x");
    ASSERT_EQ(::chown(file("foreign.json").c_str(), kNobody, kNobody), 0);
    // Opening a pipe for reading normally blocks until a writer appears. There is none here, so
    // the read must also avoid that wait to return its failure.
    ASSERT_EQ(::mkfifo(file("pipe.json").c_str(), 0644), 0);
    // A new folder already counts two links, its own name and the "." inside it, which is where "2
    // links" comes from below.
    ASSERT_EQ(::mkdir(file("folder.json").c_str(), 0755), 0);

    // link.json fails at the open itself. The others are refused on their type, owner or link
    // count, and the message shows the uid and count that were found.
    struct Case {
        const char* name;
        std::string description;
    } cases[] = {
        {"link.json", errnoText("open link.json", ELOOP)},
        {"twice.json", "twice.json isn't a plain file of uid 0 with one link (uid 0, 2 links)"},
        {"foreign.json", "foreign.json isn't a plain file of uid 0 with one link (uid 65534, 1 links)"},
        {"pipe.json", "pipe.json isn't a plain file of uid 0 with one link (uid 0, 1 links)"},
        {"folder.json", "folder.json isn't a plain file of uid 0 with one link (uid 0, 2 links)"},
    };
    for (const auto& c : cases) {
        auto read = RootOwnedFolder::read(c.name, 100, folder, 0);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().description, c.description);
    }
}

TEST_F(RootOwnedFolderTest, NamesThatAreNotOneComponentAreRefused) {
    makeFolder();
    // Placed one level above the folder, exactly where "../outside.json" would lead if the name
    // were simply joined to the path. The last check shows that neither write nor remove reached
    // it.
    writeFile(temp / "outside.json", "keep");
    for (const char* name : {"../outside.json", "a/b", "", ".", ".."}) {
        EXPECT_FALSE(RootOwnedFolder::read(name, 100, folder, owner)) << name;
        EXPECT_FALSE(RootOwnedFolder::write(name, "x", folder, owner)) << name;
        EXPECT_FALSE(RootOwnedFolder::remove(name, folder, owner)) << name;
    }
    EXPECT_EQ(readFile(temp / "outside.json"), "keep");
}

TEST_F(RootOwnedFolderTest, StaleTemporaryFileIsReplaced) {
    KELVORY_REQUIRE_OTHER_USERS("give a file to another user");
    makeFolder();
    writeFile(file("state.json.new"), "stale");
    // The leftover has a second name and a foreign owner. Truncating and reusing it would change
    // "other" as well and leave state.json owned by kNobody, so the write has to unlink it and
    // start a new file.
    ASSERT_EQ(::link(file("state.json.new").c_str(), file("other").c_str()), 0);
    ASSERT_EQ(::chown(file("state.json.new").c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(RootOwnedFolder::write("state.json", "fresh", folder, 0));
    EXPECT_EQ(readFile(file("state.json")), "fresh");
    EXPECT_EQ(readFile(file("other")), "stale") << "the other link keeps the stale bytes";
    EXPECT_FALSE(exists(file("state.json.new")));
}

TEST_F(RootOwnedFolderTest, TemporaryNameTakenByAFolderFailsAndKeepsTheOldFile) {
    makeFolder();
    writeFile(file("state.json"), "old");
    ASSERT_EQ(::mkdir(file("state.json.new").c_str(), 0755), 0);
    auto write = RootOwnedFolder::write("state.json", "new", folder, owner);
    ASSERT_FALSE(write);
    // Clearing the temporary name is a step of its own before any content is written. A folder
    // can't be removed that way, so the write stops there and state.json keeps its old bytes.
    EXPECT_EQ(write.error().description, errnoText("remove state.json.new", EISDIR));
    EXPECT_EQ(readFile(file("state.json")), "old");
}

TEST_F(RootOwnedFolderTest, LinkStandingAtTheNameIsReplacedNotFollowed) {
    makeFolder();
    writeFile(temp / "victim", "keep");
    // Opening state.json for writing would follow this link and overwrite victim. Replacing the
    // name swaps out the link itself, so victim keeps its bytes.
    ASSERT_EQ(::symlink((temp / "victim").c_str(), file("state.json").c_str()), 0);
    ASSERT_TRUE(RootOwnedFolder::write("state.json", "mine", folder, owner));
    EXPECT_EQ(readFile(temp / "victim"), "keep");
    EXPECT_EQ(readFile(file("state.json")), "mine");
}

TEST_F(RootOwnedFolderTest, WrittenFilesEndUpAt644WhateverTheUmask) {
    ScopedUmask umask(077);
    ASSERT_TRUE(RootOwnedFolder::write("state.json", "x", folder, owner));
    EXPECT_EQ(modeOf(file("state.json")), 0644u);

    // This file starts at 0600, so the checks can tell the two kinds of open apart: read-only
    // leaves the mode alone, while opening to append sets it to 0644 even though the file already
    // exists.
    writeFile(file("events.log"), "x", 0600);
    auto folderFD = RootOwnedFolder::openFolder(false, folder, owner);
    ASSERT_TRUE(folderFD);
    auto reading = RootOwnedFolder::openFile(folderFD->get(), "events.log", O_RDONLY, owner);
    ASSERT_TRUE(reading);
    EXPECT_EQ(modeOf(file("events.log")), 0600u) << "reading changes nothing";
    auto appending = RootOwnedFolder::openFile(folderFD->get(), "events.log", O_WRONLY | O_APPEND | O_CREAT, owner);
    ASSERT_TRUE(appending);
    EXPECT_EQ(modeOf(file("events.log")), 0644u);
}

TEST(RootOwnedFolderFailure, ErrnoTextComesFromTheCLibrary) {
    // Called directly with no failed system call behind it: the step text and the errno number
    // passed in are enough to form the message.
    EXPECT_EQ(RootOwnedFolder::errnoFailure("stat fan-helper.log", ENOENT).description,
              fmt::format("stat fan-helper.log: {} (errno {})", std::strerror(ENOENT), ENOENT));
    EXPECT_EQ(RootOwnedFolder::errnoFailure("flush x", EIO).description,
              fmt::format("flush x: {} (errno {})", std::strerror(EIO), EIO));
}

// Runs `body` in a child that has dropped to uid and gid 65534; returns its exit status.
template <class Body>
int runAsNobody(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The gid must go first, because a process that has given up root may no longer change it.
        // Status 90 marks a failed drop. _exit skips destructors and exit handlers, so the child
        // doesn't tear down the parent's temporary folder or test run.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as 99.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(RootOwnedFolderTest, UnprivilegedReaderSeesTheRootFiles) {
    KELVORY_REQUIRE_OTHER_USERS("read as another user");
    ScopedUmask umask(022);
    ASSERT_TRUE(RootOwnedFolder::write("state.json", "held", folder, 0));
    const std::string dir = folder;
    // Expectations that failed in the child would never reach the parent's test run, so each step
    // returns its own number and the exit status tells which one went wrong.
    int status = runAsNobody([&] {
        auto bytes = RootOwnedFolder::read("state.json", 100, dir, 0);
        if (!bytes) return 1;
        if (!bytes->has_value() || **bytes != "held") return 2;
        // The reader cannot change anything.
        if (RootOwnedFolder::write("state.json", "mine", dir, 0)) return 3;
        // Asking for its own uid, it is told whose the folder is.
        auto own = RootOwnedFolder::read("state.json", 100, dir, kNobody);
        if (own || own.error().description.find("(uid 0, mode 755)") == std::string::npos) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(file("state.json")), "held");
}

}  // namespace
}  // namespace kelvory
