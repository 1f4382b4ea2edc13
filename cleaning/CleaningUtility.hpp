#pragma once

#include <map>
#include <memory>
#include <optional>

#include "app/KelvoryUtility.hpp"
#include "app/UtilityEnvironment.hpp"
#include "cleaning/CleaningSession.hpp"
#include "cleaning/CleaningSettingsView.hpp"
#include "cleaning/CleaningStatusItem.hpp"

namespace kelvory {

// The Cleaning utility: owns the session and the status item, answers the registry's start and
// stop, supplies the page and serves `--ctl cleaning`. Main thread only.
class CleaningUtility final : public ControllableUtility,
                              public StyledUtility,
                              public DescribedUtility,
                              public ObservedUtility,
                              public std::enable_shared_from_this<CleaningUtility> {
public:
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    // Over the application's own centres and event services.
    static std::shared_ptr<CleaningUtility> make(const UtilityEnvironment& environment);
    // Over the given ones (tests).
    static std::shared_ptr<CleaningUtility> make(const UtilityEnvironment& environment, CleaningSession::Environment session);

    std::string id() const override { return "cleaning"; }
    std::string title() const override { return "Cleaning"; }
    std::string symbol() const override { return "bubbles.and.sparkles"; }
    bool enabledByDefault() const override { return true; }
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    std::string summary() const override { return "Block the keyboard and trackpad while you wipe your Mac."; }
    ui::Color tint() const override { return utilityPalette()[1]; }
    std::string offNote() const override { return "Cleaning mode can't start and its icon is gone from the menu bar."; }
    std::vector<ControlCommandSpec> controlCommands() const override;
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;
    Subscription observePageChanges(std::function<void()> handler) override;

    ControlValue statusReply(std::optional<std::string> note) const;

    bool isRunning() const { return isRunning_; }
    const std::shared_ptr<CleaningSession>& session() const { return session_; }
    const std::shared_ptr<CleaningStatusItem>& statusItem() const { return statusItem_; }

private:
    explicit CleaningUtility(const UtilityEnvironment& environment, CleaningSession::Environment session);
    void wire();
    void changed();
    void openAccessibilitySettings();

    UtilityEnvironment environment_;
    std::shared_ptr<CleaningSession> session_;
    std::shared_ptr<CleaningStatusItem> statusItem_;
    bool isRunning_ = false;
    // The page's Accessibility state: read when the page is built, again when Kelvory becomes active.
    std::optional<bool> pageTrust_;
    Subscription sessionChanges_;
    Subscription activation_;
    std::map<int, std::function<void()>> pageObservers_;
    int nextObserver_ = 0;
};

}  // namespace kelvory
