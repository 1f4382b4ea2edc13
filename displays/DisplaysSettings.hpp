#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class UserDefaults;

// Which displays the brightness keys change.
enum class DisplayBrightnessKeyTarget { pointer, frontmostWindow, allExternal };
std::string toString(DisplayBrightnessKeyTarget target);
// Exactly one of the three texts; anything else is none.
std::optional<DisplayBrightnessKeyTarget> displayBrightnessKeyTargetFrom(const std::string& text);

// The utility-wide switches of Displays. Read once at creation; each write is persisted at
// once, whether or not it changed, and then `onChange` runs so the model can react.
// Main thread only.
class DisplaysSettings {
public:
    static constexpr const char* keysEnabledKey = "displays.keysEnabled";
    static constexpr const char* keyTargetKey = "displays.keyTarget";
    static constexpr const char* showIndicatorKey = "displays.showIndicator";
    static constexpr const char* showInMenuBarKey = "displays.showInMenuBar";
    static constexpr const char* restoreOnConnectKey = "displays.restoreOnConnect";

    explicit DisplaysSettings(UserDefaults& defaults);

    std::function<void()> onChange;

    // Observe here; write through the setters, which persist.
    Observable<bool>& keysEnabled() { return keysEnabled_; }
    const Observable<bool>& keysEnabled() const { return keysEnabled_; }
    Observable<DisplayBrightnessKeyTarget>& keyTarget() { return keyTarget_; }
    const Observable<DisplayBrightnessKeyTarget>& keyTarget() const { return keyTarget_; }
    Observable<bool>& showIndicator() { return showIndicator_; }
    const Observable<bool>& showIndicator() const { return showIndicator_; }
    Observable<bool>& showInMenuBar() { return showInMenuBar_; }
    const Observable<bool>& showInMenuBar() const { return showInMenuBar_; }
    Observable<bool>& restoreOnConnect() { return restoreOnConnect_; }
    const Observable<bool>& restoreOnConnect() const { return restoreOnConnect_; }

    void setKeysEnabled(bool value);
    void setKeyTarget(DisplayBrightnessKeyTarget value);
    void setShowIndicator(bool value);
    void setShowInMenuBar(bool value);
    void setRestoreOnConnect(bool value);

private:
    void writeBool(Observable<bool>& setting, const char* key, bool value);
    void changed();

    UserDefaults& defaults_;
    Observable<bool> keysEnabled_;
    Observable<DisplayBrightnessKeyTarget> keyTarget_;
    Observable<bool> showIndicator_;
    Observable<bool> showInMenuBar_;
    Observable<bool> restoreOnConnect_;
};

}  // namespace kelvory
