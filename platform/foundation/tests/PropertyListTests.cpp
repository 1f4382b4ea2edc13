/*
 * Checks property lists in both directions: values built in code are written as XML, XML is parsed
 * back into values, and files are read and written on top of that. Writing is held to exact text,
 * since the bundle's own files must come back unchanged byte for byte. Parsing is driven by two
 * tables, one of accepted input with the expected value and one of input that must give an error
 * with a line number. The small helpers build dictionaries, dates and the XML frame for these
 * comparisons.
 */
#include "platform/foundation/PropertyList.hpp"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

// A file that can't be opened gives an empty text, so callers that need content must check for
// that.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Negative values are moments before 1970, so -1 is the last second of 1969.
PropertyList::Date utc(std::int64_t secondsSince1970) { return PropertyList::Date(std::chrono::seconds(secondsSince1970)); }

// Entries are set one by one in the order given, which is the order toXML() writes them. A
// repeated key would replace the earlier value.
Dictionary dict(std::initializer_list<std::pair<const char*, PropertyList>> entries) {
    Dictionary d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// Adds no newline before the closing tag, so a body must end with its own.
std::string wrap(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           std::string(body) + "</plist>\n";
}

TEST(PropertyList, BundleFilesReadAndWriteBackByteForByte) {
    for (const char* file : {"bundle/Info.plist.in", "bundle/com.pomerind.kelvory.fanhelper.plist"}) {
        std::string original = readWhole(fs::path(KELVORY_SOURCE_DIR) / file);
        ASSERT_FALSE(original.empty()) << file;
        auto plist = PropertyList::fromXML(original);
        ASSERT_TRUE(plist) << file << ": " << plist.error().description();
        // toXML() ends its text with a newline, so a file saved without one is completed before
        // the comparison.
        if (original.back() != '\n') original += '\n';
        EXPECT_EQ(plist->toXML(), original) << file;
    }
    auto info = PropertyList::readFile(fs::path(KELVORY_SOURCE_DIR) / "bundle/Info.plist.in");
    ASSERT_TRUE(info && info->dictionary());
    EXPECT_EQ(info->dictionary()->string("CFBundleIdentifier"), "com.pomerind.kelvory");
    EXPECT_EQ(info->dictionary()->boolean("LSUIElement"), true);
    EXPECT_EQ(info->dictionary()->integer("SUScheduledCheckInterval"), 86400);
    // The typed getters don't convert. A value of another kind gives nullopt, just as a missing
    // key does.
    EXPECT_EQ(info->dictionary()->integer("CFBundleIdentifier"), std::nullopt) << "a text is not an integer";
    EXPECT_EQ(info->dictionary()->string("Missing"), std::nullopt);
}

TEST(PropertyList, WritesThePlatformLayout) {
    // Each entry pins one choice of the writer: &, < and > are escaped but quotes are not, and 2.0
    // is written as "2" yet stays a real through its tag. Empty containers become a single tag,
    // while an empty text keeps both. The bytes 00 01 02 FF become "AAEC/w==" on a line of their
    // own, indented like the data tag.
    PropertyList plist(dict({
        {"Name", "a < b & c > d \"q\""},
        {"Count", -42},
        {"Ratio", 0.5},
        {"Whole", 2.0},
        {"On", false},
        {"When", utc(-1)},
        {"Blob", PropertyList::Data{0, 1, 2, 0xFF}},
        {"Nothing", Array{}},
        {"Empty", Dictionary{}},
        {"List", Array{PropertyList("x"), PropertyList(dict({{"Deep", true}}))}},
        {"", ""},
    }));
    EXPECT_EQ(plist.toXML(), wrap("<dict>\n"
                                  "\t<key>Name</key>\n\t<string>a &lt; b &amp; c &gt; d \"q\"</string>\n"
                                  "\t<key>Count</key>\n\t<integer>-42</integer>\n"
                                  "\t<key>Ratio</key>\n\t<real>0.5</real>\n"
                                  "\t<key>Whole</key>\n\t<real>2</real>\n"
                                  "\t<key>On</key>\n\t<false/>\n"
                                  "\t<key>When</key>\n\t<date>1969-12-31T23:59:59Z</date>\n"
                                  "\t<key>Blob</key>\n\t<data>\n\tAAEC/w==\n\t</data>\n"
                                  "\t<key>Nothing</key>\n\t<array/>\n"
                                  "\t<key>Empty</key>\n\t<dict/>\n"
                                  "\t<key>List</key>\n\t<array>\n\t\t<string>x</string>\n"
                                  "\t\t<dict>\n\t\t\t<key>Deep</key>\n\t\t\t<true/>\n\t\t</dict>\n\t</array>\n"
                                  "\t<key></key>\n\t<string></string>\n"
                                  "</dict>\n"));
}

TEST(PropertyList, LongDataIsBrokenIntoIndentedLines) {
    // 120 bytes are 40 groups of three, and each group becomes four characters, so the text is 160
    // long with no padding. Three bytes of 0x41 give "QUFB".
    PropertyList::Data bytes(120, 0x41);
    std::string xml = PropertyList(Array{PropertyList(bytes)}).toXML();
    std::istringstream lines(xml);
    std::string line;
    std::size_t base64Characters = 0;
    while (std::getline(lines, line)) {
        // Lines are found by their first group, so a line broken inside a group would not be
        // counted and the total of 160 would come out short.
        if (line.starts_with("\tQUFB")) {
            // The one is for the tab. 68 characters are 17 whole groups, so a full line ends on a
            // group boundary.
            EXPECT_LE(line.size(), 1u + 68u);
            base64Characters += line.size() - 1;
        }
    }
    EXPECT_EQ(base64Characters, 160u);
    auto back = PropertyList::fromXML(xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PropertyList(Array{PropertyList(bytes)}));
}

TEST(PropertyList, EveryKindSurvivesARoundTrip) {
    // Holds the edges of each kind: the smallest and largest integers, the smallest positive
    // double, both infinities, negative zero, empty data and nested empty containers. The dates
    // run from the start of 1900 to the last second of 2099.
    PropertyList plist(dict({
        {"text", "Grüße – “quoted” ✓\ttab\nline & <tag>"},
        {"min", INT64_MIN},
        {"max", INT64_MAX},
        {"reals", Array{PropertyList(0.1), PropertyList(-1e300), PropertyList(5e-324), PropertyList(HUGE_VAL),
                        PropertyList(-HUGE_VAL), PropertyList(-0.0)}},
        {"dates", Array{PropertyList(utc(0)), PropertyList(utc(978307200)), PropertyList(utc(-2208988800)),
                        PropertyList(utc(4102444799))}},
        {"data", PropertyList::Data{}},
        {"bytes", PropertyList::Data{1, 2, 3, 4, 5}},
        {"nested", Array{PropertyList(Array{PropertyList(Array{})}), PropertyList(Dictionary{})}},
    }));
    auto back = PropertyList::fromXML(plist.toXML());
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, plist);
    // Writing a second time must give the same text, which also shows that the order of keys was
    // kept, since equality ignores it.
    EXPECT_EQ(back->toXML(), plist.toXML());
    // Negative zero equals zero, so the comparison above would miss a lost sign. It is the sixth
    // real in the list, at index 5.
    EXPECT_TRUE(std::signbit(*back->dictionary()->find("reals")->array()->at(5).real()));

    // NaN is not equal even to itself, so it would spoil the comparison of the whole list and gets
    // its own check.
    auto nan = PropertyList::fromXML(PropertyList(std::nan("")).toXML());
    ASSERT_TRUE(nan && nan->real());
    EXPECT_TRUE(std::isnan(*nan->real()));
}

// The name is used only in failure messages, to tell which row of the table failed.
struct ParseCase {
    const char* name;
    std::string xml;
    PropertyList expected;
};

TEST(PropertyList, ReadsTheXMLSubset) {
    // Whitespace is kept in strings but ignored around integers, inside data and between booleans'
    // tags. Integers may be hexadecimal, so 0x1F gives 31, and "7" inside a real tag gives 7.0,
    // not an integer. In the DOCTYPE row the quoted "]>" must not end the declaration early. A
    // byte order mark at the front is skipped.
    const ParseCase cases[] = {
        {"no plist wrapper", "<string>bare</string>", PropertyList("bare")},
        {"named entities", "<string>&amp;&lt;&gt;&quot;&apos;</string>", PropertyList("&<>\"'")},
        {"character references", "<string>&#65;&#x263A;&#X1F600;</string>", PropertyList("A☺😀")},
        {"CDATA", "<string>a<![CDATA[<b> & c]]>d</string>", PropertyList("a<b> & cd")},
        {"comment inside text", "<string>a<!-- note -->b</string>", PropertyList("ab")},
        {"whitespace kept in text", "<string>  two\n lines </string>", PropertyList("  two\n lines ")},
        {"self-closing string", "<string/>", PropertyList("")},
        {"self-closing containers", "<array><dict/><array/></array>",
         PropertyList(Array{PropertyList(Dictionary{}), PropertyList(Array{})})},
        {"integers", "<array><integer> 7 </integer><integer>-0</integer><integer>+3</integer>"
                     "<integer>0x1F</integer><integer>-9223372036854775808</integer></array>",
         PropertyList(Array{PropertyList(7), PropertyList(0), PropertyList(3), PropertyList(31), PropertyList(INT64_MIN)})},
        {"reals", "<array><real>1e3</real><real>-.5</real><real>+2.5</real><real>-Infinity</real><real>7</real></array>",
         PropertyList(Array{PropertyList(1000.0), PropertyList(-0.5), PropertyList(2.5), PropertyList(-HUGE_VAL),
                            PropertyList(7.0)})},
        {"leap day", "<date>2024-02-29T12:34:56Z</date>", PropertyList(utc(1709210096))},
        {"data over lines", "<data>\n\tAAEC\n\t/w==\n</data>", PropertyList(PropertyList::Data{0, 1, 2, 0xFF})},
        {"booleans with closing tags", "<array><true></true><false> </false></array>",
         PropertyList(Array{PropertyList(true), PropertyList(false)})},
        {"comments, PI and DOCTYPE with subset",
         "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- a > b -->\n<!DOCTYPE plist [ <!ENTITY x \"]>\"> ]>\n"
         "<plist version='1.0'><!-- c --><dict><!-- d --><key>k</key><!-- e --><integer>1</integer></dict>"
         "</plist>\n<!-- trailing -->\n",
         PropertyList(dict({{"k", 1}}))},
        {"duplicate key: the last wins in place", "<dict><key>a</key><true/><key>b</key><true/><key>a</key><false/></dict>",
         PropertyList(dict({{"a", false}, {"b", true}}))},
        {"keys with entities", "<dict><key>a&amp;b</key><string/></dict>", PropertyList(dict({{"a&b", ""}}))},
    };
    for (const auto& c : cases) {
        auto parsed = PropertyList::fromXML(c.xml);
        // Stops at the first row that fails to parse, because the comparison below needs a value.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().description();
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

struct MalformedCase {
    const char* name;
    std::string xml;
};

TEST(PropertyList, MalformedInputGivesAnError) {
    std::string deeplyNested;
    // None of these arrays is closed. The parser has to stop at a depth limit and report it, since
    // a parser that calls itself for each level could use up the stack here.
    for (int i = 0; i < 100000; ++i) deeplyNested += "<array>";
    // Numbers are refused when they don't fit, never clamped: 9223372036854775808 is one more than
    // the largest 64-bit integer. 1e999 is an error as well, although infinity written as a word
    // is accepted. The dates of years 1000 and 4020 are well formed and fail only by range. The
    // row with the zero byte passes its length of 20, because the text would otherwise end at that
    // byte.
    const MalformedCase cases[] = {
        {"empty", ""},
        {"only whitespace and comments", "  <!-- x -->  "},
        {"only text", "hello"},
        {"empty plist", "<plist version=\"1.0\"></plist>"},
        {"self-closing plist", "<plist/>"},
        {"two values in plist", "<plist><true/><false/></plist>"},
        {"two top-level values", "<true/><false/>"},
        {"unclosed plist", "<plist><true/>"},
        {"text after the end", "<plist><true/></plist>junk"},
        {"unterminated dict", "<dict><key>a</key><true/>"},
        {"unterminated string", "<string>abc"},
        {"unterminated tag", "<string"},
        {"key without value", "<dict><key>a</key></dict>"},
        {"key after key", "<dict><key>a</key><key>b</key><true/></dict>"},
        {"value without key", "<dict><string>a</string></dict>"},
        {"key outside dict", "<key>a</key>"},
        {"unknown element", "<array><float>1</float></array>"},
        {"element inside string", "<string>a<b/>c</string>"},
        {"mismatched closing tag", "<array></dict>"},
        {"closing tag first", "</array>"},
        {"text inside a dict", "<dict>text</dict>"},
        {"text inside true", "<true>yes</true>"},
        {"unknown entity", "<string>&nbsp;</string>"},
        {"bare ampersand", "<string>a & b</string>"},
        {"NUL reference", "<string>&#0;</string>"},
        {"surrogate reference", "<string>&#xD800;</string>"},
        {"reference past Unicode", "<string>&#x110000;</string>"},
        {"empty reference", "<string>&#;</string>"},
        {"integer with letters", "<integer>12a</integer>"},
        {"empty integer", "<integer></integer>"},
        {"integer too large", "<integer>9223372036854775808</integer>"},
        {"integer too small", "<integer>-9223372036854775809</integer>"},
        {"real text", "<real>abc</real>"},
        {"real too large", "<real>1e999</real>"},
        {"empty real", "<real/>"},
        {"date out of calendar", "<date>2023-02-29T00:00:00Z</date>"},
        {"date with offset", "<date>2024-01-01T00:00:00+01:00</date>"},
        {"date too far ahead", "<date>4020-01-01T00:00:00Z</date>"},
        {"date too far back", "<date>1000-01-01T00:00:00Z</date>"},
        {"date hour 24", "<date>2024-01-01T24:00:00Z</date>"},
        {"data bad character", "<data>AA*C</data>"},
        {"data bad length", "<data>AAE</data>"},
        {"invalid UTF-8", "<string>\xFF</string>"},
        {"zero byte", std::string("<string>a\0b</string>", 20)},
        {"unterminated comment", "<plist><!-- x <true/></plist>"},
        {"unterminated DOCTYPE", "<!DOCTYPE plist [ <true/>"},
        {"unterminated CDATA", "<string><![CDATA[x</string>"},
        {"unquoted attribute", "<plist version=1.0><true/></plist>"},
        {"attribute without value", "<plist version><true/></plist>"},
        {"nested too deeply", deeplyNested},
    };
    for (const auto& c : cases) {
        auto parsed = PropertyList::fromXML(c.xml);
        ASSERT_FALSE(parsed) << c.name << " parsed";
        // Each failure has to carry the same opening with a line number, even for empty input.
        EXPECT_TRUE(parsed.error().description().starts_with("Malformed property list at line "))
            << c.name << ": " << parsed.error().description();
    }
}

TEST(PropertyList, ErrorNamesTheLine) {
    auto parsed = PropertyList::fromXML("<plist>\n<dict>\n\t<key>a</key>\n\t<integer>x</integer>\n</dict>\n</plist>");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().description().find("line 4"), std::string::npos) << parsed.error().description();
}

TEST(PropertyListDictionary, OrderEqualityAndEditing) {
    Dictionary d = dict({{"b", 1}, {"a", 2}});
    // Replacing "b" must leave it at index 0, so "c" lands at index 2 behind "a" and the size is
    // 3, not 4.
    d.set("b", "replaced");
    d.set("c", true);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d.entries()[0].first, "b") << "replacing keeps the key's place";
    EXPECT_EQ(d.entries()[2].first, "c");
    EXPECT_EQ(d.string("b"), "replaced");
    EXPECT_TRUE(d.erase("a"));
    // The second erase finds nothing and says so, which lets a caller tell a removal from a key
    // that was absent.
    EXPECT_FALSE(d.erase("a"));
    EXPECT_EQ(d, dict({{"c", true}, {"b", "replaced"}})) << "equality ignores order";
    EXPECT_NE(d, dict({{"c", true}, {"b", "other"}}));
    EXPECT_NE(d, dict({{"c", true}}));
    // The kind is part of a value, so 1, 1.0 and true all differ from one another. This keeps a
    // round trip from passing when a real comes back as an integer.
    EXPECT_NE(PropertyList(1), PropertyList(1.0)) << "an integer is not a real";
    EXPECT_NE(PropertyList(true), PropertyList(1));
}

TEST(PropertyList, FilesAreWrittenAndReadBack) {
    // The pid in the name keeps test programs running at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("kelvory-plist-" + std::to_string(getpid()));
    fs::create_directories(folder);
    PropertyList plist(dict({{"Label", "com.example"}, {"RunAtLoad", true}}));
    ASSERT_TRUE(plist.writeFile(folder / "a.plist"));
    // The file must hold exactly the text of toXML(), with nothing added before or after it.
    EXPECT_EQ(readWhole(folder / "a.plist"), plist.toXML());
    auto back = PropertyList::readFile(folder / "a.plist");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plist);

    auto missing = PropertyList::readFile(folder / "missing.plist");
    ASSERT_FALSE(missing);
    // A file error names the file, where a parse error names the line.
    EXPECT_NE(missing.error().description().find("missing.plist"), std::string::npos);
    // Writing does not create missing parent folders, so this has to fail instead of making one.
    EXPECT_FALSE(plist.writeFile(folder / "no-such-folder" / "b.plist"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kelvory
