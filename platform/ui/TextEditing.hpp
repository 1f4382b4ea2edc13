#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Pasteboard.hpp"

namespace kelvory::ui {

// The editing state of the focused text field: its text, the insertion point and selection
// (byte offsets at character boundaries), and the undo and redo stacks of its edits. A field
// that gains focus, or whose text is set from elsewhere, has the insertion point at the end and
// nothing selected, so paste appends and cut, copy and delete do nothing until a selection.
class TextEditing {
public:
    explicit TextEditing(std::string text = {}) : text_(std::move(text)), anchor_(text_.size()), caret_(text_.size()) {}

    // What the responder chain's action did: whether the field took it, and the field's new
    // text when the action changed it (to hand to the field's change action).
    struct Outcome {
        bool handled = false;
        std::optional<std::string> change;
    };

    // "undo:", "redo:", "cut:", "copy:", "paste:", "delete:", "selectAll:"; anything else is
    // not handled. Cut removes the text only once it is on the pasteboard.
    Outcome perform(std::string_view action, Pasteboard* pasteboard);

    // Keys typed in the field: characters replace the selection or go in at the insertion
    // point; Delete removes the selection or the character before the insertion point. Each
    // returns the field's new text when it changed.
    std::optional<std::string> insert(std::string_view characters);
    std::optional<std::string> deleteBackward();

    // The arrow keys and their Shift forms: the insertion point moves a character or to an
    // end, taking the selection with it when `extend`; without, a selection collapses to its
    // side.
    enum class Move { left, right, start, end };
    void move(Move where, bool extend);

    // The user typed: the field now holds `text`, an edit that can be undone.
    void typed(std::string text);
    // The field shows `text` after a rebuild; a change from elsewhere drops the selection.
    void sync(std::string text);

    const std::string& text() const { return text_; }
    bool hasSelection() const { return anchor_ != caret_; }
    // The selected bytes as [start, end); empty at the insertion point without a selection.
    std::size_t selectionStart() const { return std::min(anchor_, caret_); }
    std::size_t selectionEnd() const { return std::max(anchor_, caret_); }
    std::string selectedText() const { return text_.substr(selectionStart(), selectionEnd() - selectionStart()); }
    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }

private:
    struct Edit {
        std::string before;
        std::string after;
    };
    std::optional<std::string> edit(std::string after);
    std::optional<std::string> replaceSelection(std::string_view with);
    void collapseToEnd() { anchor_ = caret_ = text_.size(); }

    std::string text_;
    std::size_t anchor_ = 0;  // where the selection started; equal to caret_ without one
    std::size_t caret_ = 0;
    std::vector<Edit> undo_;
    std::vector<Edit> redo_;
};

}  // namespace kelvory::ui
