#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory::ui {
namespace {

// A page with two fields bound to a model, a note that can appear above them, and a
// switch that removes or disables the first field.
class FocusTest : public ::testing::Test {
protected:
    Observable<std::string> name{std::string()};
    Observable<std::string> host_{std::string("example.com")};
    Observable<bool> note{false};
    Observable<bool> showName{true};
    Observable<bool> nameDisabled{false};
    int nameChanges = 0;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    ViewHost host{[this] {
        std::vector<View> rows;
        if (note.value()) rows.push_back(Text("Changes apply at once."));
        if (showName.value())
            rows.push_back(TextField("Name", name.value(), [this](const std::string& text) {
                               ++nameChanges;
                               name.set(text);
                           }).disabled(nameDisabled.value()));
        rows.push_back(TextField("Host", host_.value(), [this](const std::string& text) { host_.set(text); }));
        return Form({Section(std::move(rows))});
    }};
    ViewDriver driver{host};

    void SetUp() override {
        host.watch(name);
        host.watch(host_);
        host.watch(note);
        host.watch(showName);
        host.watch(nameDisabled);
        host.setPasteboard(pasteboard);
    }
    std::string shown(std::string_view label) {
        auto found = driver.find(label);
        return found ? (*found)->text : found.error().message;
    }
};

TEST_F(FocusTest, WithoutAFocusedFieldEveryActionGoesOn) {
    for (const char* action : {"undo:", "redo:", "cut:", "copy:", "paste:", "delete:", "selectAll:"})
        EXPECT_FALSE(host.perform(action)) << action;
    EXPECT_FALSE(host.focusedField());
    ASSERT_TRUE(driver.type("Name", "Ada"));
    EXPECT_TRUE(host.perform("selectAll:"));
    EXPECT_FALSE(host.perform("performClose:")) << "not a text field's action";
}

TEST_F(FocusTest, EditsRunTheFieldsChangeActionAndCanBeUndone) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    ASSERT_EQ(nameChanges, 1);
    ASSERT_TRUE(host.perform("selectAll:"));
    ASSERT_TRUE(host.perform("cut:"));
    EXPECT_EQ(name.value(), "");
    EXPECT_EQ(shown("Name"), "");
    EXPECT_EQ(pasteboard->contents, "Ada");
    ASSERT_TRUE(host.perform("paste:"));
    ASSERT_TRUE(host.perform("paste:"));
    EXPECT_EQ(name.value(), "AdaAda");
    ASSERT_TRUE(host.perform("undo:"));
    ASSERT_TRUE(host.perform("undo:"));
    EXPECT_EQ(name.value(), "");
    ASSERT_TRUE(host.perform("redo:"));
    EXPECT_EQ(shown("Name"), "Ada");
    EXPECT_EQ(nameChanges, 7) << "every edit went through the field's own action";
    EXPECT_EQ(host_.value(), "example.com") << "the other field is untouched";
}

TEST_F(FocusTest, FocusFollowsTheFieldAcrossRebuilds) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    note.set(true);  // the field moves down a row
    host.update();
    ASSERT_TRUE(host.perform("undo:"));
    EXPECT_EQ(name.value(), "");

    // Gone from the page: focus goes with it, and stays gone when it comes back.
    showName.set(false);
    host.update();
    EXPECT_FALSE(host.perform("redo:"));
    showName.set(true);
    host.update();
    EXPECT_FALSE(host.perform("redo:"));
    EXPECT_EQ(name.value(), "");
}

TEST_F(FocusTest, ADisabledFieldTakesNoAction) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    nameDisabled.set(true);
    EXPECT_FALSE(host.perform("undo:"));
    EXPECT_EQ(name.value(), "Ada");
}

TEST_F(FocusTest, TypingInAnotherFieldMovesFocusAndItsOwnHistory) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    ASSERT_TRUE(driver.type("Host", "example.org"));
    ASSERT_TRUE(host.perform("undo:"));
    EXPECT_EQ(host_.value(), "example.com");
    ASSERT_TRUE(host.perform("undo:"));  // nothing more in this field
    EXPECT_EQ(host_.value(), "example.com");
    EXPECT_EQ(name.value(), "Ada");
}

TEST_F(FocusTest, AClickFocusesAFieldAndPasteAppendsToItsText) {
    auto field = driver.find("Host");
    ASSERT_TRUE(field);
    ASSERT_TRUE(host.focus(**field));
    pasteboard->contents = "/a";
    ASSERT_TRUE(host.perform("paste:"));
    EXPECT_EQ(host_.value(), "example.com/a");
    View stray = TextField("Stray", "", [](const std::string&) {});
    EXPECT_FALSE(host.focus(stray)) << "not in this window";
}

TEST_F(FocusTest, AWindowThatClosesEndsTheFocus) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    host.disappear();
    EXPECT_FALSE(host.perform("undo:"));
}

}  // namespace
}  // namespace kelvory::ui
