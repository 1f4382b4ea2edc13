#include "app/StatusItems.hpp"

#include <gtest/gtest.h>

#include <map>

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
        void setAutosaveName(const std::string& n) override {
            name = n;
            auto key = StatusItems::preferredKey(n);
            auto stored = bar->defaults.objectForKey(key);
            if (stored && stored->doubleValue()) {
                position = *stored->doubleValue();
            } else {
                position = bar->defaultPosition;
                bar->defaults.set(*position, key);
            }
        }
        void clearBehavior() override { behaviorCleared = true; }
        bool isVisible() const override { return visible; }
        void setVisible(bool v) override { visible = v; }
        std::string accessibilityLabel() const override { return accessibility; }
    };

    explicit FakeBar(UserDefaults& d) : defaults(d) {}
    std::shared_ptr<StatusItemHandle> newItem(double length) override {
        lengths.push_back(length);
        auto item = std::make_shared<Item>();
        item->bar = this;
        return item;
    }
    void removeItem(StatusItemHandle& item) override {
        ++removals;
        if (auto name = item.autosaveName(); name && !name->empty())
            defaults.removeObject(StatusItems::preferredKey(*name));
    }

    UserDefaults& defaults;
    double defaultPosition = 500;
    std::vector<double> lengths;
    int removals = 0;
};

class StatusItemsTest : public ::testing::Test {
protected:
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakeBar bar{*defaults};
    StatusItems items{bar, *defaults};

    std::optional<double> number(const std::string& key) {
        auto v = defaults->objectForKey(key);
        return v ? v->doubleValue() : std::nullopt;
    }
    FakeBar::Item& fake(const std::shared_ptr<StatusItemHandle>& item) { return static_cast<FakeBar::Item&>(*item); }
};

TEST_F(StatusItemsTest, MakeWithPositionWritesBothKeysBeforeTheItemExists) {
    auto item = items.make("kelvory.servers", 42.5, StatusItems::squareLength);
    EXPECT_EQ(fake(item).position, 42.5);  // the system saw the value when the item was named
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.servers"), 42.5);
    EXPECT_EQ(number("kelvory.position.kelvory.servers"), 42.5);
    EXPECT_TRUE(fake(item).behaviorCleared);
    EXPECT_EQ(bar.lengths, std::vector<double>{-2});
}

TEST_F(StatusItemsTest, MakeWithoutPositionOrBackupWritesNoBackup) {
    auto item = items.make("kelvory.keepawake", std::nullopt);
    EXPECT_EQ(fake(item).position, 500);  // wherever the system puts it
    EXPECT_FALSE(defaults->objectForKey("kelvory.position.kelvory.keepawake"));
}

TEST_F(StatusItemsTest, PositionsSurviveRemovalAndRestart) {
    auto item = items.make("kelvory.cleaning", std::nullopt);
    defaults->set(120.0, "NSStatusItem Preferred Position kelvory.cleaning");  // the user dragged it
    items.remove(*item);
    EXPECT_EQ(bar.removals, 1);
    EXPECT_EQ(number("kelvory.position.kelvory.cleaning"), 120);
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.cleaning"), 120);

    // Even if the system forgets, the backup brings the item back where it was.
    defaults->removeObject("NSStatusItem Preferred Position kelvory.cleaning");
    StatusItems restarted{bar, *defaults};
    auto again = restarted.make("kelvory.cleaning", std::nullopt);
    EXPECT_EQ(fake(again).position, 120);
}

TEST_F(StatusItemsTest, RemoveKeepsAnExistingBackup) {
    auto item = items.make("kelvory.servers", 10.0);
    defaults->set(99.0, "NSStatusItem Preferred Position kelvory.servers");
    items.remove(*item);
    EXPECT_EQ(number("kelvory.position.kelvory.servers"), 10);
    EXPECT_EQ(number("NSStatusItem Preferred Position kelvory.servers"), 10);
}

TEST_F(StatusItemsTest, RemoveOfUnnamedItemTouchesNoKey) {
    auto item = bar.newItem(-1);
    defaults->set(7.0, "NSStatusItem Preferred Position ");
    items.remove(*item);
    EXPECT_EQ(bar.removals, 1);
    EXPECT_FALSE(defaults->objectForKey("kelvory.position."));
}

TEST_F(StatusItemsTest, NonNumbersReadAsNoPosition) {
    defaults->set("left", "kelvory.position.x");
    defaults->set(true, "NSStatusItem Preferred Position x");
    EXPECT_FALSE(items.savedPosition("x"));
    EXPECT_FALSE(items.preferredPosition("x"));
    defaults->set(3, "kelvory.position.x");
    EXPECT_EQ(items.savedPosition("x"), 3.0);
}

TEST_F(StatusItemsTest, ForgetRemovesEverythingButForgetVisibilityOnlyVisibility) {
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
    gone.reset();
    EXPECT_FALSE(items.item("mine"));
    auto live = items.make("mine", std::nullopt);
    EXPECT_EQ(items.item("mine"), live);
    EXPECT_EQ(items.label("mine"), "Kelvory icon");
    fake(live).accessibility = "Mine";
    EXPECT_EQ(items.label("mine"), "Mine");
    EXPECT_EQ(items.label("kelvory.fans.readout"), "Fans readout");
    EXPECT_EQ(items.label("nobody"), "Kelvory icon");
}

}  // namespace
}  // namespace kelvory
