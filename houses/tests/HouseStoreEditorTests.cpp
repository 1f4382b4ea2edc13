/*
 * Exercises the house editor on in-memory defaults, so edits can be compared with what was really
 * saved. A test first saves its houses, then builds an editor over the same storage key, edits,
 * and checks the observable list, often against a newly loaded copy. Divider positions live in the
 * same defaults under keys of their own, so adding and removing houses is checked there too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStoreEditor.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

// The editor never makes a status item; a bar that refuses to is enough.
class NoBar : public StatusBarPort {
public:
    std::shared_ptr<StatusItemHandle> newItem(double) override { return nullptr; }
    void removeItem(StatusItemHandle&) override {}
};

class HouseStoreEditorTest : public ::testing::Test {
protected:
    // Declared before the status items, which are built from both the defaults and the bar;
    // members initialize in declaration order, so moving this below them would hand over objects
    // not yet constructed.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NoBar bar;
    StatusItems statusItems{bar, *defaults};

    // Makes a new store on each call over the same defaults and key, so load() after an edit shows
    // what was saved, not what an editor remembers.
    HouseStore store() { return HouseStore(*defaults, "houses.v1"); }

    // Saves one house per symbol, numbered from 1: {"star", "bolt"} gives House 1 and House 2. The
    // save replaces the earlier list, which lets a test call this repeatedly.
    std::vector<House> storeHouses(const std::vector<std::string>& symbols) {
        std::vector<House> houses;
        for (std::size_t i = 0; i < symbols.size(); ++i)
            houses.push_back({UUID::random(), "House " + std::to_string(i + 1), symbols[i]});
        store().save(houses);
        return houses;
    }

    // An absent key gives nullopt, so a test can also expect that no position was written.
    std::optional<double> number(const std::string& key) const {
        auto value = defaults->objectForKey(key);
        return value ? value->doubleValue() : std::nullopt;
    }
};

TEST_F(HouseStoreEditorTest, TheSeventhHouseIsRefusedWithTheLimitText) {
    // Five houses leave room for one: the first add reaches six, the second changes neither the
    // list nor the store.
    storeHouses({"star", "star", "star", "star", "star"});
    HouseStoreEditor editor(store(), statusItems);
    EXPECT_EQ(editor.addProblem(), std::nullopt);
    editor.addHouse();
    ASSERT_EQ(editor.houses->size(), 6u);
    EXPECT_EQ(editor.addProblem(), "Kelvory has room for up to 6 houses.");
    editor.addHouse();
    EXPECT_EQ(editor.houses->size(), 6u);
    EXPECT_EQ(store().load(), *editor.houses);
}

TEST_F(HouseStoreEditorTest, ANewHouseTakesTheFirstSymbolNoHouseUses) {
    struct Case {
        std::vector<std::string> used;
        std::string expected;
    } cases[] = {
        {{"tray.full", "archivebox"}, "shippingbox"},
        {{"star"}, "tray.full"},
        {{"tray.full", "archivebox", "shippingbox", "folder", "star"}, "bolt"},
    };
    // With tray.full and archivebox taken, shippingbox is next. A lone star leaves the first
    // choice, tray.full, free.
    for (const auto& c : cases) {
        storeHouses(c.used);
        HouseStoreEditor editor(store(), statusItems);
        editor.addHouse();
        EXPECT_EQ(editor.houses->back().symbol, c.expected);
    }
}

TEST_F(HouseStoreEditorTest, NewHousesAreNumberedByTheCountEvenWhenTheNameIsTaken) {
    auto houses = storeHouses({"star", "star"});
    HouseStoreEditor editor(store(), statusItems);
    // One house is left after the removal, so the new one is number 1 + 1 = 2.
    editor.removeHouse(houses[1].id);
    editor.addHouse();
    EXPECT_EQ(editor.houses->back().name, "House 2");

    auto three = storeHouses({"star", "star", "star"});
    HouseStoreEditor other(store(), statusItems);
    // Removing House 1 leaves House 2 and House 3. The count of two makes the new one House 3 as
    // well, so names can repeat and only ids tell houses apart.
    other.removeHouse(three[0].id);
    other.addHouse();
    ASSERT_EQ(other.houses->size(), 3u);
    EXPECT_EQ((*other.houses)[1].name, "House 3");
    EXPECT_EQ((*other.houses)[2].name, "House 3");
}

TEST_F(HouseStoreEditorTest, TheNewDividerStartsLeftOfTheButtonsAndEveryDivider) {
    // Larger values lie further left. The new divider gets 40 more than the largest of the
    // buttons' and dividers' values: max(300, 340, 380) + 40 = 420. Without a buttons value
    // nothing is written, even with a divider at 340. A known left edge of the icons acts as a
    // minimum: 760 beats 340 + 40, while 350 loses to 380.
    struct Case {
        std::optional<double> buttonsBackup, buttonsSystem;
        std::vector<std::optional<double>> dividers;  // backups
        std::optional<double> expected;
        std::optional<double> leftOfEveryIcon = std::nullopt;
    } cases[] = {
        {std::nullopt, 300, {340, 380}, 420},
        {300, std::nullopt, {std::nullopt, std::nullopt}, 340},
        {std::nullopt, std::nullopt, {340}, std::nullopt},
        {300, 900, {320}, 360},  // the backup wins over the system's value
        // Where the bar's icons are known, the new house starts left of all of them: empty.
        {std::nullopt, 300, {340}, 760, 760},
        {std::nullopt, 300, {340}, 380, 350},
    };
    for (const auto& c : cases) {
        std::vector<std::string> symbols(c.dividers.size(), "star");
        auto houses = storeHouses(symbols);
        // The buttons' keys are the same in each case, so a value left from the previous case
        // would change this one's result.
        for (const auto& key : {StatusItems::backupKey(HouseManager::buttonsName),
                                StatusItems::preferredKey(HouseManager::buttonsName)})
            defaults->removeObject(key);
        if (c.buttonsBackup) defaults->set(*c.buttonsBackup, StatusItems::backupKey(HouseManager::buttonsName));
        if (c.buttonsSystem) defaults->set(*c.buttonsSystem, StatusItems::preferredKey(HouseManager::buttonsName));
        for (std::size_t i = 0; i < houses.size(); ++i)
            if (c.dividers[i])
                defaults->set(*c.dividers[i], StatusItems::preferredKey(HouseManager::dividerName(houses[i])));
        HouseStoreEditor editor(store(), statusItems);
        editor.addHouse(c.leftOfEveryIcon);
        ASSERT_EQ(editor.houses->size(), houses.size() + 1);
        const auto name = HouseManager::dividerName(editor.houses->back());
        // Both keys must get the same value, or both stay empty when no position could be worked
        // out.
        EXPECT_EQ(number(StatusItems::preferredKey(name)), c.expected);
        EXPECT_EQ(number(StatusItems::backupKey(name)), c.expected);
        EXPECT_EQ(store().load(), *editor.houses);
    }
}

TEST_F(HouseStoreEditorTest, RemovingKeepsTheLastHouseAndForgetsTheRemovedDivider) {
    auto one = storeHouses({"star"});
    HouseStoreEditor single(store(), statusItems);
    // Removing the only house is ignored, so the list never becomes empty this way.
    single.removeHouse(one[0].id);
    EXPECT_EQ(*single.houses, one);

    auto houses = storeHouses({"star", "bolt", "leaf"});
    const auto removed = HouseManager::dividerName(houses[1]);
    defaults->set(400.0, StatusItems::preferredKey(removed));
    defaults->set(400.0, StatusItems::backupKey(removed));
    defaults->set(true, "NSStatusItem Visible " + removed);
    // The remaining divider gets a position too, to show that the cleanup touches only the removed
    // house's keys.
    defaults->set(500.0, StatusItems::preferredKey(HouseManager::dividerName(houses[2])));
    HouseStoreEditor editor(store(), statusItems);
    int notices = 0;
    auto token = editor.houses.observe([&](const auto&) { ++notices; });
    // The count is still zero afterwards: neither subscribing nor removing an unknown id notifies
    // observers.
    editor.removeHouse(UUID::random());
    EXPECT_EQ(notices, 0);
    editor.removeHouse(houses[1].id);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(*editor.houses, (std::vector<House>{houses[0], houses[2]}));
    EXPECT_EQ(store().load(), *editor.houses);
    EXPECT_FALSE(defaults->objectForKey(StatusItems::preferredKey(removed)));
    EXPECT_FALSE(defaults->objectForKey(StatusItems::backupKey(removed)));
    EXPECT_FALSE(defaults->objectForKey("NSStatusItem Visible " + removed));
    EXPECT_EQ(number(StatusItems::preferredKey(HouseManager::dividerName(houses[2]))), 500.0);
}

TEST_F(HouseStoreEditorTest, RenameAndSymbolSaveTheTextAsGivenAndIgnoreUnknownIds) {
    auto houses = storeHouses({"star", "bolt"});
    HouseStoreEditor editor(store(), statusItems);
    int notices = 0;
    auto token = editor.houses.observe([&](const auto&) { ++notices; });
    // Two successful edits give two notices; the unknown id adds none. Surrounding spaces are kept
    // and the symbol name isn't checked against a list.
    editor.rename(houses[1].id, "  Work  ");
    editor.setSymbol(houses[0].id, "no.such.symbol");
    editor.rename(UUID::random(), "Lost");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ((*editor.houses)[1].name, "  Work  ");
    EXPECT_EQ((*editor.houses)[0].symbol, "no.such.symbol");
    EXPECT_EQ(store().load(), *editor.houses);
}

TEST_F(HouseStoreEditorTest, TheRemovalNoteNamesTheHouseBefore) {
    auto houses = storeHouses({"star", "bolt", "leaf"});
    HouseStoreEditor editor(store(), statusItems);
    // Renaming first shows that the note uses the current name: the second house's icons join
    // Tools, not House 1. The first house has none before it, so its icons become always visible,
    // and an unknown id gives an empty note.
    editor.rename(houses[0].id, "Tools");
    EXPECT_EQ(editor.removalNote(houses[0].id), "Its icons will be always visible.");
    EXPECT_EQ(editor.removalNote(houses[1].id), "Its icons will join Tools, which opens first.");
    EXPECT_EQ(editor.removalNote(houses[2].id), "Its icons will join House 2, which opens first.");
    EXPECT_EQ(editor.removalNote(UUID::random()), "");
}

}  // namespace
}  // namespace kelvory
