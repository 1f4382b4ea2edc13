#include "platform/ui/TextEditing.hpp"

namespace kelvory::ui {

std::optional<std::string> TextEditing::edit(std::string after) {
    selected_ = false;
    if (after == text_) return std::nullopt;
    undo_.push_back({text_, after});
    redo_.clear();
    text_ = after;
    return after;
}

void TextEditing::typed(std::string text) { edit(std::move(text)); }

void TextEditing::sync(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    selected_ = false;
}

TextEditing::Outcome TextEditing::perform(std::string_view action, Pasteboard* pasteboard) {
    if (action == "selectAll:") {
        selected_ = !text_.empty();
        return {true, std::nullopt};
    }
    if (action == "copy:") {
        if (selected_ && pasteboard) pasteboard->write(text_);
        return {true, std::nullopt};
    }
    if (action == "cut:") {
        // Nothing leaves the field unless it reached the pasteboard.
        if (!selected_ || !pasteboard || !pasteboard->write(text_)) return {true, std::nullopt};
        return {true, edit("")};
    }
    if (action == "delete:") {
        if (!selected_) return {true, std::nullopt};
        return {true, edit("")};
    }
    if (action == "paste:") {
        std::optional<std::string> pasted = pasteboard ? pasteboard->read() : std::nullopt;
        if (!pasted || pasted->empty()) return {true, std::nullopt};
        return {true, edit(selected_ ? *pasted : text_ + *pasted)};
    }
    if (action == "undo:" || action == "redo:") {
        auto& from = action == "undo:" ? undo_ : redo_;
        auto& to = action == "undo:" ? redo_ : undo_;
        if (from.empty()) return {true, std::nullopt};
        Edit last = std::move(from.back());
        from.pop_back();
        text_ = action == "undo:" ? last.before : last.after;
        to.push_back(std::move(last));
        selected_ = false;
        return {true, text_};
    }
    return {false, std::nullopt};
}

}  // namespace kelvory::ui
