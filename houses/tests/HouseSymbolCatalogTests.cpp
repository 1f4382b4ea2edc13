/*
 * Checks the symbol catalogue behind the house symbol picker, from parsing to tapping. fromTexts()
 * joins an order list, keywords and restrictions into entries of a name and its search text;
 * load() does the same from a folder's files. search() then matches a query against those texts,
 * or offers the fallback names when the query is blank. The last test drives the picker through a
 * view host to see that typing and pressing reach this search and the callback.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "houses/HouseSymbolCatalog.hpp"
#include "houses/HouseSymbolPicker.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

using Entry = HouseSymbolCatalog::Entry;

// Names go into the XML unescaped, so they must not contain characters such as & or <.
std::string orderList(const std::vector<std::string>& names) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    for (const auto& name : names) xml += "<string>" + name + "</string>\n";
    return xml + "</array>\n</plist>\n";
}

// "Lightning" is capitalised on purpose: the entries expected below hold it in lower case.
const std::string keywords =
    "<plist version=\"1.0\"><dict>"
    "<key>bolt</key><array><string>Lightning</string><string>power</string></array>"
    "<key>tray.full</key><array><string>inbox</string></array>"
    "</dict></plist>";

TEST(HouseSymbolCatalog, TheOrderListLessRestrictedNamesAndScriptVariantsWithTheirKeywords) {
    // Script variants are told by a whole last part of the name: ".ar" and ".rtl" drop out, while
    // "arrow.left.arabic" stays although its last part begins with "ar". The result follows this
    // order, not that of the keywords.
    const auto order = orderList({"tray.full", "bolt", "checkmark.circle.ar", "character.rtl", "applelogo",
                                  "arrow.left.arabic", "person.2"});
    const auto entries = HouseSymbolCatalog::fromTexts(order, keywords, "\"applelogo\" = \"x\";");
    EXPECT_EQ(entries, (std::vector<Entry>{{"tray.full", "tray.full inbox"},
                                           {"bolt", "bolt lightning power"},
                                           {"arrow.left.arabic", "arrow.left.arabic"},
                                           {"person.2", "person.2"}}));
}

TEST(HouseSymbolCatalog, UnusableListsNeverFail) {
    const auto order = orderList({"bolt", "tray"});
    // Without a usable order list there are no entries, and a single non-string in its array
    // rejects the whole list. Broken keywords or restrictions cost only what they would have
    // added: "bolt" stays with its name alone, and a restriction cut short after the equals sign
    // restricts nothing.
    struct Case {
        std::optional<std::string> order, search, restrictions;
        std::vector<Entry> expected;
    } cases[] = {
        {std::nullopt, keywords, "", {}},
        {"not a plist", keywords, "", {}},
        {"<plist><array><string>bolt</string><integer>3</integer></array></plist>", keywords, "", {}},
        {"<plist><dict/></plist>", keywords, "", {}},
        {order, "<plist><dict><key>bolt</key><string>one</string></dict></plist>", "",
         {{"bolt", "bolt"}, {"tray", "tray"}}},
        {order, std::nullopt, "\"bolt\" = ", {{"bolt", "bolt"}, {"tray", "tray"}}},
        {order, keywords, std::nullopt, {{"bolt", "bolt lightning power"}, {"tray", "tray"}}},
    };
    for (const auto& c : cases) {
        // The parameter has to stay a reference: the returned view points into the case's own
        // string, and a copy would be gone before fromTexts reads it.
        auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        EXPECT_EQ(HouseSymbolCatalog::fromTexts(view(c.order), view(c.search), view(c.restrictions)), c.expected)
            << c.order.value_or("(none)");
    }
}

TEST(HouseSymbolCatalog, LoadsTheThreeFilesOfAFolder) {
    std::string pattern = "/tmp/kelvory-glyphs-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and folder can be built
    // only after it has run.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::filesystem::path folder = pattern;
    // The unnamed stream is closed at the end of its statement, so the text is on disk before
    // load() reads it.
    std::ofstream(folder / "symbol_order.plist") << orderList({"bolt", "tray", "house.lodge"});
    std::ofstream(folder / "symbol_search.plist") << keywords;
    std::ofstream(folder / "symbol_restrictions.strings") << "/* lodging */ \"house.lodge\" = \"lodging\";";
    EXPECT_EQ(HouseSymbolCatalog::load(folder), (std::vector<Entry>{{"bolt", "bolt lightning power"}, {"tray", "tray"}}));
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(HouseSymbolCatalog::load(folder).empty());
}

TEST(HouseSymbolCatalog, SearchFindsEveryTermAnywhereIgnoringCaseAndOrder) {
    const std::vector<Entry> catalogue = {{"tray", "tray"},
                                          {"tray.full", "tray.full inbox"},
                                          {"bolt", "bolt lightning power"},
                                          {"power", "power"}};
    const std::vector<std::string> fallback = {"tray.full", "bolt"};
    // Each term may match anywhere in the search text: "power light" finds only "bolt", whose text
    // "bolt lightning power" holds both, while the entry "power" lacks "light". A query without
    // matches gives an empty list, not the fallback.
    struct Case {
        std::string query;
        std::vector<std::string> expected;
    } cases[] = {
        {"", fallback},
        {" \t ", fallback},
        {"ray", {"tray", "tray.full"}},
        {"POWER", {"bolt", "power"}},
        {"power light", {"bolt"}},
        {"LIGHT power", {"bolt"}},
        {"zebra", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(HouseSymbolCatalog::search(c.query, catalogue, fallback), c.expected) << c.query;
    // Without the system's lists only the fallback names are searched, by name.
    EXPECT_EQ(HouseSymbolCatalog::search("o", {}, fallback), (std::vector<std::string>{"bolt"}));
}

TEST(HouseSymbolCatalog, AtMost240ResultsInTheSystemsOrder) {
    std::vector<Entry> catalogue;
    // All 300 entries match, so the limit alone decides: dot.0 to dot.239 stay, in catalogue order
    // rather than sorted as text.
    for (int i = 0; i < 300; ++i) catalogue.push_back({"dot." + std::to_string(i), "dot." + std::to_string(i)});
    const auto names = HouseSymbolCatalog::search("dot", catalogue, {});
    ASSERT_EQ(names.size(), 240u);
    EXPECT_EQ(names.front(), "dot.0");
    EXPECT_EQ(names.back(), "dot.239");
}

TEST(HouseSymbolCatalog, TheProcessCatalogueIsTheGlyphBundles) {
    const auto& fallback = HouseSymbolCatalog::fallbackNames();
    ASSERT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), "tray.full");
    // The bundle has no "doc": the built-in list offers only what the system draws.
    EXPECT_EQ(std::count(fallback.begin(), fallback.end(), "doc"), 0);
    EXPECT_EQ(std::count(fallback.begin(), fallback.end(), "shippingbox"), 1);
    // Called with a query alone, search() uses the process's own catalogue and fallback names.
    EXPECT_EQ(HouseSymbolCatalog::search("   "), fallback);
    const auto found = HouseSymbolCatalog::search("circle CHECK");
    EXPECT_NE(std::find(found.begin(), found.end(), "checkmark.circle"), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), "checkmark.circle.ar"), found.end());
    EXPECT_TRUE(HouseSymbolCatalog::search("lodge").empty());  // restricted
}

TEST(HouseSymbolPicker, ShowsTheSearchAndReportsTheTappedSymbol) {
    std::vector<std::string> picked;
    HouseSymbolPicker picker("bolt", [&](const std::string& name) { picked.push_back(name); });
    ui::ViewHost host([&] { return picker.body(); });
    // The body depends on the query, so the host has to watch it for typing to show up in the
    // tree.
    host.watch(picker.query);
    ui::ViewDriver driver(host);
    ASSERT_TRUE(driver.press("bolt"));
    EXPECT_EQ(picked, (std::vector<std::string>{"bolt"}));  // the current symbol too

    ASSERT_TRUE(driver.type("Search symbols", "zebra stripes"));
    EXPECT_EQ(*picker.query, "zebra stripes");
    EXPECT_NE(ui::dumpTree(host.root()).find("No symbols match \u201Czebra stripes\u201D."), std::string::npos)
        << ui::dumpTree(host.root());
    // Typing replaces the earlier query instead of adding to it. "lightning" is no part of the
    // name "bolt", so the picker has to search keywords as well as names.
    ASSERT_TRUE(driver.type("Search symbols", "lightning"));
    const auto dump = ui::dumpTree(host.root());
    EXPECT_EQ(dump.find("No symbols match"), std::string::npos);
    EXPECT_NE(dump.find("bolt"), std::string::npos);
}

}  // namespace
}  // namespace kelvory
