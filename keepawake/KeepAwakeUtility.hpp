/*
 * Ties the keep-awake controller, its menu bar item and its settings page into one object that
 * answers the app's utility interfaces. Instances come from make, since the constructor is
 * private, and live in shared_ptr so the object can hand out owners of itself. The command list
 * comes straight from KeepAwakeControl, while a command's result or error arrives later through a
 * Task.
 */
#pragma once

#include <map>
#include <memory>

#include "app/UtilityEnvironment.hpp"
#include "keepawake/KeepAwakeControl.hpp"
#include "keepawake/KeepAwakeController.hpp"
#include "keepawake/KeepAwakeSettingsView.hpp"
#include "keepawake/KeepAwakeStatusItem.hpp"

namespace kelvory {

// Forward declarations are enough, because the class holds these two through shared_ptr, which
// accepts an incomplete type.
class NSEventMonitors;
class Workspace;

// Keep Awake as the registry sees it: the controller, the cup, the page, the `keepawake`
// commands and its items in the house buttons' menu. Main queue only.
class KeepAwakeUtility final : public ControllableUtility,
                               public DescribedUtility,
                               public StyledUtility,
                               public ObservedUtility,
                               public std::enable_shared_from_this<KeepAwakeUtility> {
public:
    static std::shared_ptr<KeepAwakeUtility> make(const UtilityEnvironment& environment);

    // The controller tests expect a refusal that tells the user to type `Kelvory --ctl utility
    // keepawake on`, so this word and that sentence must stay the same.
    std::string id() const override { return "keepawake"; }
    std::string title() const override { return "Keep Awake"; }
    std::string symbol() const override { return "cup.and.saucer"; }
    bool enabledByDefault() const override { return true; }
    std::string summary() const override { return "Keep your Mac awake for a while, or while apps run."; }
    ui::Color tint() const override;
    std::string offNote() const override {
        return "Your Mac sleeps on its usual schedule and the cup is gone from the menu bar. Settings you change now "
               "apply when you turn it on.";
    }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    Subscription observePageChanges(std::function<void()> handler) override;

    std::vector<ControlCommandSpec> controlCommands() const override { return KeepAwakeControl::commands(); }
    // Takes both arguments by value, so the returned task need not rely on the caller's objects
    // staying alive.
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;

    KeepAwakeController& controller() { return *controller_; }
    KeepAwakeStatusItem& statusItem() { return *statusItem_; }
    std::vector<KeepAwake::App> runningApps() const;

private:
    explicit KeepAwakeUtility(const UtilityEnvironment& environment);
    void wire();
    void pageChanged();
    KeepAwakeControl::Context controlContext();

    UtilityEnvironment environment_;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<NSEventMonitors> monitors_;
    std::function<std::int64_t()> daemonStatus_;
    std::shared_ptr<KeepAwakeController> controller_;
    std::shared_ptr<KeepAwakeStatusItem> statusItem_;
    std::shared_ptr<KeepAwakeSettingsView> page_;
    // Declared after the controller, status item and page, so it is destroyed before them: members
    // go in reverse order.
    Subscription controllerObservation_;
    // Keyed by number because std::function values can't be compared, so a handler could not be
    // looked up by itself.
    std::map<int, std::function<void()>> pageObservers_;
    int nextObserver_ = 0;
};

}  // namespace kelvory
