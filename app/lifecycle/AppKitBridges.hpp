#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/KelvoryAppPresence.hpp"
#include "app/LaunchAtLogin.hpp"
#include "app/SingleInstance.hpp"
#include "app/settings/SettingsWindowController.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowInputRouter.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/servicemanagement/AppService.hpp"

namespace kelvory {

// The shell's views of the application object, the workspace, the Settings window and the
// login item, each over the platform's stand-in.

// What the Dock presence reads of one window; the control service's window report shows the
// same traits and whether they count.
WindowTraits windowTraits(const WindowInfo& window);

// What the screen shows of one of this application's windows, drawn from the picture the
// window handed the window server, at the backing scale its pictures are drawn at: a titled
// window with its title bar over the window background in the system's appearance, any other
// (a status-bar window) as its picture alone, centred, on a transparent ground.
std::expected<std::vector<std::uint8_t>, std::string> capturedWindowPNG(const Application& application,
                                                                        const WindowInfo& window);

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

// The Settings window in the window server. The object lives from the first show on; when
// the user closes the window the window server lets it go, and the next show opens it again
// with its last title and content. Showing lets the Dock presence look again.
class AppKitSettingsWindow final : public SettingsWindow {
public:
    // What the frame autosave keeps: where the window stands, under the window's autosave name.
    struct FrameMemory {
        UserDefaults* defaults = nullptr;  // none: nothing is remembered
        std::string autosaveName;
        ui::Size minimumSize;
        ui::Rect screen;                   // the main screen's visible frame
        std::atomic<int> number{0};        // the window's current number
        std::atomic<bool> onScreen{false};  // shown and neither closed, miniaturized nor occluded
        DispatchQueuePtr mainQueue;        // where resizes are reported; none: they aren't
        std::mutex mutex;                  // guards the two below
        ui::Size contentSize;              // follows the user's resizes
        std::function<void()> onResize;
        std::function<void(WindowPresence)> onPresence;
    };

    AppKitSettingsWindow(std::shared_ptr<Application> application, WindowRequest request, int number,
                         ui::Size contentSize, std::shared_ptr<FrameMemory> memory = nullptr);
    // Opens (hidden) where it stood last, else centred on the main screen, resizable down to
    // the window's minimum size, with zoom off; later moves and resizes are saved with `defaults`.
    static std::unique_ptr<SettingsWindow> make(const std::shared_ptr<Application>& application,
                                                const SettingsWindowSpec& spec, UserDefaults* defaults = nullptr,
                                                DispatchQueuePtr mainQueue = nullptr);
    ~AppKitSettingsWindow() override;
    void setTitle(const std::string& title) override;
    void makeKeyAndOrderFront() override;
    bool isVisible() const override;
    bool isKeyWindow() const override;
    ui::Size contentSize() const override;
    void setResizeHandler(std::function<void()> handler) override;
    // Follows the window server's close, miniaturize and occlusion events for this window.
    void setPresenceHandler(std::function<void(WindowPresence)> handler) override;
    // Hands the pointer, wheel and keys the window server routes to this window, while it is on
    // screen, to the host; what an event changed is drawn through contentDidChange().
    void setContentHost(ui::ViewHost& host) override;
    // Draws the tree into the window's surface at its screen's backing scale; the window server
    // gets only the rectangles that changed, and nothing when no pixel did. Then tells
    // Accessibility the window's controls when they changed.
    void contentDidChange(const ui::View& root) override;
    const WindowSurface& surface() const { return surface_; }
    // The window server's number; a new one after the window was closed and shown again.
    int number() const { return number_; }

private:
    double backingScale() const;

    std::shared_ptr<Application> application_;
    WindowRequest request_;  // title kept current, for opening it again
    int number_;
    ui::Size contentSize_;
    WindowSurface surface_;
    double scale_ = 2;  // the backing scale of the screen the window opened on
    std::shared_ptr<FrameMemory> memory_;
    simmac::Subscription frameObservation_;
    std::vector<simmac::Subscription> presenceObservations_;
    std::unique_ptr<WindowInputRouter> input_;
};

// The application's login item over the system's main-application service.
class SystemLoginItem final : public LoginItemService {
public:
    explicit SystemLoginItem(AppService service) : service_(std::move(service)) {}
    LoginItemStatus status() const override { return loginItemStatus(service_.status()); }
    std::expected<void, LoginItemError> registerItem() override;
    std::expected<void, LoginItemError> unregisterItem() override;

private:
    mutable AppService service_;
};

}  // namespace kelvory
