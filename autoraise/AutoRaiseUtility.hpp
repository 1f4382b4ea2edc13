/*
 * Declares the object that owns AutoRaise's settings, engine and page and offers them through five
 * utility interfaces. Instances come from make, and the page, the commands and the start and stop
 * calls then work on the same settings and engine.
 */
#pragma once

#include <memory>
#include <string>

#include "app/KelvoryUtility.hpp"
#include "autoraise/AutoRaiseEngine.hpp"
#include "autoraise/AutoRaiseSettings.hpp"

namespace kelvory {

// Naming the class is enough for the shared_ptr below; the .cpp includes the full type, which it
// needs to build the page.
class AutoRaiseSettingsView;

// Why AutoRaise could not start.
struct AutoRaiseStartError {
    // tryStart returns this text after it has stopped the engine again.
    static constexpr const char* pointerTrackingRefused =
        "macOS refused to let Kelvory follow the pointer, although Accessibility is on. Remove Kelvory from Accessibility in "
        "System Settings, add it back, then try again.";
};

// What the registry knows of AutoRaise: the settings and the engine, started and stopped with
// the utility, its texts, its page and its `autoraise` commands. Main thread only.
class AutoRaiseUtility final : public FailableUtility,
                               public StyledUtility,
                               public DescribedUtility,
                               public ControllableUtility,
                               public ObservedUtility,
                               public std::enable_shared_from_this<AutoRaiseUtility> {
public:
    // `environment` without its focuser: the utility makes it from the process's loader.
    static std::shared_ptr<AutoRaiseUtility> make(UserDefaults& defaults, AutoRaiseEngineEnvironment environment,
                                                  std::function<void()> askForAccessibility = {});

    std::string id() const override { return "autoraise"; }
    std::string title() const override { return "AutoRaise"; }
    std::string symbol() const override { return "macwindow.on.rectangle"; }
    bool enabledByDefault() const override { return false; }
    ui::View settingsView() override;
    std::expected<void, UtilityError> tryStart() override;
    std::expected<void, UtilityError> tryStop() override;
    std::string offNote() const override {
        return "Turn it on to focus a window by resting the pointer on it. If the AutoRaise app is running, Kelvory waits "
               "until you quit it.";
    }
    std::string summary() const override { return "Give the window under the pointer the keyboard focus."; }
    std::vector<ControlCommandSpec> controlCommands() const override;
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;
    Subscription observePageChanges(std::function<void()> handler) override;

    // The replies of the commands.
    ControlValue modeReport() const;
    ControlValue statusReport(int last) const;
    std::expected<ControlValue, ControlError> ignoreApp(const std::string& action, const std::string& bundleID);

    // Both references stay valid just as long as the utility does.
    AutoRaiseSettings& settings() { return *settings_; }
    AutoRaiseEngine& engine() { return *engine_; }

    // Public because std::make_shared has to reach it. Call make instead: an object built directly
    // has no shared owner, and handleControl depends on one.
    AutoRaiseUtility(UserDefaults& defaults, AutoRaiseEngineEnvironment environment, std::function<void()> askForAccessibility);

private:
    // Declared first so that it is destroyed last: the page keeps a reference to the settings, and
    // the engine is built on them too.
    std::unique_ptr<AutoRaiseSettings> settings_;
    std::shared_ptr<AutoRaiseEngine> engine_;
    std::shared_ptr<AutoRaiseSettingsView> page_;
};

}  // namespace kelvory
