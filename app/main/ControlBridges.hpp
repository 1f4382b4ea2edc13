#pragma once

#include <memory>

#include "app/ControlServiceLink.hpp"
#include "control/service/ControlHost.hpp"
#include "platform/appkit/Application.hpp"

namespace kelvory {

class ControlService;

// The running application as the core control commands see it: the simulated Mac's view of
// this process and the lifecycle's Settings window.
class LifecycleControlApplication final : public ControlApplication {
public:
    // `readQueue`: where `status` reads the simulated Mac ahead of running (none: on the main queue).
    explicit LifecycleControlApplication(std::shared_ptr<Application> app, DispatchQueuePtr readQueue = nullptr)
        : app_(std::move(app)), readQueue_(std::move(readQueue)) {}

    bool isRegularDockMode() const override;
    std::optional<std::string> menuBarOwnerName() const override;
    bool isActive() const override;
    ControlPermissions permissions() const override;
    std::vector<ControlWindow> windows() const override;
    std::string settingsSelection() const override;
    ControlApplicationState state() const override;
    std::shared_ptr<ControlStateRead> beginStateRead(
        std::function<void(std::shared_ptr<ControlStateRead>)> whenRead) override;
    ControlApplicationState finishStateRead(const std::shared_ptr<ControlStateRead>& begun) const override;
    void showSettings(std::optional<std::string> page) override;
    void closeSettings() override;
    std::optional<ControlPNG> renderSettings(std::optional<ui::Appearance> appearance) override;
    std::optional<ControlPNG> renderWindow(std::int64_t number) override;
    void quit() override;

private:
    // What `status` shows that only the simulated Mac knows.
    struct MachineFacts {
        ControlPermissions permissions;
        std::optional<std::string> menuBarOwnerName;
        bool ownerListed = true;  // false: the owner has to be asked for on its own
        bool active = false;
        std::vector<WindowInfo> windows;
    };
    class FactsRead;

    static MachineFacts readMachineFacts(Application& app);
    ControlApplicationState stateFrom(MachineFacts facts) const;

    std::shared_ptr<Application> app_;
    DispatchQueuePtr readQueue_;
};

// The control service is made when the lifecycle starts it, because it needs the lifecycle's
// registry, which exists only by then.
class DeferredControlService final : public ControlServiceLink {
public:
    explicit DeferredControlService(std::shared_ptr<Application> app) : app_(std::move(app)) {}
    void start() override;
    void stop() override;
    GeneralPageControl* pageControl() override;
    bool requestUnderWay() const override;

private:
    std::shared_ptr<Application> app_;
    std::shared_ptr<ControlService> service_;
    bool stopped_ = false;
};

}  // namespace kelvory
