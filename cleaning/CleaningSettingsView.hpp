#pragma once

#include <functional>
#include <memory>

#include "cleaning/CleaningSession.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The Cleaning page of Settings: the Accessibility callout, the start button and how to
// unlock, and the session's problem while it has one. Built anew on every change.
struct CleaningSettingsView {
    bool isRunning = false;  // the utility's
    std::shared_ptr<CleaningSession> session;
    bool accessibilityTrusted = false;
    // Asks for Accessibility (the system's prompt) and opens its pane of System Settings.
    std::function<void()> openAccessibilitySettings;

    bool startEnabled() const;
    std::string startHelp() const;
    ui::View body() const;
};

}  // namespace kelvory
