/*
 * Renders the houses section from plain fields and presses its controls through a driver. A test
 * changes the fields, invalidates the host and then looks at the view, the alert or the recorded
 * calls. Removal takes two steps through the shared removing field: the row's button sets it, and
 * the alert's button makes the call and clears it.
 */
#include <gtest/gtest.h>

#include "menubar-page/page/MenuBarHousesSection.hpp"
#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewDump.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {
namespace {

// A section over a plain list of houses, recording what its controls call.
class MenuBarHousesSectionTest : public ::testing::Test {
protected:
    std::vector<House> houses;
    bool canEdit = true;
    std::optional<std::string> addProblem;
    std::optional<House> removing;
    std::vector<std::string> calls;
    // Reads the fields anew on every build, so a changed field shows after the next invalidate. It
    // stands below those fields and above the driver, because members are initialised in order of
    // declaration.
    ui::ViewHost host{[this] {
        MenuBarHousesSection section{
            .houses = houses,
            .isOpen = [](int) { return false; },
            .canEdit = canEdit,
            .addProblem = addProblem,
            .add = [this] { calls.push_back("add"); },
            .remove = [this](const House& h) { calls.push_back("remove " + h.name); },
            .removalNote = [](const House& h) { return "Note for " + h.name; },
            .rename = [this](const House& h, const std::string& n) { calls.push_back("rename " + h.name + " " + n); },
            .setSymbol = [this](const House& h, const std::string& s) { calls.push_back("symbol " + h.name + " " + s); },
            .footer = "Footer.",
            .removing = &removing,
        };
        return ui::Form({section.body()});
    }};
    ui::ViewDriver driver{host};

    void withHouses(int count) {
        houses.clear();
        for (int n = 1; n <= count; ++n) houses.push_back({UUID::random(), "Home " + std::to_string(n), "star"});
        host.invalidate();
    }
    // Tests by pressing, so a true result has also run the control's action; callers must undo
    // what that leaves behind. Invalidating first picks up fields changed since the last build.
    bool enabled(const std::string& query) {
        host.invalidate();
        host.update();
        return driver.press(query).has_value();
    }
};

TEST_F(MenuBarHousesSectionTest, TheLastHouseStaysAndAddingAndRemovingWaitForAnEditableArrangement) {
    const struct {
        int houses;
        bool canEdit;
        bool remove;
        bool add;
    } table[] = {{1, true, false, true}, {2, true, true, true}, {2, false, false, false}};
    for (const auto& row : table) {
        withHouses(row.houses);
        canEdit = row.canEdit;
        calls.clear();
        EXPECT_EQ(enabled("Remove Home 1"), row.remove) << row.houses << " " << row.canEdit;
        // A press that worked has set this and would leave the removal alert up during the next
        // check.
        removing.reset();
        EXPECT_EQ(enabled("Add House"), row.add) << row.houses << " " << row.canEdit;
        // Naming stays possible either way.
        ASSERT_TRUE(driver.type("Name of house 1", "Office").has_value());
        // Compares the last call alone, since the press on Add House has recorded "add" in the
        // rows where it is enabled. The old name comes first, then the new one.
        EXPECT_EQ(calls.back(), "rename Home 1 Office");
    }
}

TEST_F(MenuBarHousesSectionTest, RemovingAsksFirstWithTheHousesNote) {
    withHouses(3);
    ASSERT_TRUE(driver.press("Remove Home 3").has_value());
    ASSERT_TRUE(removing);
    host.invalidate();  // what the page's observed state does
    const auto* alert = driver.presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title, "Remove Home 3?");
    EXPECT_EQ(alert->message, "Note for Home 3");
    ASSERT_TRUE(driver.press("Remove").has_value());
    // One entry in all: the first press asked without calling remove.
    EXPECT_EQ(calls, (std::vector<std::string>{"remove Home 3"}));
    EXPECT_FALSE(removing);
}

TEST_F(MenuBarHousesSectionTest, AProblemReplacesTheLimitTextAndDisablesAdding) {
    withHouses(6);
    auto tree = ui::dumpTree(host.root());
    // Six houses alone do not change the text; it gives way once addProblem is set.
    EXPECT_NE(tree.find("Starts empty, at the far left. Up to 6 houses."), std::string::npos) << tree;
    addProblem = "Kelvory has room for up to 6 houses.";
    // This also rebuilds the view with the problem, which the dump below relies on.
    EXPECT_FALSE(enabled("Add House"));
    tree = ui::dumpTree(host.root());
    EXPECT_EQ(tree.find("Starts empty"), std::string::npos) << tree;
    EXPECT_NE(tree.find("Kelvory has room for up to 6 houses."), std::string::npos) << tree;
}

TEST(MenuBarHousesOpeningNoteTest, SaysWhichHousesOpenBefore) {
    // The range ends one below the house's own number, and for house 2 it shrinks to the single
    // "house 1".
    const std::pair<int, std::string> table[] = {
        {1, "Opens first"}, {2, "Opens with house 1"}, {3, "Opens with houses 1–2"}, {4, "Opens with houses 1–3"}};
    for (const auto& [number, text] : table) EXPECT_EQ(MenuBarHousesSection::openingNote(number), text);
}

}  // namespace
}  // namespace kelvory
