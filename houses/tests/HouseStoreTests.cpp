/*
 * Checks how a HouseStore keeps a list of houses as JSON under one key of an in-memory
 * UserDefaults. load() gives back what save() wrote, or a list with one default house when the
 * stored value is absent or unusable. needsSave() turns on whether a data value is there, not on
 * whether that value can be read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "houses/HouseStore.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

class HouseStoreTest : public ::testing::Test {
protected:
    // Declared before store, because members are initialised in declaration order and store is
    // built from *defaults.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    HouseStore store{*defaults, "houses.v1"};

    void storeText(const std::string& text) { defaults->set(UserDefaults::Data(text.begin(), text.end()), "houses.v1"); }

    static void expectDefaultList(const std::vector<House>& houses) {
        ASSERT_EQ(houses.size(), 1u);
        EXPECT_EQ(houses[0].name, "House 1");
        EXPECT_EQ(houses[0].symbol, "tray.full");
    }
};

TEST_F(HouseStoreTest, NothingStoredGivesAFreshDefaultHouseEachLoadAndNeedsSaving) {
    auto first = store.load();
    auto second = store.load();
    expectDefaultList(first);
    expectDefaultList(second);
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_TRUE(store.needsSave());

    // Neither load stored anything, so the default house had a new id each time; once saved, the
    // same list comes back.
    store.save(first);
    EXPECT_FALSE(store.needsSave());
    EXPECT_EQ(store.load(), first);
}

// Whatever is stored but unusable gives the default house; only a missing data value asks for
// a save, so an unreadable list is left for the next real save to replace.
TEST_F(HouseStoreTest, UnusableStoredValuesGiveTheDefaultHouse) {
    // A well-formed id, so that the cases using it are unusable only for the reason noted beside
    // them.
    const std::string id = "\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";
    const struct {
        std::string text;
    } cases[] = {
        {"[]"},
        {"[{" + id + ",\"name\":\"A\"}]"},                   // no symbol
        {"[{" + id + ",\"name\":\"A\",\"symbol\":3}]"},      // wrong type
        {"[{\"id\":\"nope\",\"name\":\"A\",\"symbol\":\"s\"}]"},  // malformed id
        {"{\"houses\":[]}"},                                  // not an array
        {"[{" + id + ",\"name\":\"A\",\"symbol\":\"s\""},     // cut short
        {"\xff\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        storeText(c.text);
        expectDefaultList(store.load());
        EXPECT_FALSE(store.needsSave());
    }

    // The same text as the first case, where needsSave() was false; stored as a string it counts
    // as no data.
    defaults->set(std::string("[]"), "houses.v1");  // a string is not data
    expectDefaultList(store.load());
    EXPECT_TRUE(store.needsSave());
}

TEST_F(HouseStoreTest, SixHousesRoundTripInOrderWithSameNamesKept) {
    std::vector<House> houses;
    // Houses 1 and 2 share a name, and the symbols hold a quote, a backslash and a non-ASCII
    // letter, which the JSON has to carry unchanged.
    for (int n = 1; n <= 6; ++n)
        houses.push_back({UUID::random(), n <= 2 ? "Twins" : "House " + std::to_string(n), "star\"\\/é" + std::to_string(n)});
    store.save(houses);
    EXPECT_EQ(store.load(), houses);

    auto data = defaults->dataForKey("houses.v1");
    ASSERT_TRUE(data.has_value());
    const std::string text(data->begin(), data->end());
    // rfind from position 0 can match only at the start, so this fixes the written key order as
    // id, name, symbol, without spaces.
    EXPECT_EQ(text.rfind("[{\"id\":\"" + houses[0].id.uuidString() + "\",\"name\":\"Twins\",\"symbol\":", 0), 0u) << text;
}

TEST_F(HouseStoreTest, KeyOrderInsideAHouseDoesNotMatter) {
    storeText(R"([{"symbol":"moon","name":"Night","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}])");
    auto houses = store.load();
    ASSERT_EQ(houses.size(), 1u);
    EXPECT_EQ(houses[0].id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(houses[0].name, "Night");
    EXPECT_EQ(houses[0].symbol, "moon");
}

}  // namespace
}  // namespace kelvory
