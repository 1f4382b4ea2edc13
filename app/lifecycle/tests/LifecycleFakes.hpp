#pragma once

// Quiet stand-ins for what the lifecycle talks to, shared by its tests.

#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle/AppLifecycle.hpp"

namespace kelvory::testing {

using Calls = std::vector<std::string>;

// A utility that records its starts and stops in a shared list.
class RecordingUtility : public KelvoryUtility {
public:
    RecordingUtility(std::string id, bool onByDefault, Calls& calls)
        : id_(std::move(id)), default_(onByDefault), calls_(calls) {}
    std::string id() const override { return id_; }
    std::string title() const override { return id_; }
    std::string symbol() const override { return "circle"; }
    bool enabledByDefault() const override { return default_; }
    void start() override { calls_.push_back("start " + id_); }
    void stop() override { calls_.push_back("stop " + id_); }
    ui::View settingsView() override { return ui::Empty(); }

private:
    std::string id_;
    bool default_;
    Calls& calls_;
};

// An application with no windows that is always the menu-bar owner.
struct QuietApplication : PresenceApplication {
    bool regular = false;
    bool setActivationPolicyRegular() override { return regular = true; }
    void setActivationPolicyAccessory() override { regular = false; }
    bool isActivationPolicyRegular() const override { return regular; }
    bool isActive() const override { return false; }
    bool isHidden() const override { return false; }
    void activate() override {}
    void deactivate() override {}
    std::vector<WindowTraits> windows() const override { return {}; }
    std::int32_t ownPid() const override { return 500; }
    std::optional<std::int32_t> menuBarOwnerPid() const override { return 500; }
    std::optional<std::string> menuBarOwnerName() const override { return std::string("Kelvory"); }
};

// A Settings window that counts how often it was brought forward.
struct CountingWindow : SettingsWindow {
    int& shown;
    explicit CountingWindow(int& counter) : shown(counter) {}
    void setTitle(const std::string&) override {}
    void makeKeyAndOrderFront() override { ++shown; }
    bool isVisible() const override { return shown > 0; }
    bool isKeyWindow() const override { return shown > 0; }
    ui::Size contentSize() const override { return {780, 560}; }
    void contentDidChange(const ui::View&) override {}
};

}  // namespace kelvory::testing
