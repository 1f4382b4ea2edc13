/*
 * Checks StatusItems against FakeBar, with both working on one in-memory UserDefaults. A position
 * lives under two keys per item: the system's preferred position, which the bar reads, fills in
 * and clears, and the application's backup, which only StatusItems maintains. Tests write keys or
 * fake fields directly to play the user or the system, then look at what make, remove, move and
 * ownItemFrames did. Moves run as tasks on TestDispatch, so a test can stop in the middle of the
 * hidden wait without real time passing.
 */
#include "app/StatusItems.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {
namespace {

// A status bar that behaves like the system's: an item reads its preferred position when
// named, takes a default one (and saves it) when there is none, and removal clears the key.
class FakeBar : public StatusBarPort {
public:
    struct Item : StatusItemHandle {
        FakeBar* bar = nullptr;
        std::optional<std::string> name;
        bool behaviorCleared = false;
        bool visible = true;
        std::string accessibility;
        std::optional<double> position;
        std::optional<std::string> autosaveName() const override { return name; }
        // The stored position is read here and not when the item is created, so a value must be in
        // the defaults before the item is named. With 42.5 stored the item stands at 42.5; with
        // nothing stored it takes 500 and saves that under the system's key.
        void setAutosaveName(const std::string& n) override {
            name = n;
            auto key = StatusItems::preferredKey(n);
            auto stored = bar->defaults.objectForKey(key);
            // The second test asks whether the value is a number at all, not whether it is
            // nonzero, so a stored 0 is a valid position.
            if (stored && stored->doubleValue()) {
                position = *stored->doubleValue();
            } else {
                position = bar->defaultPosition;
                bar->defaults.set(*position, key);
            }
        }
        void clearBehavior() override { behaviorCleared = true; }
        bool isVisible() const override { return visible; }
        // Like the system, an item shown again takes up its saved value.
        void setVisible(bool v) override {
            // Counts calls, including ones that set the same value again. One full move gives 2:
            // hide, then show.
            ++visibilityChanges;
            visible = v;
            // Only showing a named item rereads the key. A value written while the item is visible
            // has no effect on it until it has been hidden and shown again, which is what move()
            // relies on.
            if (!v || !name) return;
            auto stored = bar->defaults.objectForKey(StatusItems::preferredKey(*name));
            if (stored && stored->doubleValue()) position = *stored->doubleValue();
        }
        std::string accessibilityLabel() const override { return accessibility; }
        std::optional<OwnWindow> buttonWindow() const override {
            // Stands for an item that has no window, which is different from a hidden one: that
            // still has a window, with isVisible false.
            if (!hasWindow) return std::nullopt;
            return OwnWindow{.number = window, .className = "NSStatusBarWindow", .isVisible = visible, .x = minX, .width = width};
        }

        int visibilityChanges = 0;
        int window = 0;
        bool hasWindow = true;
        double minX = 0, width = 22;
    };

    explicit FakeBar(UserDefaults& d) : defaults(d) {}
    std::shared_ptr<StatusItemHandle> newItem(double length) override {
        lengths.push_back(length);
        auto item = std::make_shared<Item>();
        item->bar = this;
        // Each item gets its own window number, from 100 up, clear of the low numbers the tests
        // give to other windows.
        item->window = nextWindow++;
        // Only a weak pointer is kept, so the bar never keeps an item alive and tests can see when
        // the last owner lets go.
        created.push_back(item);
        return item;
    }
    // Other windows first, then the live items' windows, as the window server lists them.
    std::vector<OwnWindow> applicationWindows() const override {
        // Works on a copy, so items' windows don't pile up in otherWindows. Hidden items are
        // listed as well; leaving them out is up to the caller.
        auto all = otherWindows;
        for (const auto& weak : created)
            if (auto item = weak.lock(); item && item->hasWindow) all.push_back(*item->buttonWindow());
        return all;
    }
    // Clears the system's key as a side effect. StatusItems::remove must therefore read the
    // position before this call and write it back after it. The item stays in created, so its
    // window is listed for as long as someone holds the item.
    void removeItem(StatusItemHandle& item) override {
        ++removals;
        if (auto name = item.autosaveName(); name && !name->empty())
            defaults.removeObject(StatusItems::preferredKey(*name));
    }

    UserDefaults& defaults;
    double defaultPosition = 500;
    std::vector<double> lengths;
    int removals = 0;
    int nextWindow = 100;
    std::vector<std::weak_ptr<Item>> created;
    std::vector<OwnWindow> otherWindows;
};

class StatusItemsTest : public ::testing::Test {
protected:
    // Declared first because the bar and StatusItems both take references to it; likewise bar
    // comes before items.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakeBar bar{*defaults};
    StatusItems items{bar, *defaults};

    std::optional<double> number(const std::string& key) {
        auto v = defaults->objectForKey(key);
        return v ? v->doubleValue() : std::nullopt;
    }
    // An unchecked cast, valid only for handles that came from FakeBar::newItem.
    FakeBar::Item& fake(const std::shared_ptr<StatusItemHandle>& item) { return static_cast<FakeBar::Item&>(*item); }
};

TEST_F(StatusItemsTest, MakeWithPositionWritesBothKeysBeforeTheItemExists) {
    auto item = items.make("kelvory.servers", 42.5, StatusItems::squareLength);
    // The fake reads the key only when the item is named. Had the keys been written later, the
    // position would be 500.
    EXPECT_EQ(fake(item).position, 42.5);  // the system saw the value when the item was named
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.servers"), 42.5);
    EXPECT_EQ(number("kelvory.position.kelvory.servers"), 42.5);
    EXPECT_TRUE(fake(item).behaviorCleared);
    // One item was created, with squareLength passed through as -2.
    EXPECT_EQ(bar.lengths, std::vector<double>{-2});
}

TEST_F(StatusItemsTest, MakeWithoutPositionOrBackupWritesNoBackup) {
    auto item = items.make("kelvory.keepawake", std::nullopt);
    EXPECT_EQ(fake(item).position, 500);  // wherever the system puts it
    // The fake did save 500 under the system's key, but a spot the system chose isn't backed up
    // before removal.
    EXPECT_FALSE(defaults->objectForKey("kelvory.position.kelvory.keepawake"));
}

TEST_F(StatusItemsTest, PositionsSurviveRemovalAndRestart) {
    auto item = items.make("kelvory.cleaning", std::nullopt);
    defaults->set(120.0, "NSStatusItem Preferred Position kelvory.cleaning");  // the user dragged it
    // No backup exists, so 120 is taken from the system's key. The bar then clears that key, and
    // it has to be written again for the check below to find 120.
    items.remove(*item);
    EXPECT_EQ(bar.removals, 1);
    EXPECT_EQ(number("kelvory.position.kelvory.cleaning"), 120);
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.cleaning"), 120);

    // Even if the system forgets, the backup brings the item back where it was.
    defaults->removeObject("NSStatusItem Preferred Position kelvory.cleaning");
    // A second StatusItems knows nothing of the earlier item, so whatever it restores comes from
    // the defaults.
    StatusItems restarted{bar, *defaults};
    auto again = restarted.make("kelvory.cleaning", std::nullopt);
    EXPECT_EQ(fake(again).position, 120);
}

TEST_F(StatusItemsTest, RemoveKeepsAnExistingBackup) {
    auto item = items.make("kelvory.servers", 10.0);
    defaults->set(99.0, "NSStatusItem Preferred Position kelvory.servers");
    items.remove(*item);
    EXPECT_EQ(number("kelvory.position.kelvory.servers"), 10);
    // An existing backup wins over the system's key: 10 stays, and it also replaces the 99.
    // Compare the previous test, where there was no backup and the system's value was copied.
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.servers"), 10);
}

TEST_F(StatusItemsTest, RemoveOfUnnamedItemTouchesNoKey) {
    auto item = bar.newItem(-1);
    // This is the key an empty name would lead to. If remove() treated a missing name as an empty
    // one, the 7 would turn up as a backup.
    defaults->set(7.0, "NSStatusItem Preferred Position ");
    items.remove(*item);
    EXPECT_EQ(bar.removals, 1);
    EXPECT_FALSE(defaults->objectForKey("kelvory.position."));
}

TEST_F(StatusItemsTest, NonNumbersReadAsNoPosition) {
    defaults->set("left", "kelvory.position.x");
    // A boolean must not pass for the number 1. An integer is fine, as the 3 below shows.
    defaults->set(true, "NSStatusItem Preferred Position x");
    EXPECT_FALSE(items.savedPosition("x"));
    EXPECT_FALSE(items.preferredPosition("x"));
    defaults->set(3, "kelvory.position.x");
    EXPECT_EQ(items.savedPosition("x"), 3.0);
}

TEST_F(StatusItemsTest, ForgetRemovesEverythingButForgetVisibilityOnlyVisibility) {
    // The last key belongs to an item named "ba". It ends in "a" as well, so removing keys by
    // their ending would wrongly take it along.
    for (const char* key : {"NSStatusItem Preferred Position a", "NSStatusItem Visible a", "NSStatusItem VisibleCC a",
                            "kelvory.position.a", "NSStatusItem Visible ba"})
        defaults->set(1.0, key);
    items.forgetVisibility("a");
    EXPECT_FALSE(defaults->objectForKey("NSStatusItem Visible a"));
    EXPECT_FALSE(defaults->objectForKey("NSStatusItem VisibleCC a"));
    EXPECT_TRUE(defaults->objectForKey("NSStatusItem Preferred Position a"));
    items.forget("a");
    EXPECT_FALSE(defaults->objectForKey("NSStatusItem Preferred Position a"));
    EXPECT_FALSE(defaults->objectForKey("kelvory.position.a"));
    EXPECT_TRUE(defaults->objectForKey("NSStatusItem Visible ba"));
}

TEST_F(StatusItemsTest, ItemFindsLiveItemsAndLabelFallsBack) {
    auto gone = items.make("mine", std::nullopt);
    // StatusItems doesn't own the items it makes: once the caller drops one, its name finds
    // nothing, and the name can be used again.
    gone.reset();
    EXPECT_FALSE(items.item("mine"));
    auto live = items.make("mine", std::nullopt);
    EXPECT_EQ(items.item("mine"), live);
    // An empty accessibility label falls back to the general text. The item's own label comes
    // first once set, and the fans readout has a name of its own even with no such item alive.
    EXPECT_EQ(items.label("mine"), "Kelvory icon");
    fake(live).accessibility = "Mine";
    EXPECT_EQ(items.label("mine"), "Mine");
    EXPECT_EQ(items.label("kelvory.fans.readout"), "Fans readout");
    EXPECT_EQ(items.label("nobody"), "Kelvory icon");
}

// ---- move

class StatusItemsMoveTest : public StatusItemsTest {
protected:
    TestDispatch dispatch;
    TaskHandle move(const std::shared_ptr<StatusItemHandle>& item, double position) {
        // The handle lets a test ask whether the move has ended, or cancel it. After
        // runUntilIdle() the move has hidden the item and is waiting.
        return spawn(dispatch.mainQueue(), items.move(item, position));
    }
};

TEST_F(StatusItemsMoveTest, HidesWaitsATenthOfASecondWritesBothKeysThenShows) {
    auto item = items.make("kelvory.keepawake", 300.0);
    // What the keys and the item look like the moment the backup is written.
    std::optional<double> preferredThen;
    std::optional<bool> visibleThen;
    // Runs at the moment the backup is written and notes the other state then, so the order of the
    // steps can be checked afterwards. If it never ran, both values would stay empty and the
    // checks would fail.
    auto observation = defaults->observe("kelvory.position.kelvory.keepawake", [&](const auto&, const auto&) {
        preferredThen = number("NSStatusItem Preferred Position kelvory.keepawake");
        visibleThen = fake(item).visible;
    });

    auto task = move(item, 250);
    dispatch.runUntilIdle();
    EXPECT_FALSE(fake(item).visible);
    // 0.099 s and then 0.001 s bracket the wait: nothing is written just before 0.1 s, and
    // everything is done once it is reached.
    dispatch.fastForwardBy(0.099);
    EXPECT_FALSE(task.isDone());
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.keepawake"), 300);
    EXPECT_EQ(number("kelvory.position.kelvory.keepawake"), 300);

    dispatch.fastForwardBy(0.001);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(preferredThen, 250);  // the system's key first
    EXPECT_EQ(visibleThen, false);  // both while hidden
    EXPECT_EQ(number("kelvory.position.kelvory.keepawake"), 250);
    EXPECT_TRUE(fake(item).visible);
    EXPECT_EQ(fake(item).position, 250);  // shown again where the new value puts it
}

TEST_F(StatusItemsMoveTest, TheWaitCountsOnTheContinuousClock) {
    auto item = items.make("kelvory.servers", 10.0);
    auto task = move(item, 20);
    dispatch.runUntilIdle();
    // 0.2 s of sleep is longer than the 0.1 s wait. A wait measured in uptime would still be
    // pending here, with the item hidden.
    dispatch.sleepFor(0.2);  // the Mac sleeps: uptime stands still
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(fake(item).position, 20);
}

TEST_F(StatusItemsMoveTest, ItemsWithoutANameOrHiddenAreNotTouched) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        bool visible;
    };
    const Case cases[] = {
        {"no name", std::nullopt, true},
        {"empty name", std::string(), true},
        {"hidden", std::string("kelvory.cleaning"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = items.make("kelvory.cleaning", 40.0);
        // The fields are set directly. Going through setAutosaveName or setVisible could write or
        // read keys and would change the count.
        fake(item).name = c.name;
        fake(item).visible = c.visible;
        fake(item).visibilityChanges = 0;
        const auto before = defaults->dictionaryRepresentation();

        auto task = move(item, 99);
        // Well past the 0.1 s wait, so a late write or a late show would be noticed too.
        dispatch.fastForwardBy(1);
        EXPECT_TRUE(task.isDone());
        EXPECT_EQ(fake(item).visibilityChanges, 0);
        EXPECT_EQ(fake(item).visible, c.visible);
        // Comparing the whole dictionary catches a write to any key, not only to this item's two.
        EXPECT_EQ(defaults->dictionaryRepresentation(), before);
    }
}

TEST_F(StatusItemsMoveTest, ASecondMoveWhileTheFirstWaitsDoesNothing) {
    auto item = items.make("kelvory.fans.readout", 5.0);
    auto first = move(item, 60);
    dispatch.runUntilIdle();
    // The first move has already hidden the item, so the second meets a hidden item and ends at
    // once. Its 80 is dropped, not kept for later.
    auto second = move(item, 80);  // the main queue is free during the first one's wait
    dispatch.runUntilIdle();
    EXPECT_TRUE(second.isDone());
    EXPECT_FALSE(first.isDone());

    dispatch.fastForwardBy(0.1);
    EXPECT_TRUE(first.isDone());
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.fans.readout"), 60);
    EXPECT_EQ(number("kelvory.position.kelvory.fans.readout"), 60);
    EXPECT_TRUE(fake(item).visible);
    // One hide and one show, both from the first move. An extra show by the second would have
    // ended the wait's hidden state too early.
    EXPECT_EQ(fake(item).visibilityChanges, 2);
}

TEST_F(StatusItemsMoveTest, ACancelledWaitStillMovesTheItem) {
    auto item = items.make("kelvory.keepawake", 1.0);
    auto task = move(item, 2);
    dispatch.runUntilIdle();
    // Cancelling only cuts the wait short. The keys are still written and the item is shown again;
    // stopping at the wait would leave it hidden.
    task.cancel();
    dispatch.runUntilIdle();  // no time passes
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(number("kelvory.position.kelvory.keepawake"), 2);
    EXPECT_TRUE(fake(item).visible);
    EXPECT_EQ(fake(item).position, 2);
}

TEST_F(StatusItemsMoveTest, TheItemStaysAliveUntilTheMoveEnds) {
    auto item = items.make("kelvory.servers", 1.0);
    std::weak_ptr<StatusItemHandle> weak = item;
    auto task = move(item, 3);
    // From here the move holds the only strong reference. That weak has expired at the end shows
    // that the move also lets go of it.
    item.reset();
    dispatch.fastForwardBy(0.1);
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(number("kelvory.position.kelvory.servers"), 3);
    EXPECT_TRUE(weak.expired());
}

// ---- ownItemFrames

TEST_F(StatusItemsTest, OwnItemFramesListsMadeItemsThenOtherStatusBarWindows) {
    // Different numbers in the two keys tell which one a frame's saved position comes from.
    defaults->set(70.0, "kelvory.position.backed");
    defaults->set(71.0, "NSStatusItem Preferred Position backed");
    auto backed = items.make("backed", std::nullopt);  // restores 70 into the system's key
    // make() has just replaced the 71 with the backup's 70, so the keys are made to differ again.
    // The expected 70 then proves that the backup is preferred.
    defaults->set(71.0, "NSStatusItem Preferred Position backed");
    auto systemOnly = items.make("systemOnly", std::nullopt);  // the fake saves 500 as the system would
    auto unnamed = items.make("x", std::nullopt);
    fake(unnamed).name.reset();
    defaults->set(1.0, "kelvory.position.x");  // not looked at for an item without a name
    auto hidden = items.make("hidden", 3.0);
    // This item, the windowless one and the released one must all be missing from the result, each
    // for its own reason.
    fake(hidden).visible = false;
    auto windowless = items.make("windowless", 4.0);
    fake(windowless).hasWindow = false;
    auto released = items.make("released", 5.0);
    released.reset();
    fake(backed).minX = 900;
    fake(systemOnly).minX = 870;
    fake(systemOnly).width = 30;
    fake(unnamed).minX = 850;
    // Windows 1 and 3 are listed: the class name need only contain "StatusBarWindow", as number 3
    // shows. Number 2 is an ordinary window and number 4 isn't visible.
    bar.otherWindows = {
        {.number = 1, .className = "NSStatusBarWindow", .isVisible = true, .x = 700, .width = 24},
        {.number = 2, .className = "NSWindow", .isVisible = true, .x = 10, .width = 500},
        {.number = 3, .className = "_NSPopoverStatusBarWindowFrame", .isVisible = true, .x = 600, .width = 16},
        {.number = 4, .className = "NSStatusBarWindow", .isVisible = false, .x = 0, .width = 0},
    };

    // Made items come first in the order they were made, then the other windows in the bar's
    // order. The right edge is x plus width: 900 + 22 = 922, and 870 + 30 = 900. Without a backup,
    // systemOnly falls back to the 500 in the system's key. The items' own windows are in the
    // bar's list as well but must not appear twice.
    const std::vector<StatusItemFrame> expected{
        {"backed", 900, 922, 70.0},
        {"systemOnly", 870, 900, 500.0},
        {"", 850, 872, std::nullopt},
        {"", 700, 724, std::nullopt},
        {"", 600, 616, std::nullopt},
    };
    EXPECT_EQ(items.ownItemFrames(), expected);
}

TEST_F(StatusItemsTest, OwnItemFramesLeavesOutTheGivenItemsAndTheirWindows) {
    auto a = items.make("a", 1.0);
    auto b = items.make("b", 2.0);
    auto c = items.make("c", 3.0);
    fake(a).minX = 10;
    fake(b).minX = 40;
    fake(c).minX = 70;
    // The window of b is still in the bar's list, so it has to be skipped there too, or it would
    // come back as an unnamed frame. A null entry is ignored.
    auto frames = items.ownItemFrames({b, nullptr});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (StatusItemFrame{"a", 10, 32, 1.0}));
    EXPECT_EQ(frames[1], (StatusItemFrame{"c", 70, 92, 3.0}));

    // An item made elsewhere shows as an unnamed window, unless it is left out too.
    auto foreign = bar.newItem(-1);
    static_cast<FakeBar::Item&>(*foreign).minX = 200;
    auto withForeign = items.ownItemFrames({b});
    ASSERT_EQ(withForeign.size(), 3u);
    // StatusItems didn't make this item, so it goes by its window alone: 200 + 22 = 222, with
    // neither name nor saved position.
    EXPECT_EQ(withForeign[2], (StatusItemFrame{"", 200, 222, std::nullopt}));
    EXPECT_EQ(items.ownItemFrames({b, foreign}), frames);
}

}  // namespace
}  // namespace kelvory
