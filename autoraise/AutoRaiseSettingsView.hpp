#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/settings/StylePalette.hpp"
#include "autoraise/AutoRaiseAppListEditor.hpp"
#include "autoraise/AutoRaiseEngine.hpp"
#include "autoraise/AutoRaiseSettings.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// AutoRaise's page in Settings: the permission, the settings, the two application lists and
// the last decision, with the engine's state as a banner above. Keeps no state of its own.
class AutoRaiseSettingsView {
public:
    // `askForAccessibility` prompts and opens System Settings at the Accessibility list.
    AutoRaiseSettingsView(AutoRaiseSettings& settings, std::shared_ptr<AutoRaiseEngine> engine, std::function<void()> askForAccessibility);

    ui::View body();

    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    // The parts the page is made of, for tests.
    std::optional<std::string> modeNote() const;
    std::optional<std::string> waitingNote() const;
    struct Banner {
        KelvoryStatusKind kind;
        std::optional<std::string> title;
        std::string message;
        std::optional<std::string> actionTitle;
        bool operator==(const Banner&) const = default;
    };
    std::optional<Banner> banner() const;
    // "0.10 s" (two fraction digits in the locale's form).
    // "0.10 s"; "0,10 s" in a locale with a decimal comma (empty: the current one).
    static std::string delayText(double seconds, std::string_view locale = {});

private:
    AutoRaiseSettings& settings_;
    std::shared_ptr<AutoRaiseEngine> engine_;
    std::function<void()> askForAccessibility_;
    AutoRaiseAppInfo info_;
};

}  // namespace kelvory
