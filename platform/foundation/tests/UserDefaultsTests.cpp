#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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

struct Seen {
    std::optional<Value> oldValue, newValue;
};

class UserDefaultsTests : public ::testing::Test {
protected:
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
        if (pid == 0) ::_exit(body() ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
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
    EXPECT_EQ(defaults->integerForKey("double"), 2);
    EXPECT_EQ(defaults->integerForKey("bool"), 1);
    EXPECT_DOUBLE_EQ(defaults->doubleForKey("int"), 7);
    EXPECT_TRUE(defaults->boolForKey("int"));
    EXPECT_FALSE(defaults->boolForKey("missing"));
    EXPECT_EQ(defaults->integerForKey("missing"), 0);
}

TEST_F(UserDefaultsTests, ValuesReachTheFileAndAFreshReader) {
    {
        auto defaults = open();
        ASSERT_TRUE(defaults->set(1.0, "NSStatusItem Preferred Position kelvory.fans"));
        ASSERT_TRUE(defaults->set(false, "flag"));
        ASSERT_TRUE(defaults->synchronize());
    }
    auto text = readText(file());
    EXPECT_NE(text.find("\"NSStatusItem Preferred Position kelvory.fans\": 1.0"), std::string::npos) << text;
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    bool childSaw = inChild([] {
        auto other = UserDefaults::persistentDomain(domain);
        return other && other->at("NSStatusItem Preferred Position kelvory.fans") == Value(1.0) &&
               other->at("flag") == Value(false);
    });
    EXPECT_TRUE(childSaw);
}

TEST_F(UserDefaultsTests, ProcessesWritingDifferentKeysLoseNothing) {
    constexpr int keysPerWriter = 40;
    auto writer = [](const char* prefix) {
        auto defaults = UserDefaults::withSuiteName(domain);
        for (int i = 0; i < keysPerWriter; ++i)
            if (!defaults->set(i, std::string(prefix) + std::to_string(i))) return false;
        return defaults->synchronize();
    };
    std::vector<pid_t> children;
    for (const char* prefix : {"a.", "b.", "c."}) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(writer(prefix) ? 0 : 1);
        children.push_back(pid);
    }
    // This process writes too, at the same time.
    ASSERT_TRUE(writer("d."));
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = UserDefaults::persistentDomain(domain);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 4u * keysPerWriter);
    for (const char* prefix : {"a.", "b.", "c.", "d."})
        for (int i = 0; i < keysPerWriter; ++i)
            EXPECT_EQ(all->at(std::string(prefix) + std::to_string(i)), Value(i)) << prefix << i;
}

TEST_F(UserDefaultsTests, SynchronizeFindsAnotherProcessesChangeAndTellsObservers) {
    auto defaults = open();
    defaults->set(false, "allowControlFromTerminal");
    std::vector<Seen> seen;
    auto token = defaults->observe("allowControlFromTerminal", [&](const auto& oldValue, const auto& newValue) {
        seen.push_back({oldValue, newValue});
    });
    ASSERT_TRUE(inChild([] { return UserDefaults::withSuiteName(domain)->set(true, "allowControlFromTerminal"); }));
    EXPECT_TRUE(seen.empty());  // not seen before synchronize
    EXPECT_FALSE(defaults->boolForKey("allowControlFromTerminal"));

    ASSERT_TRUE(defaults->synchronize());
    EXPECT_TRUE(defaults->boolForKey("allowControlFromTerminal"));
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

    defaults->set(5, "level");    // same effective value as registered: no call
    defaults->set(6, "level");
    defaults->set(6, "level");    // unchanged
    defaults->set(6.0, "level");  // a Double is another value
    defaults->removeObject("level");
    defaults->set(1, "other");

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
    DefaultsObservation token;
    int calls = 0;
    token = defaults->observe("trigger", [&](const auto&, const auto&) {
        ++calls;
        defaults->set(true, "written.by.handler");
        token.invalidate();
    });
    defaults->set(1, "trigger");
    defaults->set(2, "trigger");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(defaults->boolForKey("written.by.handler"));
}

TEST_F(UserDefaultsTests, RegisteredDefaultsAreALowerLayerNeverWritten) {
    auto defaults = open();
    defaults->registerDefaults({{"a", 1}, {"b", "two"}});
    defaults->registerDefaults({{"b", "three"}});
    defaults->set(10, "a");
    EXPECT_EQ(defaults->integerForKey("a"), 10);
    EXPECT_EQ(defaults->stringForKey("b"), "three");
    EXPECT_EQ(defaults->dictionaryRepresentation(), (Dictionary{{"a", 10}, {"b", "three"}}));
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"a", 10}}));
    defaults->removeObject("a");
    EXPECT_EQ(defaults->integerForKey("a"), 1);
}

TEST_F(UserDefaultsTests, UnreadableFileIsKeptAsideBeforeAFreshOneIsWritten) {
    const std::string garbage = "{ this is not json";
    writeText(file(), garbage);
    auto defaults = open();
    EXPECT_FALSE(defaults->objectForKey("anything"));
    EXPECT_EQ(readText(file()), garbage);  // reading alone changes nothing

    ASSERT_TRUE(defaults->set(3, "fresh"));
    EXPECT_EQ(readText(file() + ".corrupt"), garbage);
    EXPECT_EQ(UserDefaults::persistentDomain(domain), (Dictionary{{"fresh", 3}}));

    // A second bad file doesn't overwrite the first one kept aside.
    writeText(file(), "[]");
    ASSERT_TRUE(defaults->set(4, "fresh"));
    EXPECT_EQ(readText(file() + ".corrupt"), garbage);
    EXPECT_EQ(readText(file() + ".corrupt.1"), "[]");
}

TEST_F(UserDefaultsTests, FailedWriteStaysInProcessAndIsRetried) {
    auto defaults = open();
    std::filesystem::create_directories(home.path() + "/Library");
    writeText(home.path() + "/Library/Preferences", "a file where the folder should be");
    EXPECT_FALSE(defaults->set(true, "pending"));
    EXPECT_TRUE(defaults->boolForKey("pending"));
    EXPECT_FALSE(defaults->synchronize());

    std::filesystem::remove(home.path() + "/Library/Preferences");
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
    EXPECT_FALSE(UserDefaults::persistentDomain("com.missing.app"));

    defaults->set(1, "key");
    std::vector<Seen> seen;
    auto token = defaults->observe("key", [&](const auto& o, const auto& n) { seen.push_back({o, n}); });
    ASSERT_TRUE(UserDefaults::removePersistentDomain(domain));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(defaults->objectForKey("key"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].oldValue, Value(1));
    EXPECT_FALSE(seen[0].newValue);
    EXPECT_FALSE(UserDefaults::persistentDomain(domain));

    ASSERT_TRUE(UserDefaults::setPersistentDomain({{"key", 2}}, domain));
    EXPECT_EQ(defaults->integerForKey("key"), 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].newValue, Value(2));
}

TEST_F(UserDefaultsTests, InvalidDomainNamesAreRefused) {
    for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(UserDefaults::withSuiteName(name)) << name;
        EXPECT_FALSE(UserDefaults::persistentDomain(name)) << name;
        EXPECT_FALSE(UserDefaults::removePersistentDomain(name)) << name;
    }
    EXPECT_TRUE(UserDefaults::withSuiteName("NSGlobalDomain"));
}

TEST_F(UserDefaultsTests, StandardStoreUsesTheChosenDomain) {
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
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/Library"));
}

TEST_F(UserDefaultsTests, ThreadsWritingAndReadingTogether) {
    auto defaults = open();
    std::atomic<int> notified{0};
    auto token = defaults->observe("t0.9", [&](const auto&, const auto&) { ++notified; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                defaults->set(i, "t" + std::to_string(t) + "." + std::to_string(i));
                (void)defaults->dictionaryRepresentation();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(notified.load(), 1);
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(UserDefaults::persistentDomain(domain)->size(), 40u);
}

}  // namespace
}  // namespace kelvory
