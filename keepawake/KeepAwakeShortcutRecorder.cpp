/*
 * Turns the next suitable key press into the bound shortcut. start() adds a local event monitor
 * that passes each key press to handle(), which clears the value, cancels, refuses with a hint and
 * keeps listening, or stores the new shortcut. Storing, clearing and cancelling end in stop().
 * body() draws from recording_, hint_ and the bound value, so viewChanged() follows a change to
 * the first two.
 */
#include "keepawake/KeepAwakeShortcutRecorder.hpp"

#include "platform/cg/NSEvent.hpp"

namespace kelvory {

using KeepAwake::Shortcut;

KeepAwakeShortcutRecorder::KeepAwakeShortcutRecorder(Binding shortcut, std::function<void(bool)> onRecordingChange,
                                                     std::shared_ptr<NSEventMonitors> monitors)
    : shortcut_(std::move(shortcut)), onRecordingChange_(std::move(onRecordingChange)), monitors_(std::move(monitors)) {}

// The monitor's handler swallows keys even once the recorder is gone, so leaving it registered
// would block typing.
KeepAwakeShortcutRecorder::~KeepAwakeShortcutRecorder() {
    if (monitor_ && monitors_) monitors_->removeMonitor(*monitor_);
}

void KeepAwakeShortcutRecorder::viewChanged() {
    if (onViewChange) onViewChange();
}

void KeepAwakeShortcutRecorder::toggle() {
    if (recording_)
        stop();
    else
        start();
}

void KeepAwakeShortcutRecorder::start() {
    recording_ = true;
    hint_ = recordingHint;
    if (onRecordingChange_) onRecordingChange_(true);
    if (monitors_) {
        // Held weakly: a strong pointer in the handler would keep the recorder alive while it
        // listens, and its destructor would not run.
        std::weak_ptr<KeepAwakeShortcutRecorder> weak = weak_from_this();
        // Every key press while recording is swallowed: it reaches no other control.
        monitor_ = monitors_->addLocalMonitorForEventsMatchingMask(
            CGEventMaskBit(simmac::cgtype::keyDown), [weak](const NSEvent& event) -> std::optional<NSEvent> {
                if (auto self = weak.lock())
                    self->handle(event.keyCode(), event.modifierFlags(), event.charactersIgnoringModifiers());
                return std::nullopt;
            });
    }
    viewChanged();
}

void KeepAwakeShortcutRecorder::stop() {
    if (monitor_ && monitors_) monitors_->removeMonitor(*monitor_);
    monitor_.reset();
    if (recording_) {
        // Cleared before the callback, so a callback that calls stop() again is not told twice.
        recording_ = false;
        if (onRecordingChange_) onRecordingChange_(false);
    }
    hint_.reset();
    viewChanged();
}

void KeepAwakeShortcutRecorder::handle(std::uint16_t keyCode, std::uint64_t flags, const std::string& characters) {
    if (!recording_) return;
    // Flags outside the four are dropped: 0x140000 holds 0x40000 and 0x100000, giving control |
    // command, 1 | 8 = 9.
    Shortcut::Modifiers modifiers;
    if (flags & controlFlag) modifiers.rawValue |= Shortcut::Modifiers::control;
    if (flags & optionFlag) modifiers.rawValue |= Shortcut::Modifiers::option;
    if (flags & shiftFlag) modifiers.rawValue |= Shortcut::Modifiers::shift;
    if (flags & commandFlag) modifiers.rawValue |= Shortcut::Modifiers::command;
    // Only without modifiers do these codes clear (51, 117) or cancel (53); with ⌘ held they are
    // recorded like other keys.
    if (modifiers.rawValue == 0) {
        if (keyCode == 51 || keyCode == 117) {
            if (shortcut_.set) shortcut_.set(std::nullopt);
            stop();
            return;
        }
        if (keyCode == 53) {
            stop();
            return;
        }
    }
    const Shortcut candidate{keyCode, modifiers, characters};
    // ⇧K has raw value 4, with neither bit 8 nor bit 1, so it is refused and recording goes on; a
    // function key passes even with 0.
    if (!modifiers.contains(Shortcut::Modifiers::command) && !modifiers.contains(Shortcut::Modifiers::control) &&
        !Shortcut::isFunctionKey(keyCode)) {
        hint_ = candidate.displayText() + " can't be used. Add ⌘ or ⌃.";
        viewChanged();
        return;
    }
    // Stored before stop(), so the owner hears that recording ended with the new value already
    // set.
    if (shortcut_.set) shortcut_.set(candidate);
    stop();
}

void KeepAwakeShortcutRecorder::remove() {
    if (shortcut_.set) shortcut_.set(std::nullopt);
}

ui::View KeepAwakeShortcutRecorder::body() {
    // An unset getter counts as no shortcut.
    const auto current = shortcut_.get ? shortcut_.get() : std::nullopt;
    std::weak_ptr<KeepAwakeShortcutRecorder> self = weak_from_this();
    const std::string title = recording_ ? "Type a Shortcut…" : current ? current->displayText() : "Record Shortcut";
    std::vector<ui::View> row{ui::Button(title, [self] {
                                  if (auto recorder = self.lock()) recorder->toggle();
                              }).id("keepawake.shortcut")};
    if (current && !recording_)
        row.push_back(ui::SymbolButton("xmark.circle.fill", "Remove the shortcut", [self] {
                          if (auto recorder = self.lock()) recorder->remove();
                      }).help("Remove the shortcut").secondary());
    std::vector<ui::View> stack{ui::HStack(6, std::move(row))};
    if (hint_) stack.push_back(ui::Text(*hint_).secondary().id("keepawake.shortcut.hint"));
    return ui::VStack(ui::HAlignment::trailing, 4, std::move(stack));
}

}  // namespace kelvory
