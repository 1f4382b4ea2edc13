#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keepawake/KeepAwakeShortcut.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class NSEventMonitors;

// The control that records Keep Awake's shortcut: the next key press with ⌘ or ⌃ (or a
// function key) becomes the shortcut. It only edits the bound value and tells its owner when
// recording starts and ends. Main queue only.
class KeepAwakeShortcutRecorder : public std::enable_shared_from_this<KeepAwakeShortcutRecorder> {
public:
    static constexpr const char* recordingHint = "Press keys with ⌘ or ⌃. Esc cancels, Delete removes.";
    // NSEvent's device-independent modifier flags.
    static constexpr std::uint64_t controlFlag = 0x40000, optionFlag = 0x80000, shiftFlag = 0x20000, commandFlag = 0x100000;

    struct Binding {
        std::function<std::optional<KeepAwake::Shortcut>()> get;
        std::function<void(std::optional<KeepAwake::Shortcut>)> set;
    };

    KeepAwakeShortcutRecorder(Binding shortcut, std::function<void(bool)> onRecordingChange,
                              std::shared_ptr<NSEventMonitors> monitors);
    ~KeepAwakeShortcutRecorder();

    // Runs when what the recorder shows changes.
    std::function<void()> onViewChange;

    void toggle();
    void start();
    void stop();
    void handle(std::uint16_t keyCode, std::uint64_t modifierFlags, const std::string& characters);
    void remove();

    bool recording() const { return recording_; }
    const std::optional<std::string>& hint() const { return hint_; }
    ui::View body();

private:
    void viewChanged();

    Binding shortcut_;
    std::function<void(bool)> onRecordingChange_;
    std::shared_ptr<NSEventMonitors> monitors_;
    bool recording_ = false;
    std::optional<int> monitor_;
    std::optional<std::string> hint_;
};

}  // namespace kelvory
