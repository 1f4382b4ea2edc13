/*
 * Keeps a text field's contents, selection and undo history in step. Insertions, cuts, pastes and
 * deletions go through replaceSelection, which splices the text, and then edit, which records the
 * texts before and after; undo and redo move those records between the two stacks. Text set by
 * sync bypasses the history.
 */
#include "platform/ui/TextEditing.hpp"

#include <algorithm>

namespace kelvory::ui {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 & C0 is 80, so it continues
// a character, while C3 & C0 is C0, so it starts one.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// In "aé", three bytes long, offset 3 steps to 2, a continuation byte, and on to 1, where the "é"
// starts.
std::size_t previousBoundary(const std::string& text, std::size_t at) {
    if (at == 0) return 0;
    --at;
    while (at > 0 && continuation(text[at])) --at;
    return at;
}

std::size_t nextBoundary(const std::string& text, std::size_t at) {
    if (at >= text.size()) return text.size();
    ++at;
    while (at < text.size() && continuation(text[at])) ++at;
    return at;
}

}  // namespace

std::optional<std::string> TextEditing::edit(std::string after) {
    // Unchanged text adds no undo step and leaves the redo stack alone, but the insertion point
    // still goes to the end.
    if (after == text_) {
        collapseToEnd();
        return std::nullopt;
    }
    undo_.push_back({text_, after});
    // The redo entries hold whole texts that followed from the old state, so a new edit drops
    // them.
    redo_.clear();
    text_ = std::move(after);
    collapseToEnd();
    return text_;
}

std::optional<std::string> TextEditing::replaceSelection(std::string_view with) {
    const std::size_t start = selectionStart(), end = selectionEnd();
    std::string after = text_.substr(0, start);
    after.append(with);
    after.append(text_, end);
    // Worked out first and applied after edit, which moves the insertion point to the end.
    // Replacing "bc" in "abcd" with "X" gives "aXd" and offset 2.
    const std::size_t caret = start + with.size();
    auto changed = edit(std::move(after));
    anchor_ = caret_ = std::min(caret, text_.size());
    return changed;
}

void TextEditing::typed(std::string text) { edit(std::move(text)); }

void TextEditing::sync(std::string text) {
    // Equal text keeps the insertion point and selection, so a rebuild that shows the same text
    // doesn't disturb them.
    if (text == text_) return;
    text_ = std::move(text);
    collapseToEnd();
}

std::optional<std::string> TextEditing::insert(std::string_view characters) {
    if (characters.empty()) return std::nullopt;
    return replaceSelection(characters);
}

std::optional<std::string> TextEditing::deleteBackward() {
    if (!hasSelection()) {
        if (caret_ == 0) return std::nullopt;
        // Selects the character before the insertion point, so that replaceSelection removes it.
        anchor_ = previousBoundary(text_, caret_);
    }
    return replaceSelection("");
}

void TextEditing::move(Move where, bool extend) {
    std::size_t to = caret_;
    switch (where) {
    case Move::left: to = !extend && hasSelection() ? selectionStart() : previousBoundary(text_, caret_); break;
    case Move::right: to = !extend && hasSelection() ? selectionEnd() : nextBoundary(text_, caret_); break;
    case Move::start: to = 0; break;
    case Move::end: to = text_.size(); break;
    }
    caret_ = to;
    // Leaving the anchor where it was is what extends the selection.
    if (!extend) anchor_ = to;
}

TextEditing::Outcome TextEditing::perform(std::string_view action, Pasteboard* pasteboard) {
    if (action == "selectAll:") {
        anchor_ = 0;
        caret_ = text_.size();
        return {true, std::nullopt};
    }
    if (action == "copy:") {
        if (hasSelection() && pasteboard) pasteboard->write(selectedText());
        return {true, std::nullopt};
    }
    if (action == "cut:") {
        // Nothing leaves the field unless it reached the pasteboard.
        if (!hasSelection() || !pasteboard || !pasteboard->write(selectedText())) return {true, std::nullopt};
        return {true, replaceSelection("")};
    }
    if (action == "delete:") {
        if (!hasSelection()) return {true, std::nullopt};
        return {true, replaceSelection("")};
    }
    if (action == "paste:") {
        std::optional<std::string> pasted = pasteboard ? pasteboard->read() : std::nullopt;
        if (!pasted || pasted->empty()) return {true, std::nullopt};
        return {true, replaceSelection(*pasted)};
    }
    if (action == "undo:" || action == "redo:") {
        auto& from = action == "undo:" ? undo_ : redo_;
        auto& to = action == "undo:" ? redo_ : undo_;
        if (from.empty()) return {true, std::nullopt};
        Edit last = std::move(from.back());
        from.pop_back();
        // Copied out before the entry moves to the other stack, where it serves the opposite
        // action.
        text_ = action == "undo:" ? last.before : last.after;
        to.push_back(std::move(last));
        collapseToEnd();
        return {true, text_};
    }
    return {false, std::nullopt};
}

}  // namespace kelvory::ui
