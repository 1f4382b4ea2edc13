/*
 * Exercises UserDefaults against real JSON files under a TemporaryHome, one file for each domain.
 * Writes go through a store to its file, reads come from what the process holds with registered
 * defaults beneath, and synchronize brings in what other processes wrote and tells observers.
 * Forked children play the other processes. The static persistentDomain functions serve as the
 * independent look at what was stored, so most tests write through a store and then compare it
 * with them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/foundation/UserDefaults.hpp"
#include "platform/foundation/tests/DefaultsTestSupport.hpp"

namespace kelvory {
namespace {

using testing::TemporaryHome;
using testing::readText;
using testing::writeText;
using Value = DefaultsValue;
using Dictionary = DefaultsValue::Dictionary;

constexpr const char* domain = "com.example.defaults-test";

// One call of an observer. An empty side means that the key had no value at that moment.
struct Seen {
    std::optional<Value> oldValue, newValue;
};

// googletest builds a new fixture object for each test, so each test has a TemporaryHome of its
// own and the tests can reuse one domain name.
class UserDefaultsTests : public ::testing::Test {
protected:
    // EXPECT and not ASSERT, because an ASSERT can only stand in a function that returns void. A
    // failed open is therefore recorded, but the null pointer still reaches the caller.
    std::unique_ptr<UserDefaults> open(const char* name = domain) {
        auto defaults = UserDefaults::withSuiteName(name);
        EXPECT_TRUE(defaults);
        return defaults;
    }
    std::string file(const char* name = domain) { return home.preferences() + "/" + name + ".json"; }

    // Runs body in a child process and waits for it; true when it exited 0.
    template <class Body>
    static bool inChild(Body body) {
        pid_t pid = ::fork();
        // _exit ends the child at once, without exit handlers, static destructors or the remaining
        // tests. A failed expectation inside body would stay in the child, so body has to report
        // through its return value.
        if (pid == 0) ::_exit(body() ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that was ended by a signal counts as failed too.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TemporaryHome home;
};

TEST_F(UserDefaultsTests, TypedReadsTreatAnotherKindAsAbsent) {
    auto defaults = open();
    defaults->set(true, "bool");
    defaults->set(7, "int");
    defaults->set(2.5, "double");
    defaults->set("text", "string");
    defaults->set(Value::Data{1, 2}, "data");
    defaults->set(Value::Array{1}, "array");
    defaults->set(Dictionary{{"k", 1}}, "dict");
    defaults->set(Value::Date{5}, "date");

    // One stored value for each kind, read through each of the object readers. Only the matching
    // reader may answer: the integer 7 isn't turned into the text 7.
    struct Case {
        const char* key;
        bool string, data, array, dictionary, date;
    };
    const Case cases[] = {
        {"bool", false, false, false, false, false},  {"int", false, false, false, false, false},
        {"double", false, false, false, false, false}, {"string", true, false, false, false, false},
        {"data", false, true, false, false, false},    {"array", false, false, true, false, false},
        {"dict", false, false, false, true, false},    {"date", false, false, false, false, true},
        {"missing", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaults->stringForKey(c.key).has_value(), c.string) << c.key;
        EXPECT_EQ(defaults->dataForKey(c.key).has_value(), c.data) << c.key;
        EXPECT_EQ(defaults->arrayForKey(c.key).has_value(), c.array) << c.key;
        EXPECT_EQ(defaults->dictionaryForKey(c.key).has_value(), c.dictionary) << c.key;
        EXPECT_EQ(defaults->dateForKey(c.key).has_value(), c.date) << c.key;
    }
    EXPECT_EQ(defaults->objectForKey("int"), Value(7));
    EXPECT_EQ(defaults->objectForKey("int")->kind(), Value::Kind::integer);
    // The number and boolean readers do convert, unlike the object readers above: 2.5 is cut to 2,
    // true reads as 1 and 7 as true. They return plain values, so a missing key looks like a
    // stored 0 or false, and only objectForKey tells the two apart.
    EXPECT_EQ(defaults->integerForKey("double"), 2);
    EXPECT_EQ(defaults->integerForKey("bool"), 1);
    EXPECT_DOUBLE_EQ(defaults->doubleForKey("int"), 7);
    EXPECT_TRUE(defaults->boolForKey("int"));
    EXPECT_FALSE(defaults->boolForKey("missing"));
    EXPECT_EQ(defaults->integerForKey("missing"), 0);
}

TEST_F(UserDefaultsTests, ValuesReachTheFileAndAFreshReader) {
    {
        // The inner scope ends the store before the file is read, so the checks below look at what
        // it left behind.
        auto defaults = open();
        ASSERT_TRUE(defaults->set(1.0, "NSStatusItem Preferred Position kelvory.fans"));
        ASSERT_TRUE(defaults->set(false, "flag"));
        ASSERT_TRUE(defaults->synchronize());
    }
    auto text = readText(file());
    // The fraction must be written even when it is zero. As a bare 1 the value would read back as
    // an integer, which is another value than the double 1.0.
    EXPECT_NE(text.find("\"NSStatusItem Preferred Position kelvory.fans\": 1.0"), std::string::npos) << text;
    // Exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    bool childSaw = inChild([] {
        auto other = UserDefaults::persistentDomain(domain);
        return other && other->at("NSStatusItem Preferred Position kelvory.fans") == Value(1.0) &&
               other->at("flag") == Value(false);
    });
    EXPECT_TRUE(childSaw);
}

// A write that changes no stored value leaves the file alone (an atomic write would give it a
// new inode); one that changes something, here or in another process meanwhile, is written.
TEST_F(UserDefaultsTests, OnlyWritesThatChangeAValueReplaceTheFile) {
    // Gives 0 when there is no file, which the caller rules out before it compares.
    auto inode = [&] {
        struct stat info {};
        return ::stat(file().c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    const struct {
        const char* name;
        std::function<bool(UserDefaults&)> write;
        bool replaces;
        std::optional<Value> position;  // stored afterwards
    } cases[] = {
        {"the same value again", [](UserDefaults& d) { return d.set(1.0, "position"); }, false, Value(1.0)},
        {"removing a key that isn't there", [](UserDefaults& d) { return d.removeObject("absent"); }, false, Value(1.0)},
        {"another value", [](UserDefaults& d) { return d.set(2.0, "position"); }, true, Value(2.0)},
        {"the value this process stored, after another process changed it",
         [](UserDefaults& d) {
             // The child leaves 3.0 in the file while this process still holds 1.0. Setting 1.0
             // looks like no change from here, so the write has to be compared with the file and
             // not with memory, or 3.0 would stay.
             EXPECT_TRUE(inChild([] { return UserDefaults::withSuiteName(domain)->set(3.0, "position"); }));
             return d.set(1.0, "position");
         },
         true, Value(1.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a file, so what the case before it stored can't decide whether
        // this one writes.
        std::filesystem::remove(file());
        auto defaults = open();
        ASSERT_TRUE(defaults->set(1.0, "position"));
        // Another process's write is found by the inode it leaves, whichever came last.
        const auto before = inode();
        ASSERT_NE(before, ino_t{0});
        ASSERT_TRUE(c.write(*defaults));
        auto stored = UserDefaults::persistentDomain(domain);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->contains("position") ? std::optional<Value>(stored->at("position")) : std::nullopt, c.position);
        // The opposite isn't checked, because file systems may reuse a freed inode number. In the
        // last case the file is replaced twice, and the second replacement may get the first
        // number back. The stored value is the proof there.
        if (!c.replaces) {
            EXPECT_EQ(inode(), before);
        }
        EXPECT_EQ(defaults->objectForKey("position"), c.position);
    }
}

TEST_F(UserDefaultsTests, ProcessesWritingDifferentKeysLoseNothing) {
    constexpr int keysPerWriter = 40;
    // Each set replaces the shared file, so a writer that wrote only the keys it knows would erase
    // those of the others. A write must take in the file's present content first, with no other
    // writer getting in between.
    auto writer = [](const char* prefix) {
        auto defaults = UserDefaults::withSuiteName(domain);
        for (int i = 0; i < keysPerWriter; ++i)
            if (!defaults->set(i, std::string(prefix) + std::to_string(i))) return false;
        return defaults->synchronize();
    };
    std::vector<pid_t> children;
    for (const char* prefix : {"a.", "b.", "c."}) {
        // The children are started without waiting in between, so that all the writers overlap.
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(writer(prefix) ? 0 : 1);
        children.push_back(pid);
    }
    // This process writes too, at the same time.
    ASSERT_TRUE(writer("d."));
    // All the writers must have ended before the file is counted.
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = UserDefaults::persistentDomain(domain);
    ASSERT_TRUE(all);
    // Four writers with 40 keys each give 160; one lost update would leave fewer.
    EXPECT_EQ(all->size(), 4u * keysPerWriter);
    for (const char* prefix : {"a.", "b.", "c.", "d."})
        for (int i = 0; i < keysPerWriter; ++i)
            EXPECT_EQ(all->at(std::string(prefix) + std::to_string(i)), Value(i)) << prefix << i;
}

TEST_F(UserDefaultsTests, SynchronizeFindsAnotherProcessesChangeAndTellsObservers) {
    auto defaults = open();
    defaults->set(false, "allowControlFromTerminal");
    std::vector<Seen> seen;
    // The handler writes to seen by reference, and the tests read it directly after set or
    // synchronize: observers are called before those return.
    auto token = defaults->observe("allowControlFromTerminal", [&](const auto& oldValue, const auto& newValue) {
        seen.push_back({oldValue, newValue});
    });
    ASSERT_TRUE(inChild([] { return UserDefaults::withSuiteName(domain)->set(true, "allowControlFromTerminal"); }));
    EXPECT_TRUE(seen.empty());  // not seen before synchronize
    EXPECT_FALSE(defaults->boolForKey("allowControlFromTerminal"));

    ASSERT_TRUE(defaults->synchronize());
    EXPECT_TRUE(defaults->boolForKey("allowControlFromTerminal"));
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].oldValue, Value(false));
    EXPECT_EQ(seen[0].newValue, Value(true));

    ASSERT_TRUE(defaults->synchronize());  // nothing new: no call
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UserDefaultsTests, ObserversHearRealChangesOnly) {
    auto defaults = open();
    defaults->registerDefaults({{"level", 5}});
    std::vector<Seen> seen;
    auto token = defaults->observe("level", [&](const auto& o, const auto& n) { seen.push_back({o, n}); });

    // The key is now stored, but observers compare effective values, and 5 was already visible
    // through the registered layer.
    defaults->set(5, "level");    // same effective value as registered: no call
    defaults->set(6, "level");
    defaults->set(6, "level");    // unchanged
    defaults->set(6.0, "level");  // a Double is another value
    defaults->removeObject("level");
    defaults->set(1, "other");

    // Six writes make three calls: 5 to 6, then 6 to 6.0, then 6.0 back to 5. The first set, the
    // repeated 6 and the write to another key are silent.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].oldValue, Value(5));
    EXPECT_EQ(seen[0].newValue, Value(6));
    EXPECT_EQ(seen[1].newValue, Value(6.0));
    EXPECT_EQ(seen[2].oldValue, Value(6.0));
    EXPECT_EQ(seen[2].newValue, Value(5));  // back to the registered value

    token.invalidate();
    defaults->set(9, "level");
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(UserDefaultsTests, StoresOfOneDomainShareWritesAndObservation) {
    // Two store objects in one process. The second one's write is visible through the first
    // without synchronize, which is needed only for changes from other processes.
    auto first = open();
    auto second = open();
    int calls = 0;
    std::optional<Value> last;
    auto token = first->observe("shared", [&](const auto&, const auto& n) {
        ++calls;
        last = n;
    });
    second->set("hello", "shared");
    EXPECT_EQ(first->stringForKey("shared"), "hello");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last, Value("hello"));
}

TEST_F(UserDefaultsTests, AHandlerMayWriteAndDropItsOwnToken) {
    auto defaults = open();
    // Declared before observe so that the handler can capture it by reference and end its own
    // observation while it runs.
    DefaultsObservation token;
    int calls = 0;
    token = defaults->observe("trigger", [&](const auto&, const auto&) {
        ++calls;
        // This write enters the same store from inside a notification. Calling handlers while
        // holding a plain mutex that set also takes would deadlock here.
        defaults->set(true, "written.by.handler");
        token.invalidate();
    });
    defaults->set(1, "trigger");
    defaults->set(2, "trigger");
    // The second write finds no observer, as the first call gave up the token.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(defaults->boolForKey("written.by.handler"));
}

TEST_F(UserDefaultsTests, RegisteredDefaultsAreALowerLayerNeverWritten) {
    auto defaults = open();
    defaults->registerDefaults({{"a", 1}, {"b", "two"}});
    // A second registration is merged over the first: b changes to three, and a keeps 1.
    defaults->registerDefaults({{"b", "three"}});
    defaults->set(10, "a");
    EXPECT_EQ(defaults->integerForKey("a"), 10);
    EXPECT_EQ(defaults->stringForKey("b"), "three");
    EXPECT_EQ(defaults->dictionaryRepresentation(), (Dictionary{{"a", 10}, {"b", "three"}}));
    // The representation above joins both layers, but the file holds only what was set, so b
    // doesn't appear in it.
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"a", 10}}));
    defaults->removeObject("a");
    // Removing the stored 10 uncovers the registered 1 again.
    EXPECT_EQ(defaults->integerForKey("a"), 1);
}

TEST_F(UserDefaultsTests, UnreadableFileIsKeptAsideBeforeAFreshOneIsWritten) {
    const std::string garbage = "{ this is not json";
    writeText(file(), garbage);
    auto defaults = open();
    EXPECT_FALSE(defaults->objectForKey("anything"));
    EXPECT_EQ(readText(file()), garbage);  // reading alone changes nothing

    // The first write is what moves the unreadable file aside. Doing it on reading would change
    // the folder for a program that only looks.
    ASSERT_TRUE(defaults->set(3, "fresh"));
    EXPECT_EQ(readText(file() + ".corrupt"), garbage);
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"fresh", 3}}));

    // A second bad file doesn't overwrite the first one kept aside.
    writeText(file(), "[]");
    ASSERT_TRUE(defaults->set(4, "fresh"));
    EXPECT_EQ(readText(file() + ".corrupt"), garbage);
    // An empty array is valid JSON, but a domain's file has to hold an object, so it is put aside
    // like the garbage. As .corrupt is taken, the name gets a number.
    EXPECT_EQ(readText(file() + ".corrupt.1"), "[]");
}

// What the defaults report about files they can't fully read, while the object lives.
class ReportedProblems {
public:
    // The reporter is set for the whole process and captures this object, so one such object at a
    // time should live, and it must stay where it was built.
    ReportedProblems() {
        UserDefaults::setProblemReporter([this](const std::string& line) {
            // Reports may come from another thread: the FIFO test below reads its preferences on
            // one.
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Withdrawn in the body, before the members that the reporter uses are destroyed.
    ~ReportedProblems() { UserDefaults::setProblemReporter(nullptr); }
    // The lines that mention the text.
    std::vector<std::string> mentioning(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(UserDefaultsTests, OneUnreadableValueCostsOnlyItselfAndIsReported) {
    ReportedProblems reported;
    // Each bad value is paired with a part of the report expected for it. All but the last are
    // valid JSON that stands for no value; 1e400 lies beyond the range of a double, which ends
    // near 1.8e308.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"$data": "not base64!"})", "$data isn't base64"},
        {R"({"$date": "yesterday"})", "$date doesn't hold a number"},
        {"null", "null isn't a value"},
        {"1e400", "number overflow parsing '1e400'"},
    };
    int round = 0;
    for (const auto& [bad, reason] : cases) {
        // A domain of its own for each round, so the reports can be counted by name and the
        // .corrupt name is still free.
        const std::string name = "com.example.partly-bad-" + std::to_string(round++);
        const std::string path = file(name.c_str());
        const std::string text =
            "{\n  \"allowControlFromTerminal\" : true,\n  \"bad\" : " + bad + ",\n  \"title\" : \"kept\"\n}\n";
        writeText(path, text);
        auto defaults = open(name.c_str());
        EXPECT_TRUE(defaults->boolForKey("allowControlFromTerminal")) << bad;
        EXPECT_EQ(defaults->stringForKey("title"), "kept") << bad;
        EXPECT_FALSE(defaults->objectForKey("bad")) << bad;
        EXPECT_TRUE(defaults->synchronize());
        // Compared byte for byte, since even a rewrite with equal values would have dropped the
        // bad one.
        EXPECT_EQ(readText(path), text) << "reading alone changes nothing";
        const auto leftOut = reported.mentioning("Left out the preference \u201cbad\u201d of " + name + ", which can't be read: ");
        ASSERT_EQ(leftOut.size(), 1u) << bad << ": told once, however often the file is read";
        EXPECT_NE(leftOut[0].find(reason), std::string::npos) << leftOut[0];

        // The next write keeps the original aside and every value that read.
        ASSERT_TRUE(defaults->set(2, "added"));
        // The whole original is kept, because the new file has no place for the value that
        // couldn't be read.
        EXPECT_EQ(readText(path + ".corrupt"), text);
        EXPECT_EQ(UserDefaults::persistentDomain(name),
                  (Dictionary{{"added", 2}, {"allowControlFromTerminal", true}, {"title", "kept"}}));
        EXPECT_EQ(reported.mentioning("Kept the preferences file " + path + " aside as " + path + ".corrupt: 1 of its "
                                      "values couldn't be read and the rest are kept."),
                  std::vector<std::string>{"Kept the preferences file " + path + " aside as " + path + ".corrupt: 1 of its "
                                           "values couldn't be read and the rest are kept."});
    }
}

TEST_F(UserDefaultsTests, AFifoInPlaceOfTheFileIsNeitherWaitedOnNorRead) {
    ReportedProblems reported;
    std::filesystem::create_directories(home.preferences());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until someone opens it for writing. The read
    // therefore runs on its own thread, where the test can give it a time limit.
    auto reading = std::async(std::launch::async, [this] {
        auto defaults = open();
        return std::make_pair(defaults->objectForKey("anything").has_value(), UserDefaults::persistentDomain(domain));
    });
    // This branch has to free the reader before the test fails, because the destructor of a future
    // from std::async waits for its thread and would hang the whole run.
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the reader stuck in open() go (as often as it gets stuck) before failing.
        do {
            // With O_NONBLOCK this open succeeds only while a reader has the FIFO open or is
            // waiting in open; otherwise it fails at once. Closing it again gives the reader an
            // end of file.
            int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        } while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        FAIL() << "reading the preferences waited on the FIFO";
    }
    auto [found, contents] = reading.get();
    EXPECT_FALSE(found);
    EXPECT_EQ(contents, Dictionary{}) << "the domain reads as empty";
    // The store and persistentDomain both met the FIFO, but the problem is told once.
    EXPECT_EQ(reported.mentioning("Can't read " + file() + ": it isn't a regular file.").size(), 1u);

    // A write puts the FIFO aside and writes a regular file.
    auto defaults = open();
    ASSERT_TRUE(defaults->set(true, "fresh"));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link wouldn't pass for a regular file.
    ASSERT_EQ(::lstat(file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    ASSERT_EQ(::lstat((file() + ".corrupt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"fresh", true}}));
}

TEST_F(UserDefaultsTests, FailedWriteStaysInProcessAndIsRetried) {
    auto defaults = open();
    std::filesystem::create_directories(home.path() + "/Library");
    // A regular file where the folder belongs makes the write fail for every user, whereas removed
    // permissions wouldn't stop root.
    writeText(home.path() + "/Library/Preferences", "a file where the folder should be");
    // False speaks of the file only: the value is kept in the process and is readable at once.
    EXPECT_FALSE(defaults->set(true, "pending"));
    EXPECT_TRUE(defaults->boolForKey("pending"));
    EXPECT_FALSE(defaults->synchronize());

    std::filesystem::remove(home.path() + "/Library/Preferences");
    // No new set is needed. The pending value is still held, and synchronize writes it as soon as
    // the folder can be made.
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"pending", true}}));
}

TEST_F(UserDefaultsTests, OtherDomainsAreReadAndRemovedByName) {
    auto defaults = open();
    writeText(file("com.other.app"),
              R"({"NSStatusItem Preferred Position Item-0": 312.5, "NSStatusItem Visible Item-0": true})");
    auto other = UserDefaults::persistentDomain("com.other.app");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->at("NSStatusItem Preferred Position Item-0"), Value(312.5));
    // A domain without a file gives no dictionary at all, which differs from the empty one given
    // for a file that can't be read.
    EXPECT_FALSE(UserDefaults::persistentDomain("com.missing.app"));

    defaults->set(1, "key");
    std::vector<Seen> seen;
    auto token = defaults->observe("key", [&](const auto& o, const auto& n) { seen.push_back({o, n}); });
    // Removal goes by name and not through the store, yet the open store and its observer must
    // follow: the key is gone, and one call reports 1 changing to nothing.
    ASSERT_TRUE(UserDefaults::removePersistentDomain(domain));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(defaults->objectForKey("key"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].oldValue, Value(1));
    EXPECT_FALSE(seen[0].newValue);
    EXPECT_FALSE(UserDefaults::persistentDomain(domain));

    // Replacing the domain by name reaches them in the same way, so the observer hears a second
    // call.
    ASSERT_TRUE(UserDefaults::setPersistentDomain({{"key", 2}}, domain));
    EXPECT_EQ(defaults->integerForKey("key"), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].newValue, Value(2));
}

TEST_F(UserDefaultsTests, InvalidDomainNamesAreRefused) {
    // The name becomes part of the file's path. A slash or a dot name would lead out of the
    // preferences folder or to the folder itself.
    for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(UserDefaults::withSuiteName(name)) << name;
        EXPECT_FALSE(UserDefaults::persistentDomain(name)) << name;
        EXPECT_FALSE(UserDefaults::removePersistentDomain(name)) << name;
    }
    EXPECT_TRUE(UserDefaults::withSuiteName("NSGlobalDomain"));
}

TEST_F(UserDefaultsTests, StandardStoreUsesTheChosenDomain) {
    // Chosen before standard() is first called in this test, since later calls return the same
    // object.
    UserDefaults::setStandardDomain("com.example.standard");
    auto& standard = UserDefaults::standard();
    EXPECT_EQ(standard.domainName(), "com.example.standard");
    standard.set(true, "x");
    EXPECT_TRUE(std::filesystem::exists(file("com.example.standard")));
    EXPECT_EQ(&UserDefaults::standard(), &standard);
}

TEST_F(UserDefaultsTests, InMemoryStoreNeedsNoFiles) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_TRUE(defaults->set(4, "k"));
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_EQ(defaults->integerForKey("k"), 4);
    // The folder is missing altogether, so neither set nor synchronize prepared a place on disk.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library"));
}

TEST_F(UserDefaultsTests, ThreadsWritingAndReadingTogether) {
    auto defaults = open();
    std::atomic<int> notified{0};
    // Only thread 0 writes t0.9, once, in its last round, so one call is expected among 40 writes.
    // The counter is atomic because the handler may run on a writing thread.
    auto token = defaults->observe("t0.9", [&](const auto&, const auto&) { ++notified; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The threads capture t by value, as the loop has moved on by the time they run.
                // Each therefore has its own ten keys, t0.0 to t0.9 for the first.
                defaults->set(i, "t" + std::to_string(t) + "." + std::to_string(i));
                (void)defaults->dictionaryRepresentation();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(notified.load(), 1);
    ASSERT_TRUE(defaults->synchronize());
    // Four threads with ten keys each: the writes of one thread may not drop those of another.
    EXPECT_EQ(UserDefaults::persistentDomain(domain)->size(), 40u);
}

}  // namespace
}  // namespace kelvory
