/*
 * Runs the built defaults program as a separate process and checks its exit status, its output and
 * what it leaves in the preferences file. The same domain is then read or written through
 * UserDefaults, so the tests also hold the tool and the library to one file format. Data passes
 * between them through files under the temporary HOME, which both sides look up. Statuses fall
 * into three groups: 0 for success, 1 for a key or domain that isn't there, and 64 for a call that
 * can't be understood.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/UserDefaults.hpp"
#include "platform/foundation/tests/DefaultsTestSupport.hpp"

namespace kelvory {
namespace {

using testing::ToolRun;

// GoogleTest builds a new fixture for each test, so each starts with an empty home and no domain
// written by another test survives.
class DefaultsToolTests : public ::testing::Test {
protected:
    // The home folder doubles as scratch space. The captured output lies at its top, outside
    // Library/Preferences, so it can't be taken for a domain.
    ToolRun defaults(std::vector<std::string> arguments) {
        return testing::runTool(std::string(KELVORY_BUILD_DIR) + "/bin/defaults", arguments, home.path());
    }
    testing::TemporaryHome home;
};

TEST_F(DefaultsToolTests, WrittenSwitchReadsBackAsOne) {
    auto written = defaults({"write", "com.pomerind.kelvory", "allowControlFromTerminal", "-bool", "YES"});
    ASSERT_EQ(written.status, 0) << written.err;
    auto read = defaults({"read", "com.pomerind.kelvory", "allowControlFromTerminal"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, "1\n");

    // The library reads the same file and sees a Bool.
    auto store = UserDefaults::withSuiteName("com.pomerind.kelvory");
    // The printed "1" would look the same for an integer. Comparing with DefaultsValue(true)
    // settles the kind, since a Bool and the number 1 aren't equal.
    EXPECT_EQ(store->objectForKey("allowControlFromTerminal"), DefaultsValue(true));
}

TEST_F(DefaultsToolTests, EachTypeWritesItsKindAndPrintsPlainly) {
    // The words after the key on the command line, the value the library should then find, and the
    // text that reading it prints.
    struct Case {
        std::vector<std::string> value;
        DefaultsValue stored;
        const char* printed;
    };
    // Without a type option a word stays a string, even "42". The printed text is less exact than
    // the stored kind: -float 3 is kept as the double 3.0 but prints as "3", just like an integer.
    const Case cases[] = {
        {{"-bool", "no"}, false, "0"},
        {{"-bool", "TRUE"}, true, "1"},
        {{"-bool", "1"}, true, "1"},
        {{"-boolean", "false"}, false, "0"},
        {{"-int", "-42"}, -42, "-42"},
        {{"-integer", "+7"}, 7, "7"},
        {{"-float", "2.5"}, 2.5, "2.5"},
        {{"-float", "3"}, 3.0, "3"},
        {{"-string", "YES"}, "YES", "YES"},
        {{"plain words"}, "plain words", "plain words"},
        {{"42"}, "42", "42"},
        {{"-data", "0aff"}, DefaultsValue::Data{0x0a, 0xff}, "{length = 2, bytes = 0x0aff}"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"write", "com.example.tool", "key"};
        arguments.insert(arguments.end(), c.value.begin(), c.value.end());
        auto written = defaults(arguments);
        ASSERT_EQ(written.status, 0) << c.value.back() << written.err;
        // The same key is overwritten in each pass with a value of another kind or content, so a
        // leftover from the case before would be noticed.
        EXPECT_EQ(UserDefaults::persistentDomain("com.example.tool")->at("key"), c.stored) << c.value.back();
        EXPECT_EQ(defaults({"read", "com.example.tool", "key"}).out, std::string(c.printed) + "\n");
    }
    // Relies on the data case being last in the table, as the key still holds that value. A case
    // added after it changes the expected type.
    EXPECT_EQ(defaults({"read-type", "com.example.tool", "key"}).out, "Type is data\n");
}

TEST_F(DefaultsToolTests, WholeDomainPrintsAsAnOldStylePropertyList) {
    // The store is filled by the library, and the tool reads it right after the last set, without
    // a call to synchronize in between.
    auto store = UserDefaults::withSuiteName("com.example.tool");
    store->set(true, "allowControlFromTerminal");
    store->set(1200.5, "NSStatusItem Preferred Position kelvory.fans");
    store->set("a \"quoted\" text", "note");
    store->set("plain", "simple");
    store->set(DefaultsValue::Array{1, "two words"}, "list");
    store->set(DefaultsValue::Dictionary{{"inner", 3}}, "nested");
    store->set("caf\xC3\xA9", "unicode");
    store->set(DefaultsValue::Date{0}, "when");
    auto read = defaults({"read", "com.example.tool"});
    ASSERT_EQ(read.status, 0) << read.err;
    // Keys come in byte order, so the capital N sorts before the small letters. Texts with spaces,
    // quotes or other special characters are quoted, plain words aren't. The two UTF-8 bytes of é
    // become one escape, \U00e9, and Date{0} prints as the start of 2001, from which dates are
    // counted.
    EXPECT_EQ(read.out,
              "{\n"
              "    \"NSStatusItem Preferred Position kelvory.fans\" = 1200.5;\n"
              "    allowControlFromTerminal = 1;\n"
              "    list =     (\n"
              "        1,\n"
              "        \"two words\"\n"
              "    );\n"
              "    nested =     {\n"
              "        inner = 3;\n"
              "    };\n"
              "    note = \"a \\\"quoted\\\" text\";\n"
              "    simple = plain;\n"
              "    unicode = \"caf\\U00e9\";\n"
              "    when = \"2001-01-01 00:00:00 +0000\";\n"
              "}\n");
}

TEST_F(DefaultsToolTests, MissingKeysAndDomainsFail) {
    auto missingDomain = defaults({"read", "com.example.none", "key"});
    EXPECT_EQ(missingDomain.status, 1);
    EXPECT_EQ(missingDomain.err, "The domain/default pair of (com.example.none, key) does not exist\n");
    EXPECT_EQ(missingDomain.out, "");

    // Creates the domain first, so the failure that follows comes from the key alone. The message
    // is the same as for a missing domain; only reading a whole domain words it differently.
    ASSERT_EQ(defaults({"write", "com.example.tool", "present", "x"}).status, 0);
    auto missingKey = defaults({"read", "com.example.tool", "absent"});
    EXPECT_EQ(missingKey.status, 1);
    EXPECT_EQ(missingKey.err, "The domain/default pair of (com.example.tool, absent) does not exist\n");

    auto wholeDomain = defaults({"read", "com.example.none"});
    EXPECT_EQ(wholeDomain.status, 1);
    EXPECT_EQ(wholeDomain.err, "Domain com.example.none does not exist\n");
}

TEST_F(DefaultsToolTests, DeleteRemovesKeysAndDomains) {
    ASSERT_EQ(defaults({"write", "com.example.tool", "a", "-int", "1"}).status, 0);
    ASSERT_EQ(defaults({"write", "com.example.tool", "b", "-int", "2"}).status, 0);
    EXPECT_EQ(defaults({"delete", "com.example.tool", "a"}).status, 0);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(UserDefaults::persistentDomain("com.example.tool"), (DefaultsValue::Dictionary{{"b", 2}}));
    auto again = defaults({"delete", "com.example.tool", "a"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "The domain/default pair of (com.example.tool, a) does not exist\n");

    EXPECT_EQ(defaults({"delete", "com.example.tool"}).status, 0);
    // A deleted domain reads as nothing at all, not as an empty dictionary, and deleting it a
    // second time is therefore an error.
    EXPECT_FALSE(UserDefaults::persistentDomain("com.example.tool"));
    auto gone = defaults({"delete", "com.example.tool"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "Domain (com.example.tool) not found.\nDefaults have not been changed.\n");
}

TEST_F(DefaultsToolTests, MalformedCallsPrintUsage) {
    // The values go wrong in different ways: "12x" has a trailing letter, the row of nines doesn't
    // fit 64 bits, "xyz" isn't hexadecimal, and "one", "two" are two values for one key. Numbers
    // are read strictly here, unlike the lenient reads of stored strings.
    const std::vector<std::vector<std::string>> calls{
        {},
        {"frobnicate"},
        {"read"},
        {"read", "a", "b", "c"},
        {"write", "com.example.tool", "key"},
        {"write", "com.example.tool", "key", "-int"},
        {"write", "com.example.tool", "key", "-int", "12x"},
        {"write", "com.example.tool", "key", "-int", "99999999999999999999"},
        {"write", "com.example.tool", "key", "-bool", "maybe"},
        {"write", "com.example.tool", "key", "-float", "fast"},
        {"write", "com.example.tool", "key", "-data", "xyz"},
        {"write", "com.example.tool", "key", "-unknown", "1"},
        {"write", "com.example.tool", "key", "one", "two"},
        {"write", "../escape", "key", "x"},
        {"read-type", "com.example.tool"},
        {"delete"},
    };
    for (const auto& call : calls) {
        auto run = defaults(call);
        // The first call has no words, so front() and back() may not be used on it.
        std::string label = call.empty() ? "(none)" : call.front() + " ... " + call.back();
        EXPECT_EQ(run.status, 64) << label;
        EXPECT_TRUE(run.err.find("usage: defaults") != std::string::npos ||
                    run.err.find("Could not parse") != std::string::npos)
            << label << ": " << run.err;
    }
    // Arguments must be checked in full before anything is stored: none of the refused writes to
    // this domain may have created its file.
    EXPECT_FALSE(std::filesystem::exists(home.preferences() + "/com.example.tool.json"));
}

TEST_F(DefaultsToolTests, ArraysAndDictionariesFromTheCommandLine) {
    // A type option covers just the one value after it. "a" is a string, 2 an integer and "yes" a
    // Bool; in the dictionary below, keys and values alternate, and the option stands before the
    // value.
    ASSERT_EQ(defaults({"write", "com.example.tool", "list", "-array", "a", "-int", "2", "-bool", "yes"}).status, 0);
    ASSERT_EQ(defaults({"write", "com.example.tool", "map", "-dict", "k", "v", "n", "-float", "0.5"}).status, 0);
    auto domain = UserDefaults::persistentDomain("com.example.tool");
    EXPECT_EQ(domain->at("list"), (DefaultsValue::Array{"a", 2, true}));
    EXPECT_EQ(domain->at("map"), (DefaultsValue::Dictionary{{"k", "v"}, {"n", 0.5}}));
}

TEST_F(DefaultsToolTests, LibraryWritesAreVisibleToTheTool) {
    auto store = UserDefaults::withSuiteName("com.example.tool");
    store->set(3, "autoraise.delay");
    EXPECT_EQ(defaults({"read", "com.example.tool", "autoraise.delay"}).out, "3\n");
    ASSERT_EQ(defaults({"write", "com.example.tool", "autoraise.delay", "-int", "5"}).status, 0);
    // The store has already held 3, and another process has changed the file since. Synchronizing
    // comes before the read so that the 5 is picked up.
    store->synchronize();
    EXPECT_EQ(store->integerForKey("autoraise.delay"), 5);
}

}  // namespace
}  // namespace kelvory
