/*
 * Runs the editing state behind a text field through scripted steps and compares the text,
 * selection and pasteboard it ends with. Typing and model changes are pushed in as whole texts,
 * while menu-style actions go through `perform`, which says whether it knew the action and hands
 * back changed text for the field. A second script format covers keys that move, select and edit
 * at the insertion point. Undo history and selection live in the editing object, so each case
 * starts with a new one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/TextEditing.hpp"

namespace kelvory::ui {
namespace {

// A step is "type:TEXT" (the user typed, the field holds TEXT), "model:TEXT" (the model put
// TEXT in the field) or a responder-chain action.
struct Case {
    // Printed through SCOPED_TRACE, so a failure in the shared loop says which row it came from.
    const char* name;
    std::vector<std::string> steps;
    std::string text;                       // what the field holds at the end
    // nullopt means the pasteboard must still hold nothing at the end, which shows that a cut or
    // copy wrote nothing.
    std::optional<std::string> pasteboard;  // and the pasteboard
    // What the pasteboard holds before the first step. Rows that leave it out start with nothing
    // to paste.
    std::optional<std::string> pastedBefore = std::nullopt;
    // Makes writes to the pasteboard fail. A cut must then leave the text in place, or the user
    // would lose it from both.
    bool refuseWrites = false;
};

TEST(TextEditing, ActionsOnTheField) {
    // The last row shows how model changes mix with undo: "a" is typed, the model makes it "A",
    // then "Ab" is typed. Undo returns to "A", the text just before that typing, and not to the
    // "a" typed first. Rows with more undo or redo steps than there are edits check that the extra
    // ones change nothing.
    const Case cases[] = {
        {"select all then cut moves the text", {"type:hello", "selectAll:", "cut:"}, "", "hello"},
        {"cut without a selection does nothing", {"type:hello", "cut:"}, "hello", std::nullopt},
        {"copy without a selection does nothing", {"type:hello", "copy:"}, "hello", std::nullopt},
        {"copy keeps the text", {"type:ab", "selectAll:", "copy:"}, "ab", "ab"},
        {"paste appends at the end", {"type:ab", "paste:"}, "abcd", "cd", "cd"},
        {"paste replaces the selection", {"type:ab", "selectAll:", "paste:"}, "cd", "cd", "cd"},
        {"paste of nothing", {"type:ab", "selectAll:", "paste:"}, "ab", std::nullopt},
        {"delete removes the selection", {"type:ab", "selectAll:", "delete:"}, "", std::nullopt},
        {"delete without a selection removes nothing", {"type:ab", "delete:"}, "ab", std::nullopt},
        {"typing ends the selection", {"type:ab", "selectAll:", "type:abc", "delete:"}, "abc", std::nullopt},
        {"a change from the model ends the selection", {"type:ab", "selectAll:", "model:AB", "delete:"}, "AB", std::nullopt},
        {"cut keeps the text when the pasteboard refuses it", {"type:ab", "selectAll:", "cut:"}, "ab", "old", "old", true},
        {"undo steps back through typing", {"type:a", "type:ab", "undo:"}, "a", std::nullopt},
        {"undo all the way", {"type:a", "type:ab", "undo:", "undo:", "undo:"}, "", std::nullopt},
        {"redo after undo", {"type:a", "type:ab", "undo:", "undo:", "redo:"}, "a", std::nullopt},
        {"redo everything", {"type:a", "type:ab", "undo:", "undo:", "redo:", "redo:", "redo:"}, "ab", std::nullopt},
        {"undo a cut", {"type:ab", "selectAll:", "cut:", "undo:"}, "ab", "ab"},
        {"redo a cut", {"type:ab", "selectAll:", "cut:", "undo:", "redo:"}, "", "ab"},
        {"undo a paste", {"type:ab", "paste:", "undo:"}, "ab", "cd", "cd"},
        {"undo a delete", {"type:ab", "selectAll:", "delete:", "undo:"}, "ab", std::nullopt},
        {"a new edit drops what could be redone", {"type:a", "type:ab", "undo:", "type:ax", "redo:"}, "ax", std::nullopt},
        {"undo goes back to what the model made of the text", {"type:a", "model:A", "type:Ab", "undo:"}, "A", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A pasteboard of its own for each row, so text copied in one can't be pasted in the next.
        MemoryPasteboard pasteboard;
        pasteboard.contents = c.pastedBefore;
        pasteboard.refuseWrites = c.refuseWrites;
        TextEditing editing;
        std::string field;  // what the field's change action was last handed
        for (const auto& step : c.steps) {
            if (step.starts_with("type:")) {
                field = step.substr(5);
                editing.typed(field);
            } else if (step.starts_with("model:")) {
                field = step.substr(6);
                // Text from the model goes in by a different call than typing, though both end a
                // selection.
                editing.sync(field);
            } else {
                auto outcome = editing.perform(step, &pasteboard);
                // Handled means the action is known, not that it did something: a cut without a
                // selection counts too.
                EXPECT_TRUE(outcome.handled) << step;
                // Without a change the field keeps its text, as a real field would if its change
                // action were not called.
                if (outcome.change) field = *outcome.change;
            }
            // Compared after every step, so a change that `perform` made but didn't report is
            // caught where it happens.
            EXPECT_EQ(field, editing.text()) << "after " << step;
        }
        EXPECT_EQ(editing.text(), c.text);
        EXPECT_EQ(pasteboard.contents, c.pasteboard);
    }
}

TEST(TextEditing, OtherActionsAndAMissingPasteboardAreHarmless) {
    TextEditing editing;
    editing.typed("ab");
    EXPECT_FALSE(editing.perform("performClose:", nullptr).handled);
    EXPECT_FALSE(editing.perform("", nullptr).handled);
    // Something has to be selected first, or cut and copy would do nothing for lack of a selection
    // and the missing pasteboard would never matter.
    editing.perform("selectAll:", nullptr);
    for (const char* action : {"cut:", "copy:", "paste:"}) {
        auto outcome = editing.perform(action, nullptr);
        EXPECT_TRUE(outcome.handled) << action;
        // Cut in particular must not report a change: with nowhere to put the text, it has to stay
        // in the field.
        EXPECT_FALSE(outcome.change) << action;
    }
    EXPECT_EQ(editing.text(), "ab");
    EXPECT_FALSE(editing.perform("redo:", nullptr).change) << "nothing to redo";
}


// Keys in the field: "<" and ">" move a character, "<<" and ">>" to an end, a leading "+" extends
// the selection, "#" deletes backward, "=TEXT" types TEXT; then the selection and the text.
TEST(TextEditing, KeysMoveTheInsertionPointSelectAndEditThere) {
    struct KeyCase {
        const char* name;
        std::string start;
        std::vector<std::string> keys;
        std::string text;
        std::string selected;
    };
    // A new editing object has its insertion point at the end, so "<" on "abc" lands before the c
    // and X gives "abXc". In the row that crosses the anchor, "<" puts the anchor before the d,
    // "+>" selects the d, and "+<<" moves the free end to the start, leaving "abc" selected. In
    // the rows with an accented letter, one step has to cover both of its UTF-8 bytes.
    const KeyCase cases[] = {
        {"typing goes in at the insertion point", "abc", {"<", "=X"}, "abXc", ""},
        {"delete takes the character before it", "abc", {"<", "#"}, "ac", ""},
        {"delete at the start does nothing", "abc", {"<<", "#"}, "abc", ""},
        {"shift-arrows select", "abcd", {"+<", "+<"}, "abcd", "cd"},
        {"typing replaces the selection", "abcd", {"+<", "+<", "=Z"}, "abZ", ""},
        {"delete removes the selection", "abcd", {"<<", "+>", "+>", "#"}, "cd", ""},
        {"an arrow collapses a selection to its side", "abcd", {"+<", "+<", "<", "=_"}, "ab_cd", ""},
        {"selecting back across the anchor", "abcd", {"<", "+>", "+<<"}, "abcd", "abc"},
        {"a character of several bytes moves as one", "a\u00e9", {"<", "#"}, "\u00e9", ""},
        {"and is deleted as one", "a\u00e9", {"#"}, "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextEditing editing(c.start);
        using Move = TextEditing::Move;
        for (const auto& key : c.keys) {
            const bool extend = key.starts_with('+');
            // The plus sign is taken off first, so the comparisons below see the same key with and
            // without it.
            const std::string k = extend ? key.substr(1) : key;
            if (k == "<") editing.move(Move::left, extend);
            else if (k == ">") editing.move(Move::right, extend);
            else if (k == "<<") editing.move(Move::start, extend);
            else if (k == ">>") editing.move(Move::end, extend);
            else if (k == "#") editing.deleteBackward();
            else editing.insert(k.substr(1));
        }
        EXPECT_EQ(editing.text(), c.text);
        EXPECT_EQ(editing.selectedText(), c.selected);
    }
}

TEST(TextEditing, AnEditAtTheInsertionPointIsUndoneWhole) {
    TextEditing editing("abc");
    editing.move(TextEditing::Move::start, false);
    // The insert returns the whole resulting text, not just the part that went in.
    ASSERT_EQ(editing.insert("X"), "Xabc");
    auto undone = editing.perform("undo:", nullptr);
    EXPECT_EQ(undone.change, "abc");
    // nullopt would mean there was nothing before the insertion point to delete. Had undo left it
    // at the start, where X was typed, this would fail. At the end, it takes the c.
    EXPECT_FALSE(editing.deleteBackward() == std::nullopt) << "after undo the insertion point is at the end";
    EXPECT_EQ(editing.text(), "ab");
}

}  // namespace
}  // namespace kelvory::ui
