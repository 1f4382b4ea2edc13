#pragma once

#include <memory>

#include "app/KelvoryAppPresence.hpp"
#include "app/LaunchAtLogin.hpp"
#include "app/SingleInstance.hpp"
#include "app/settings/SettingsWindowController.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/servicemanagement/AppService.hpp"

namespace kelvory {

// The shell's views of the application object, the workspace, the Settings window and the
// login item, each over the platform's stand-in.

class AppKitPresenceApplication final : public PresenceApplication {
public:
    explicit AppKitPresenceApplication(std::shared_ptr<Application> application) : application_(std::move(application)) {}
    bool setActivationPolicyRegular() override;
    void setActivationPolicyAccessory() override;
    bool isActivationPolicyRegular() const override;
    bool isActive() const override { return application_->isActive(); }
    bool isHidden() const override { return application_->isHidden(); }
    void activate() override { application_->activate(); }
    void deactivate() override { application_->deactivate(); }
    std::vector<WindowTraits> windows() const override;
    std::int32_t ownPid() const override { return application_->pid(); }
    std::optional<std::int32_t> menuBarOwnerPid() const override { return application_->menuBarOwnerPid(); }
    std::optional<std::string> menuBarOwnerName() const override;
    Subscription observeNotifications(std::function<void()> handler) override;

private:
    std::shared_ptr<Application> application_;
};

class AppKitRunningApplications final : public RunningApplications {
public:
    explicit AppKitRunningApplications(std::shared_ptr<Application> application) : application_(std::move(application)) {}
    std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) override;

private:
    std::shared_ptr<Application> application_;
};

// The Settings window in the window server. It exists from the first show and is hidden,
// never released, when closed. Showing and hiding let the Dock presence look again.
class AppKitSettingsWindow final : public SettingsWindow {
public:
    AppKitSettingsWindow(std::shared_ptr<Application> application, int number, ui::Size contentSize)
        : application_(std::move(application)), number_(number), contentSize_(contentSize) {}
    static std::unique_ptr<SettingsWindow> make(const std::shared_ptr<Application>& application,
                                                const SettingsWindowSpec& spec);
    void setTitle(const std::string& title) override;
    void makeKeyAndOrderFront() override;
    bool isVisible() const override;
    bool isKeyWindow() const override;
    ui::Size contentSize() const override { return contentSize_; }
    // Draws the tree at backing scale 2 and hands the image to the window server, so its
    // screenshots show the real page. Called only when the tree changed.
    void contentDidChange(const ui::View& root) override;
    int number() const { return number_; }

private:
    std::shared_ptr<Application> application_;
    int number_;
    ui::Size contentSize_;
};

class AppServiceLoginItems final : public LoginItemService {
public:
    explicit AppServiceLoginItems(AppService service) : service_(std::move(service)) {}
    LoginItemStatus status() const override { return loginItemStatus(service_.status()); }
    std::expected<void, LoginItemError> registerItem() override;
    std::expected<void, LoginItemError> unregisterItem() override;

private:
    mutable AppService service_;
};

}  // namespace kelvory
