/*
 * Drives a ViewHost through its ViewDriver to pin down which view holds keyboard focus and what
 * editing actions and keys do with it. Each fixture keeps its model in Observables, builds its
 * tree from them in the host's lambda, and watches them in SetUp so that a set makes the tree
 * stale. An edit goes from the host to the field's own change action, into the Observable, and
 * returns to the tree by a rebuild, so model and tree are both checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <fmt/format.h>
#include <string>

#include "platform/ui/ViewDriver.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory::ui {
namespace {

// A page with two fields bound to a model, a note that can appear above them, and a
// switch that removes or disables the first field.
class FocusTest : public ::testing::Test {
protected:
    // The Observables come before the host because its build lambda reads them through this.
    // Members are destroyed in reverse order, so the host goes before what it reads.
    Observable<std::string> name{std::string()};
    Observable<std::string> host_{std::string("example.com")};
    Observable<bool> note{false};
    Observable<bool> showName{true};
    Observable<bool> nameDisabled{false};
    int nameChanges = 0;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    ViewHost host{[this] {
        std::vector<View> rows;
        // The note pushes the Name field from the first row to the second, so focus held by row
        // number alone would land on the wrong view.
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
    // Gives the control's text in the current tree, or the lookup's error message, so that a
    // missing label shows up in the failed comparison instead of dereferencing an empty result.
    std::string shown(std::string_view label) {
        auto found = driver.find(label);
        return found ? (*found)->text : found.error().message;
    }
};

TEST_F(FocusTest, WithoutAFocusedFieldEveryActionGoesOn) {
    for (const char* action : {"undo:", "redo:", "cut:", "copy:", "paste:", "delete:", "selectAll:"})
        EXPECT_FALSE(host.perform(action)) << action;
    EXPECT_FALSE(host.focusedField());
    // Typing through the driver also gives the field focus, which is why selectAll: is taken right
    // after it.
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
    // Counted through: typing 1, cut 2, two pastes 4, two undos 6, redo 7. Selecting all changes
    // no text and so adds nothing.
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
    // The tree has to be built once while the field is absent. Setting showName back before a
    // build would never show the host a page without it.
    host.update();
    // The undo above left "Ada" to be redone, so a refusal here means the focus is gone, not that
    // the history is empty.
    EXPECT_FALSE(host.perform("redo:"));
    showName.set(true);
    host.update();
    EXPECT_FALSE(host.perform("redo:"));
    EXPECT_EQ(name.value(), "");
}

TEST_F(FocusTest, ADisabledFieldTakesNoAction) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    nameDisabled.set(true);
    // No update comes between the change and the action: perform itself has to respect the new
    // disabled state.
    EXPECT_FALSE(host.perform("undo:"));
    EXPECT_EQ(name.value(), "Ada");
}

TEST_F(FocusTest, TypingInAnotherFieldMovesFocusAndItsOwnHistory) {
    ASSERT_TRUE(driver.type("Name", "Ada"));
    ASSERT_TRUE(driver.type("Host", "example.org"));
    ASSERT_TRUE(host.perform("undo:"));
    EXPECT_EQ(host_.value(), "example.com");
    // A focused field takes undo: even with nothing left to undo. The action must not fall through
    // to Name's history, where "Ada" could still be undone.
    ASSERT_TRUE(host.perform("undo:"));  // nothing more in this field
    EXPECT_EQ(host_.value(), "example.com");
    EXPECT_EQ(name.value(), "Ada");
}

TEST_F(FocusTest, AClickFocusesAFieldAndPasteAppendsToItsText) {
    auto field = driver.find("Host");
    ASSERT_TRUE(field);
    ASSERT_TRUE(host.focus(**field));
    pasteboard->contents = "/a";
    // Focus given without typing leaves the insertion point at the end of the existing text, so
    // the paste lands after "example.com".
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

// Two knobs bound to the model's focused knob, each turned by the arrow keys; the stack
// around them takes Escape; a field beside them.
class KeyFocusTest : public ::testing::Test {
protected:
    // Holds the number of the focused knob, 1 or 2, and is empty when neither has focus.
    Observable<std::optional<int>> focused{std::optional<int>()};
    // Indexed by knob number, so slot 0 stays 0 in every comparison.
    Observable<std::vector<int>> turns{std::vector<int>{0, 0, 0}};
    Observable<bool> secondShown{true};
    Observable<bool> disabled{false};
    std::vector<std::string> told;
    ViewHost host{[this] {
        std::vector<View> parts;
        for (int k = 1; k <= 2; ++k) {
            if (k == 2 && !*secondShown) continue;
            View knob = Text("knob " + std::to_string(k)).id("knob" + std::to_string(k));
            knob.focused(*focused == k, [this, k](bool on) {
                told.push_back(fmt::format("{} {}", k, on ? "in" : "out"));
                // Losing focus clears the model only while it still names this knob, so a late
                // "out" can't wipe a focus that has already passed to the other one.
                if (on) focused.set(k);
                else if (*focused == k) focused.set(std::nullopt);
            });
            knob.onKey([this, k](const std::string& key) {
                // Returning false hands the key on to the views around the knob, which is how
                // Escape reaches the stack.
                if (key != "leftArrow" && key != "rightArrow") return false;
                // The vector is copied, changed and set as a whole, because the change has to go
                // through set for the host to hear of it.
                auto next = *turns;
                next[static_cast<std::size_t>(k)] += key == "rightArrow" ? 1 : -1;
                turns.set(next);
                return true;
            });
            parts.push_back(std::move(knob));
        }
        parts.push_back(TextField("Note", "", [](const std::string&) {}));
        auto stack = VStack(std::move(parts));
        stack.disabled(*disabled).onKey([this](const std::string& key) {
            if (key != "escape") return false;
            focused.set(std::nullopt);
            return true;
        });
        return stack;
    }};
    ViewDriver driver{host};

    void SetUp() override {
        host.watch(focused);
        host.watch(turns);
        host.watch(secondShown);
        host.watch(disabled);
    }
};

TEST_F(KeyFocusTest, KeysGoToTheFocusedViewThenToTheViewsAroundIt) {
    EXPECT_EQ(driver.pressKey("rightArrow").error().message, "Nothing has keyboard focus for the key rightArrow");
    ASSERT_TRUE(driver.click("#knob1").has_value());
    EXPECT_EQ(*focused, 1);
    ASSERT_TRUE(driver.pressKey("rightArrow").has_value());
    ASSERT_TRUE(driver.pressKey("rightArrow").has_value());
    EXPECT_EQ(*turns, (std::vector<int>{0, 2, 0}));
    EXPECT_EQ(driver.pressKey("upArrow").error().message, "The focused view doesn't take the key upArrow");

    ASSERT_TRUE(driver.pressKey("#knob2", "leftArrow").has_value());  // a click moves the focus first
    EXPECT_EQ(*turns, (std::vector<int>{0, 2, -1}));
    EXPECT_EQ(told, (std::vector<std::string>{"1 in", "1 out", "2 in"}));
    ASSERT_TRUE(driver.pressKey("escape").has_value()) << "the stack around the knob takes it";
    // Escape only empties the model's value; the host's focus follows from the binding.
    EXPECT_EQ(host.focusedView(), nullptr);
    EXPECT_FALSE(driver.pressKey("Note", "leftArrow").has_value()) << "a field isn't a focusable view";
}

TEST_F(KeyFocusTest, TheModelsBindingMovesFocusAndFocusEndsWithItsView) {
    focused.set(2);
    ASSERT_NE(host.focusedView(), nullptr);
    EXPECT_EQ(host.focusedView()->identifier, "knob2");
    ASSERT_TRUE(driver.pressKey("rightArrow").has_value());
    EXPECT_EQ(*turns, (std::vector<int>{0, 0, 1}));
    EXPECT_TRUE(told.empty()) << "the model moved it: nobody is told";

    // Typing in the field takes focus from the knob, which is told.
    ASSERT_TRUE(driver.type("Note", "x"));
    // Knob 2 is told it lost focus while the model still says 2, so its callback empties the
    // value.
    EXPECT_EQ(*focused, std::nullopt);
    EXPECT_FALSE(driver.pressKey("rightArrow").has_value());

    // A knob that leaves the tree loses focus and is told; one disabled can't be clicked or keyed.
    ASSERT_TRUE(driver.click("#knob2").has_value());
    // Typing and the click have logged "2 out" and "2 in" by now; clearing leaves only what the
    // removal reports.
    told.clear();
    secondShown.set(false);
    // This comes before the check on told: set leaves the tree stale, and asking for the focused
    // view brings it up to date.
    EXPECT_EQ(host.focusedView(), nullptr);
    EXPECT_EQ(told, (std::vector<std::string>{"2 out"}));
    EXPECT_EQ(*focused, std::nullopt);
    disabled.set(true);
    EXPECT_FALSE(driver.click("#knob1").has_value());
    // The model may name a knob inside the disabled stack, but the host gives it no focus and the
    // arrow key turns nothing.
    focused.set(1);
    EXPECT_EQ(host.focusedView(), nullptr);
    EXPECT_FALSE(driver.pressKey("rightArrow").has_value());
    EXPECT_EQ(*turns, (std::vector<int>{0, 0, 1}));
}

}  // namespace
}  // namespace kelvory::ui
