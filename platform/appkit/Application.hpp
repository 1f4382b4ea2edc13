#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/RunningApplicationInfo.hpp"
#include "platform/appkit/Workspace.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// Screen points, origin at the bottom left of the main screen, y up.
struct WindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// One of this application's windows in the window server.
struct WindowInfo {
    int number = 0;
    std::string title;
    std::string className;
    std::vector<std::string> style;
    bool isVisible = false;
    bool isMiniaturized = false;
    bool isKey = false;
    bool isMain = false;
    bool isSheet = false;
    bool zoomable = true;
    std::optional<int> parent;
    WindowFrame frame;
    std::optional<int> statusItem;  // the status item a status-bar window holds
    std::int32_t level = 0;
    double alpha = 1;
    std::uint32_t collectionBehavior = 0;
    bool ignoresMouseEvents = false;
    bool hidesOnDeactivate = false;
    bool becomesKeyOnlyIfNeeded = false;
    bool hasStyle(const std::string& name) const;
    bool isStatusItemWindow() const { return className == "NSStatusBarWindow"; }
};


struct WindowRequest {
    std::string title;
    std::string className = "NSWindow";
    WindowFrame frame;
    // Style names; {"nonactivatingPanel"} alone makes a borderless panel that never activates
    // its application, {} a borderless window.
    std::vector<std::string> style{"titled", "closable"};
    double minWidth = 0, minHeight = 0;  // the user can't make it smaller
    double maxWidth = 0, maxHeight = 0;  // nor larger (0: no limit)
    bool zoomable = true;                // false: the zoom button is disabled
    std::int32_t level = 0;              // WindowLevel / CGWindowLevelForKey (WindowLevel.hpp)
    std::uint32_t collectionBehavior = 0;  // CollectionBehavior flags
    bool hidesOnDeactivate = false;
    bool becomesKeyOnlyIfNeeded = false;
    bool ignoresMouseEvents = false;       // clicks go to what lies beneath
    bool opaque = true;
    bool hasShadow = true;
    std::string backgroundColor = "windowBackground";  // "clear", "black", "white"
    bool sharedInScreenCaptures = true;                // false: sharing type none
    double alpha = 1;
};

// How the process was launched, as the system reports it when the application registers.
struct LaunchInfo {
    bool loginLaunch = false;
    std::vector<std::string> arguments;
};

// The shared application object (NSApplication) and the workspace, over the simulated Mac.
// The process becomes a running application when it connects.
class Application {
public:
    struct Identity {
        std::string bundleIdentifier;
        std::string name;
        std::string bundlePath;
        std::string executablePath;
        ActivationPolicy activationPolicy = ActivationPolicy::accessory;
        std::vector<std::string> arguments;
    };

    // Registers with the window server; an error when the machine refuses or can't be reached.
    static std::expected<std::shared_ptr<Application>, simmac::SimmacError> connect(
        std::shared_ptr<simmac::MachineAccess> machine, Identity identity);

    simmac::MachineAccess& machine() const { return *machine_; }
    std::int32_t pid() const { return pid_; }
    const LaunchInfo& launch() const { return launch_; }

    // The system's answer: false when it refused the policy.
    bool setActivationPolicy(ActivationPolicy policy);
    ActivationPolicy activationPolicy() const;
    // Brings the application forward; false when the system didn't.
    bool activate();
    void deactivate();
    void hide();
    void unhide();
    bool isActive() const;
    bool isHidden() const;

    std::vector<RunningApplicationInfo> runningApplications() const;
    // The process's workspace (NSWorkspace.shared), made on first use.
    std::shared_ptr<Workspace> workspace() const;
    std::optional<std::int32_t> menuBarOwnerPid() const;
    std::optional<RunningApplicationInfo> application(std::int32_t pid) const;

    // Windows. Failures of the window server are reported as none/false, never thrown.
    std::optional<int> openWindow(const WindowRequest& request);
    bool closeWindow(int number);
    // Lets go of a window that isn't released when closed, as dropping the last reference to an
    // ordered-out panel does: it leaves the window server without a close or its notifications.
    bool releaseWindow(int number);
    bool setWindowTitle(int number, const std::string& title);
    bool setWindowVisible(int number, bool visible);
    bool makeKeyAndOrderFront(int number);
    bool setWindowFrame(int number, const WindowFrame& frame);
    // In front of every window of its level, without activating the application.
    bool orderFrontRegardless(int number);
    bool orderOut(int number) { return setWindowVisible(number, false); }
    bool setWindowAlpha(int number, double alpha);
    bool setWindowLevel(int number, std::int32_t level);
    // The application's key window, with its style; none when no window of its is key.
    std::optional<WindowInfo> keyWindow() const;
    // The main screen less the menu bar and the Dock; none when the window server doesn't say.
    std::optional<WindowFrame> mainScreenVisibleFrame() const;
    std::vector<WindowInfo> windows() const;
    std::optional<WindowInfo> window(int number) const;

    static const char* policyName(ActivationPolicy policy);
    static std::optional<ActivationPolicy> policyNamed(const std::string& name);

    Application(std::shared_ptr<simmac::MachineAccess> machine, std::int32_t pid, LaunchInfo launch);

private:
    std::optional<nlohmann::json> ask(const nlohmann::json& request) const;

    std::shared_ptr<simmac::MachineAccess> machine_;
    std::int32_t pid_;
    LaunchInfo launch_;
    mutable std::mutex workspaceMutex_;
    mutable std::shared_ptr<Workspace> workspace_;
};

}  // namespace kelvory
