/*
 * Tests the path of a log entry from Logger to the in-process capture and the store on disk, and
 * back through LogStore::entries. The fixture points KELVORY_LOG_STORE at a fresh temporary
 * folder, which Logger looks up on each stored entry, so a test can log through Logger and read
 * the same files with a LogStore of its own. Other tests append hand-made records with fixed
 * times, or write raw lines into the file, to check filters, rotation, parsing limits and
 * failures.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/oslog/LogCapture.hpp"
#include "platform/oslog/LogStore.hpp"
#include "platform/oslog/Logger.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// The environment is shared by the whole process, so a test that changes another variable has to
// put it back itself; TearDown only unsets the store's.
class LoggerTests : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "kelvory-log-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        // Not created here: the first append makes the folder, and until then the store counts as
        // empty.
        store = folder + "/store";
        ::setenv("KELVORY_LOG_STORE", store.c_str(), 1);
        ::unsetenv("KELVORY_LOG_LEVEL");
    }
    void TearDown() override {
        ::unsetenv("KELVORY_LOG_STORE");
        fs::remove_all(folder);
    }

    // Builds a record of a made-up process. Its start, 5 microseconds after 1970, matches no
    // running process, so currentProcessOnly leaves these records out even if the test itself runs
    // as pid 1.
    static LogRecord record(double unixSeconds, std::string subsystem, std::string category, LogLevel level,
                            std::string message, std::int32_t pid = 1) {
        LogRecord r;
        r.time = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(unixSeconds)));
        r.pid = pid;
        r.processStart = 5;
        r.process = "Kelvory";
        r.subsystem = std::move(subsystem);
        r.category = std::move(category);
        r.level = level;
        r.message = std::move(message);
        return r;
    }

    static std::vector<std::string> messages(const std::vector<LogRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.message);
        return out;
    }

    std::string folder;
    std::string store;
};

TEST_F(LoggerTests, CaptureSeesEveryLevelWithItsOrigin) {
    LogCapture capture;
    Logger log("com.pomerind.kelvory", "control");
    // A debug entry is below the store's default level of info but still reaches the capture,
    // which Logger serves before it looks at the level.
    log.debug("debug %d", 1);
    log.info("Started %{public}s", "control");
    log.notice("pid %d: %{public}s → ok", 812, "status");
    log.error("Failed: %s", "secret");
    log.fault("Fault %{bool}d", true);

    auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(messages(records), (std::vector<std::string>{"debug 1", "Started control", "pid 812: status → ok",
                                                           "Failed: <private>", "Fault true"}));
    EXPECT_EQ(records[2].level, LogLevel::notice);
    EXPECT_EQ(records[2].subsystem, "com.pomerind.kelvory");
    EXPECT_EQ(records[2].category, "control");
    EXPECT_EQ(records[2].pid, ::getpid());
    EXPECT_TRUE(capture.contains("status → ok"));
    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(LoggerTests, StoreKeepsInfoAndAboveForThisProcess) {
    Logger log("com.pomerind.kelvory", "fans");
    Logger helper("com.pomerind.kelvory.fanhelper", "xpc");
    // The store cuts times down to microseconds, so an entry could read back slightly earlier than
    // a time taken just before it. The second of margin absorbs that.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    log.debug("not stored");
    log.info("info %{public}d", 1);
    log.error("error %{public}.1f", 2.25);
    // This subsystem begins with the one queried below, so it would show up if the filter matched
    // prefixes instead of whole names.
    helper.notice("other subsystem");

    LogStore reader(store);
    LogQuery query;
    query.since = before;
    query.subsystem = "com.pomerind.kelvory";
    query.currentProcessOnly = true;
    auto entries = reader.entries(query);
    ASSERT_TRUE(entries) << entries.error().description();
    EXPECT_EQ(messages(*entries), (std::vector<std::string>{"info 1", "error 2.2"}));
    EXPECT_EQ((*entries)[1].level, LogLevel::error);
    EXPECT_EQ((*entries)[1].category, "fans");
}

TEST_F(LoggerTests, StoreLevelFollowsTheEnvironment) {
    ::setenv("KELVORY_LOG_LEVEL", "error", 1);
    // The level is read from the environment at each emit, not when the Logger is made, so the
    // variable has to stay set until both entries are logged.
    Logger log("s", "c");
    log.notice("dropped");
    log.error("kept");
    ::unsetenv("KELVORY_LOG_LEVEL");
    auto entries = LogStore(store).entries({});
    ASSERT_TRUE(entries);
    EXPECT_EQ(messages(*entries), std::vector<std::string>{"kept"});
}

TEST_F(LoggerTests, QueriesFilterBySubsystemCategoryLevelAndTime) {
    LogStore writer(store);
    writer.append(record(100.0, "com.pomerind.kelvory", "control", LogLevel::notice, "a"));
    writer.append(record(101.5, "com.pomerind.kelvory", "fans", LogLevel::error, "b"));
    writer.append(record(102.0, "com.pomerind.kelvory.fanhelper", "xpc", LogLevel::fault, "c"));
    writer.append(record(103.0, "com.pomerind.kelvory", "control", LogLevel::info, "d"));

    struct Case {
        LogQuery query;
        std::vector<std::string> expected;
    };
    auto since = [](double s) {
        return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s)));
    };
    // The since row uses exactly the time of "b", which shows that the bound is inclusive. The
    // last row expects nothing because record() gives its entries a foreign pid and start time.
    const Case cases[] = {
        {{}, {"a", "b", "c", "d"}},
        {{.subsystem = "com.pomerind.kelvory"}, {"a", "b", "d"}},
        {{.subsystem = "com.pomerind.kelvory", .category = "control"}, {"a", "d"}},
        {{.minimumLevel = LogLevel::error}, {"b", "c"}},
        {{.since = since(101.5)}, {"b", "c", "d"}},
        {{.since = since(200)}, {}},
        {{.currentProcessOnly = true}, {}},
    };
    for (const auto& c : cases) {
        auto entries = LogStore(store).entries(c.query);
        ASSERT_TRUE(entries);
        EXPECT_EQ(messages(*entries), c.expected);
    }
}

TEST_F(LoggerTests, RecordsRoundTripThroughALine) {
    // The message holds a line break, quotes and a non-ASCII letter. JSON escapes the break, so
    // the record still fits on one line of the store.
    auto original = record(1765854187.123456, "sub", "cat", LogLevel::fault, "line\nbreak \"quoted\" é", 4242);
    auto line = original.jsonLine();
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = LogRecord::fromJSONLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message, original.message);
    EXPECT_EQ(back->pid, 4242);
    EXPECT_EQ(back->level, LogLevel::fault);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(back->time.time_since_epoch()).count(),
              1765854187123456);
    // The lines fail at different checks: "" and "not json" don't parse, "[1]" is no object, "{}"
    // has no time, the fourth lacks its texts, and the last names an unknown level.
    for (const char* bad : {"", "{}", "[1]", "{\"time\": 1, \"pid\": 1}", "not json",
                            R"({"time":1,"pid":1,"subsystem":"s","category":"c","level":"loud","message":"m"})"})
        EXPECT_FALSE(LogRecord::fromJSONLine(bad)) << bad;
}

// 8589934592 is 2^33, the first time refused because the comparison is strict, and 9.3e12 seconds
// would be 9.3e18 microseconds, more than 64 signed bits hold. The first two pids lie one past
// either end of 32 bits. The third is 2^64 - 1, which would turn into -1 and pass if it were read
// as signed.
TEST_F(LoggerTests, LinesWithTimesOrPidsNoRecordHoldsAreForeign) {
    // A line any process appended: times past the clock's range and pids past 32 bits are not ours.
    for (const char* time : {"1e300", "-1e300", "9.3e12", "8589934592"})
        EXPECT_FALSE(LogRecord::fromJSONLine(std::string(R"({"time":)") + time +
                                             R"(,"pid":1,"subsystem":"s","category":"c","level":"fault","message":"m"})"))
            << time;
    for (const char* pid : {"2147483648", "-2147483649", "18446744073709551615"})
        EXPECT_FALSE(LogRecord::fromJSONLine(std::string(R"({"time":1,"pid":)") + pid +
                                             R"(,"subsystem":"s","category":"c","level":"fault","message":"m"})"))
            << pid;
    // The far ends a line may hold still read back to the microsecond.
    for (std::int64_t micros : {8589934591999999LL, -8589934591999999LL, 4102444800000001LL}) {
        // The pid is the lowest a 32-bit integer holds, which still has to be accepted. The first
        // two times are one microsecond inside the 2^33 second bound on either side.
        auto original = record(0, "s", "c", LogLevel::fault, "m", -2147483647 - 1);
        original.time = WallTime(std::chrono::microseconds(micros));
        auto back = LogRecord::fromJSONLine(original.jsonLine());
        ASSERT_TRUE(back) << original.jsonLine();
        EXPECT_EQ(*back, original) << original.jsonLine();
    }
}

TEST_F(LoggerTests, TornAndForeignLinesAreSkipped) {
    LogStore writer(store);
    writer.append(record(1, "s", "c", LogLevel::notice, "first"));
    {
        // Appends behind the writer's back, as another process would: an object cut short, a line
        // that isn't JSON and an empty one. The writer's descriptor is in append mode, so "second"
        // lands after them.
        std::ofstream out(store + "/log.jsonl", std::ios::app);
        out << "{\"time\": 2, \"pid\"\n" << "garbage\n\n";
    }
    writer.append(record(3, "s", "c", LogLevel::notice, "second"));
    auto entries = LogStore(store).entries({});
    ASSERT_TRUE(entries);
    EXPECT_EQ(messages(*entries), (std::vector<std::string>{"first", "second"}));
}

TEST_F(LoggerTests, RotationKeepsRecentFilesAndOrder) {
    LogStore writer(store, 1024, 2);
    std::string padding(200, 'x');
    // A line takes about 325 bytes, so three stay under the limit at 975 and the fourth brings the
    // file to about 1300 and rotates it. Forty entries make ten rotations: log.1.jsonl ends with
    // 36 to 39, log.2.jsonl with 32 to 35, and the rest are gone.
    for (int i = 0; i < 40; ++i) writer.append(record(1000 + i, "s", "c", LogLevel::notice, std::to_string(i) + padding));
    EXPECT_TRUE(fs::exists(store + "/log.1.jsonl"));
    EXPECT_TRUE(fs::exists(store + "/log.2.jsonl"));
    EXPECT_FALSE(fs::exists(store + "/log.3.jsonl"));
    for (const auto& entry : fs::directory_iterator(store))
        if (entry.path().extension() == ".jsonl") {
            // A file may pass the limit by less than one line, as its size is checked after each
            // write. A longer padding would need a larger allowance than 300.
            EXPECT_LT(entry.file_size(), 1024u + 300u) << entry.path();
        }

    // The reader needs the writer's count of kept files, because that decides which names it
    // opens.
    auto entries = LogStore(store, 1024, 2).entries({});
    ASSERT_TRUE(entries);
    ASSERT_FALSE(entries->empty());
    EXPECT_LT(entries->size(), 40u);  // the oldest were dropped
    EXPECT_EQ(entries->back().message, "39" + padding);
    // The times are a second apart, so a strict comparison also catches an entry read twice.
    for (std::size_t i = 1; i < entries->size(); ++i) EXPECT_LT((*entries)[i - 1].time, (*entries)[i].time);
}

TEST_F(LoggerTests, MissingStoreIsEmptyButABrokenOneIsAnError) {
    auto empty = LogStore(folder + "/never-written").entries({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A plain file where the folder should be: stat succeeds, so this is not taken for a store yet
    // to be written, and the error has to name the path.
    std::ofstream(folder + "/a-file") << "x";
    auto broken = LogStore(folder + "/a-file").entries({});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().description().find(folder + "/a-file"), std::string::npos);
}

TEST_F(LoggerTests, AnUnwritableStoreNeverFailsTheCaller) {
    // A plain file as the parent makes it impossible to create the store's folder, whatever the
    // user's rights.
    std::ofstream(folder + "/blocked") << "x";
    ::setenv("KELVORY_LOG_STORE", (folder + "/blocked/store").c_str(), 1);
    LogCapture capture;
    Logger("s", "c").error("still captured");
    EXPECT_TRUE(capture.contains("still captured"));
    // Append itself does report the failure; it is Logger that drops the result.
    EXPECT_FALSE(LogStore(folder + "/blocked/store").append(record(1, "s", "c", LogLevel::error, "x")));
}

TEST_F(LoggerTests, OtherProcessesEntriesAreNotCurrentProcess) {
    Logger log("com.pomerind.kelvory", "control");
    // Logged before the fork on purpose: it fills the identity cache and opens the store, so the
    // child inherits both and has to notice that its pid is a new one.
    log.notice("parent");
    pid_t child = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor runs
    // TearDown, which would delete the folder the parent is still to read.
    if (child == 0) {
        Logger("com.pomerind.kelvory", "control").notice("child");
        ::_exit(0);
    }
    // Waiting for the child makes sure its entry is written before the store is read.
    int status = 0;
    ::waitpid(child, &status, 0);

    auto all = LogStore(store).entries({});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    auto mine = LogStore(store).entries({.currentProcessOnly = true});
    ASSERT_TRUE(mine);
    EXPECT_EQ(messages(*mine), std::vector<std::string>{"parent"});
}

TEST_F(LoggerTests, ThreadsLogWholeLines) {
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            Logger log("s", "thread");
            for (int i = 0; i < 50; ++i) log.notice("thread %d entry %d", t, i);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capture.records().size(), 200u);
    // Reading skips lines that don't parse, so entries mixed into each other would show as a count
    // below 4 * 50 = 200.
    auto stored = LogStore(store).entries({.category = "thread"});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 200u);
}

}  // namespace
}  // namespace kelvory
