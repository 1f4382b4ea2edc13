/*
 * Tests the fan event log against real files in temporary folders, with a fixed clock and time
 * zone so that whole lines can be compared byte for byte. The first tests cover how a line is
 * built, the next ones how files are created, given their mode and rotated at the size cap. The
 * later ones put a bad folder, a foreign or linked file, held locks and a competing writer in the
 * way, and check what is left on disk as well as the result of append. Tests that depend on
 * ownership by uid 0 or on a second user require those rights first.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "fan-control/FanEventLog.hpp"
#include "fan-control/tests/TempFolder.hpp"
#include "platform/foundation/tests/CalendarTimeTestZone.hpp"

namespace kelvory {
namespace {

using namespace kelvory::testing;

// "2025-03-07 14:05:09.042 +0100 " in Paris: 30 bytes before each message.
constexpr std::size_t kStampBytes = 30;

// Gives each test its own folder path, clock and zone. Members are initialized in the order they
// are declared, so temp has to stay above directory, which is built from it. The directory itself
// isn't created here; tests that need it beforehand make it themselves.
class FanEventLogTest : public ::testing::Test {
protected:
    ScopedTZ zone{"Europe/Paris"};
    TempFolder temp;
    const std::string directory = temp / "Kelvory";
    WallTime date = at("2025-03-07T14:05:09.042+01:00");

    FanEventLog makeLog(std::int64_t maxBytes = 1024) {
        // The clock captures the fixture and returns its current date, so a test can change date
        // after making the log and the next line carries the new time.
        return FanEventLog(directory, "fan-helper.log", maxBytes, ::geteuid(), [this] { return date; });
    }
    std::string logFile() const { return directory + "/fan-helper.log"; }
    std::string rotatedFile() const { return directory + "/fan-helper.log.1"; }
};

// Repeats a whole string, which std::string's fill constructor can't do for characters of more
// than one byte.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST_F(FanEventLogTest, SmallCapIsRaisedAndPathIsFolderPlusName) {
    EXPECT_EQ(makeLog(100).maxBytes(), 1024);
    EXPECT_EQ(makeLog(4096).maxBytes(), 4096);
    EXPECT_EQ(makeLog().path(), directory + "/fan-helper.log");
    // The folder's trailing slash must not be doubled in the path.
    EXPECT_EQ(FanEventLog("/Library/Logs/Kelvory/", "x.log", 0, 0, [] { return WallTime{}; }).path(),
              "/Library/Logs/Kelvory/x.log");
    EXPECT_FALSE(exists(directory)) << "creating the log touches no file";
}

TEST_F(FanEventLogTest, LineFormat) {
    auto log = makeLog();
    EXPECT_EQ(log.line("fan 0 held at 2400 rpm"), "2025-03-07 14:05:09.042 +0100 fan 0 held at 2400 rpm\n");
    EXPECT_EQ(log.line("a\nb\tc"), "2025-03-07 14:05:09.042 +0100 a b c\n");
    // Other controls and format characters (zero-width space, BOM, right-to-left mark, NEL).
    EXPECT_EQ(log.line("a\r\nb\u200Bc\uFEFFd\u200Fe\u0085f\x7Fg"), "2025-03-07 14:05:09.042 +0100 a  b c d e f g\n");

    date = at("2025-07-01T00:00:00.9999+02:00");  // milliseconds are cut, not rounded; summer offset
    EXPECT_EQ(log.line("x"), "2025-07-01 00:00:00.999 +0200 x\n");
    // The same log follows a zone change between two lines. Midnight at +02:00 is 22:00 UTC the
    // day before, which is 19:30 at -02:30.
    ScopedTZ::set("America/St_Johns");
    EXPECT_EQ(log.line("x"), "2025-06-30 19:30:00.999 -0230 x\n");
}

TEST_F(FanEventLogTest, LongMessagesAreCutAfterAThousandCharacters) {
    auto log = makeLog();
    const std::string stamp = "2025-03-07 14:05:09.042 +0100 ";
    struct Case {
        std::string message;
        std::string written;
    };
    // The cut is made at 1000 and the ellipsis comes on top of that. A thousand "e" plus accent
    // pairs are 2000 scalars and 3000 bytes yet stay whole, so a limit on either of those would
    // fail here.
    const std::vector<Case> cases{
        {std::string(1000, 'a'), std::string(1000, 'a')},
        {std::string(1001, 'a'), std::string(1000, 'a') + "…"},
        // Characters, not bytes: an accented letter built from two scalars counts once.
        {repeated("e\u0301", 1000), repeated("e\u0301", 1000)},
        {repeated("e\u0301", 1001), repeated("e\u0301", 1000) + "…"},
        {repeated("€", 1001), repeated("€", 1000) + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(log.line(c.message), stamp + c.written + "\n");
}

TEST_F(FanEventLogTest, FirstAppendCreatesFolderAndFile) {
    // With this umask a file created as 644 starts as 600, so the 644 expected below shows that
    // the log sets the mode itself. The folder keeps what the umask leaves of 755.
    ScopedUmask umask(077);
    auto log = makeLog();
    EXPECT_TRUE(log.append("helper started"));
    EXPECT_TRUE(log.append("fan 0 taken"));
    EXPECT_EQ(readFile(logFile()),
              "2025-03-07 14:05:09.042 +0100 helper started\n2025-03-07 14:05:09.042 +0100 fan 0 taken\n");
    EXPECT_EQ(modeOf(directory), 0700u) << "the folder is made with 755 less the umask";
    EXPECT_EQ(modeOf(logFile()), 0644u);
    EXPECT_FALSE(log.lastError());
    EXPECT_EQ(log.statusText(), logFile());
}

TEST_F(FanEventLogTest, ExistingLogIsPutBackTo644) {
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    // The file starts as 600, and a single append has to restore its mode.
    writeFile(logFile(), "old\n", 0600);
    auto log = makeLog();
    EXPECT_TRUE(log.append("x"));
    EXPECT_EQ(modeOf(logFile()), 0644u);
}

TEST_F(FanEventLogTest, RotatesOnlyWhenTheLineWouldPassTheCap) {
    const std::string message = "fan 1 retaken";
    // The stamp is 30 bytes, the message 13 and the newline 1, so the line takes 44. With 980
    // bytes in the file it ends at 1024 and stays; with 981 it would reach 1025 and rotates.
    const std::size_t lineBytes = kStampBytes + message.size() + 1;
    struct Case {
        std::size_t existing;
        bool rotates;
    } cases[] = {
        {1024 - lineBytes, false},     // lands exactly on the cap
        {1024 - lineBytes + 1, true},  // one byte over
        {5000, true},                  // already over
    };
    for (const auto& c : cases) {
        // Each case has its own folder, so a rotation in one can't change the older generation the
        // next one starts with.
        TempFolder fresh;
        const std::string folder = fresh / "Kelvory";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string previous(c.existing, 'p');
        writeFile(folder + "/fan-helper.log", previous);
        writeFile(folder + "/fan-helper.log.1", "older generation");
        FanEventLog log(folder, "fan-helper.log", 1024, ::geteuid(), [this] { return date; });
        ASSERT_TRUE(log.append(message));
        const std::string line = log.line(message);
        if (c.rotates) {
            EXPECT_EQ(readFile(folder + "/fan-helper.log"), line);
            EXPECT_EQ(readFile(folder + "/fan-helper.log.1"), previous) << "only one older generation is kept";
        } else {
            EXPECT_EQ(readFile(folder + "/fan-helper.log"), previous + line);
            EXPECT_EQ(readFile(folder + "/fan-helper.log.1"), "older generation");
        }
    }
}

TEST_F(FanEventLogTest, EmptyFileNeverRotatesEvenForAHugeLine) {
    auto log = makeLog();
    // The line is 1031 bytes, over the cap of 1024 on its own. It must still go into the empty
    // file, because rotating first would gain no room and would put an empty file in the older
    // generation's place.
    const std::string message(1000, 'x');
    ASSERT_TRUE(log.append(message));
    ASSERT_TRUE(log.append("next"));  // now the file is over the cap, so this rotates
    EXPECT_EQ(readFile(rotatedFile()), log.line(message));
    EXPECT_EQ(readFile(logFile()), log.line("next"));
}

TEST_F(FanEventLogTest, FailingFolderIsReportedAndRecoveryClearsIt) {
    KELVORY_REQUIRE_ROOT();
    ASSERT_EQ(::mkdir(directory.c_str(), 0775), 0);
    // The umask can take the group write bit away from mkdir's mode, so chmod sets it for certain.
    // Without that bit the folder would be accepted and the append would succeed.
    ASSERT_EQ(::chmod(directory.c_str(), 0775), 0);
    FanEventLog log(directory, "fan-helper.log", 1024, 0, [this] { return date; });
    const std::string failure = directory + " isn't owned by uid 0 alone (uid 0, mode 775)";
    EXPECT_FALSE(log.append("x"));
    EXPECT_EQ(log.lastError(), failure);
    EXPECT_EQ(log.statusText(), logFile() + " (not writing: " + failure + ")");
    EXPECT_FALSE(exists(logFile()));

    // The same log object has to recover: the folder is checked anew on each append, and a success
    // clears the stored error.
    ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
    EXPECT_TRUE(log.append("y"));
    EXPECT_FALSE(log.lastError());
    EXPECT_EQ(log.statusText(), logFile());
}

TEST_F(FanEventLogTest, ForeignLogIsNeverWritten) {
    KELVORY_REQUIRE_OTHER_USERS("give the log to another user");
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    writeFile(logFile(), "keep");
    // The log expects owner 0, so a file owned by another user must be refused with its content
    // untouched.
    ASSERT_EQ(::chown(logFile().c_str(), kNobody, kNobody), 0);
    FanEventLog log(directory, "fan-helper.log", 1024, 0, [this] { return date; });
    EXPECT_FALSE(log.append("x"));
    EXPECT_TRUE(log.lastError());
    EXPECT_EQ(readFile(logFile()), "keep");
}

TEST_F(FanEventLogTest, LinkedLogIsNeverWritten) {
    KELVORY_REQUIRE_ROOT();
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    const std::string victim = temp / "victim";
    writeFile(victim, "keep");
    // Two ways to make the log's name lead to another file. Refusing to follow links stops only
    // the symbolic one; a hard link opens as a regular file and shows itself by its link count.
    struct Setup {
        const char* what;
        void (*make)(const std::string& log, const std::string& victim);
    } setups[] = {
        {"symbolic link", [](const std::string& log, const std::string& v) { ASSERT_EQ(::symlink(v.c_str(), log.c_str()), 0); }},
        {"hard link", [](const std::string& log, const std::string& v) { ASSERT_EQ(::link(v.c_str(), log.c_str()), 0); }},
    };
    for (const auto& setup : setups) {
        ::unlink(logFile().c_str());
        // The name was unlinked just before, as the link from the previous round would make this
        // call fail. Unlinking removes only that name, so the victim file stays.
        setup.make(logFile(), victim);
        FanEventLog log(directory, "fan-helper.log", 1024, 0, [this] { return date; });
        EXPECT_FALSE(log.append("x")) << setup.what;
        EXPECT_TRUE(log.lastError()) << setup.what;
        EXPECT_EQ(readFile(victim), "keep") << setup.what;
    }
}

// The folder and the file are readable by every local user, so anyone can open them and hold
// an flock on them; the helper's appends must go on regardless.
TEST_F(FanEventLogTest, LocksHeldByAnotherProgramNeverStopAnAppend) {
    auto log = makeLog();
    ASSERT_TRUE(log.append("first"));
    std::vector<int> held;
    for (const std::string& path : {directory, logFile()}) {
        // An flock belongs to the open file description, not to the process. Locks taken through
        // these descriptors therefore block a second open in this same process just as another
        // program's would.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::flock(fd, LOCK_EX), 0) << path;
        held.push_back(fd);
    }
    std::promise<bool> appended;
    auto result = appended.get_future();
    // The append runs in its own thread so that the test can give up after 60 seconds instead of
    // hanging if it waits for a lock.
    std::thread writer([&] { appended.set_value(log.append("second")); });
    const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    for (int fd : held) ::close(fd);  // lets a blocked writer end, so the thread can be joined
    writer.join();
    // Asserted only after the join: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole program.
    ASSERT_TRUE(finished) << "the append waited for a lock another program holds";
    EXPECT_TRUE(result.get());
    EXPECT_EQ(readFile(logFile()), log.line("first") + log.line("second"));
}

// Another writer rotates the file between this append's size check and its rename. The file
// now under the name is the other writer's fresh one: rotating it as well would throw the real
// older generation away, so the append measures the fresh file instead.
TEST_F(FanEventLogTest, FileRotatedUnderTheWriterIsNotRotatedAgain) {
    auto log = makeLog();
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    // With 1020 bytes in the file the 47-byte line would pass the cap, so the append sets out to
    // rotate. The other writer's fresh file holds only 58 bytes, and 58 + 47 fits, so no second
    // rotation is due.
    const std::string generation(1020, 'g');
    writeFile(logFile(), generation);
    const std::string otherLine = log.line("sleep: lid-closed wake held");
    int rotations = 0;
    log.setBeforeRotationForTesting([&] {
        // A second call changes nothing but is still counted, so the check for exactly one
        // rotation below would catch it.
        if (rotations++ > 0) return;
        ASSERT_EQ(::rename(logFile().c_str(), rotatedFile().c_str()), 0);
        writeFile(logFile(), otherLine);
    });
    ASSERT_TRUE(log.append("fan 0 given back"));
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(readFile(rotatedFile()), generation);
    EXPECT_EQ(readFile(logFile()), otherLine + log.line("fan 0 given back"));
}

// A file that keeps being replaced under the writer ends the append with a failure rather
// than a loop.
TEST_F(FanEventLogTest, FileReplacedOnEveryLookGivesUp) {
    auto log = makeLog();
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    writeFile(logFile(), std::string(1020, 'g'));
    // Each look finds a new file that is again too full for the line, so measuring afresh never
    // settles it. Unlinking first puts a different file under the name instead of new bytes in the
    // old one.
    log.setBeforeRotationForTesting([&] {
        ::unlink(logFile().c_str());
        writeFile(logFile(), std::string(1020, 'h'));
    });
    EXPECT_FALSE(log.append("x"));
    ASSERT_TRUE(log.lastError());
    EXPECT_TRUE(log.lastError()->starts_with("rotate to fan-helper.log.1: ")) << *log.lastError();
    // None of the replaced files may have been moved to the older generation's name.
    EXPECT_FALSE(exists(rotatedFile()));
}

TEST(FanEventLogStandard, UsesTheSystemLogsFolder) {
    TempFolder root;
    ::setenv("KELVORY_SYSTEM_ROOT", root.path().c_str(), 1);
    // The variable is set only around this call, and the path is asked for afterwards, so
    // standard() has to settle the folder when it makes the log.
    auto log = FanEventLog::standard(0, [] { return WallTime{}; });
    ::unsetenv("KELVORY_SYSTEM_ROOT");
    EXPECT_EQ(log.path(), root.path() + "/Library/Logs/Kelvory/fan-helper.log");
    EXPECT_EQ(log.maxBytes(), FanEventLog::defaultMaxBytes);
}

}  // namespace
}  // namespace kelvory
