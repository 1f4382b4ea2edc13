#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Pasteboard.hpp"

namespace kelvory::ui {

// The editing state of the focused text field: its text, whether all of it is selected, and
// the undo and redo stacks of its edits. Selection is all or nothing; without one the
// insertion point is at the end, so paste appends and cut, copy and delete do nothing.
class TextEditing {
public:
    explicit TextEditing(std::string text = {}) : text_(std::move(text)) {}

    // What the responder chain's action did: whether the field took it, and the field's new
    // text when the action changed it (to hand to the field's change action).
    struct Outcome {
        bool handled = false;
        std::optional<std::string> change;
    };

    // "undo:", "redo:", "cut:", "copy:", "paste:", "delete:", "selectAll:"; anything else is
    // not handled. Cut removes the text only once it is on the pasteboard.
    Outcome perform(std::string_view action, Pasteboard* pasteboard);

    // The user typed: the field now holds `text`, an edit that can be undone.
    void typed(std::string text);
    // The field shows `text` after a rebuild; a change from elsewhere drops the selection.
    void sync(std::string text);

    const std::string& text() const { return text_; }
    bool hasSelection() const { return selected_; }
    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }

private:
    struct Edit {
        std::string before;
        std::string after;
    };
    std::optional<std::string> edit(std::string after);

    std::string text_;
    bool selected_ = false;
    std::vector<Edit> undo_;
    std::vector<Edit> redo_;
};

}  // namespace kelvory::ui
