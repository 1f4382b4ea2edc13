#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "simmac/Geometry.hpp"

namespace kelvory::simmac {

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

std::string policyName(ActivationPolicy policy);
std::optional<ActivationPolicy> policyNamed(const std::string& name);

struct RunningApplication {
    int pid = 0;
    std::string bundleIdentifier;  // may be empty
    std::string localizedName;
    std::string bundlePath;
    std::string executablePath;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    std::chrono::system_clock::time_point launchDate;
    bool terminated = false;
    bool fixture = false;  // played by simmac itself, not a real process
    // A fixture's code signature as the profile declares it: the entitlements as JSON object
    // text ("{}": signed, none), or empty when its signature cannot be examined.
    std::string entitlements = "{}";
    bool hidden = false;
    std::vector<std::string> arguments;
    // Policies the system refuses to switch this application to (a test's way of making the
    // switch fail, as it can on a Mac).
    std::vector<ActivationPolicy> refusedPolicies;

    // The defaults domain the application's status-item keys live in.
    std::string preferencesDomain() const {
        return bundleIdentifier.empty() ? "pid." + std::to_string(pid) : bundleIdentifier;
    }
};

// Window levels as the window list reports them (layers).
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kFloatingWindowLevel = 3;
inline constexpr int kMainMenuWindowLevel = 24;
inline constexpr int kStatusWindowLevel = 25;
inline constexpr int kPopUpMenuWindowLevel = 101;
inline constexpr int kOverlayWindowLevel = 102;
inline constexpr int kMinimumWindowLevel = -2147483647;
inline constexpr int kMaximumWindowLevel = 2147483631;
inline constexpr int kScreenSaverWindowLevel = 1000;
inline constexpr int kModalPanelWindowLevel = 8;
// A titled window's title bar, in points (the renderer draws it this high).
inline constexpr double kTitleBarHeight = 28;

struct Window {
    int number = 0;
    int owner = 0;
    std::string title;
    std::string className = "NSWindow";
    Rect frame;
    int level = kNormalWindowLevel;
    bool visible = true;
    bool miniaturized = false;
    bool isKey = false;
    bool isMain = false;
    std::vector<std::string> style;  // "titled", "closable", "nonactivatingPanel", ...
    std::optional<int> parent;
    bool sheet = false;
    double alpha = 1;
    // Panels and overlays: how the window behaves with Spaces and clicks, and how it looks.
    unsigned collectionBehavior = 0;
    bool ignoresMouseEvents = false;
    bool hidesOnDeactivate = false;  // hidden while its application is not active
    bool becomesKeyOnlyIfNeeded = false;
    bool opaque = true;
    bool hasShadow = true;
    std::string backgroundColor = "windowBackground";  // or "clear", "black", "white"
    bool shared = true;  // false: left out of other processes' screen captures
    double minWidth = 0, minHeight = 0;  // the frame never gets smaller
    double maxWidth = 0, maxHeight = 0;  // nor larger (0: no limit)
    bool zoomable = true;                // false: the zoom button is disabled
    bool hasStyle(const std::string& flag) const;
};

// Running applications, their windows, their order on screen and which one is active.
class WindowServer {
public:
    // Registers a launched application. The newest launch of a pid replaces an old record.
    RunningApplication& launch(RunningApplication app);
    // The process is gone: its windows close and it leaves the list (records stay readable).
    void terminate(int pid);

    const RunningApplication* application(int pid) const;
    RunningApplication* application(int pid);
    const RunningApplication* applicationWithBundle(const std::string& bundleIdentifier) const;
    // Running (not terminated) applications in launch order.
    std::vector<const RunningApplication*> runningApplications() const;

    // Makes the application frontmost and brings its windows forward. False when it
    // cannot be active (terminated, prohibited).
    bool activate(int pid, double now);
    // Makes the application frontmost, leaving every window where it is in the stack.
    bool makeFrontmostInPlace(int pid, double now);
    void deactivate(int pid);
    void hide(int pid);
    void unhide(int pid);
    std::optional<int> frontmost() const { return frontmost_; }
    // The application whose menus the menu bar shows: follows activation after a lag.
    std::optional<int> menuBarOwner(double now) const;
    void setMenuBarOwnerLag(double seconds) { menuBarLag_ = seconds; }

    Window& open(Window window);  // number already chosen by the caller
    bool close(int number);
    Window* window(int number);
    const Window* window(int number) const;
    void orderFront(int number);
    void makeKey(int number);
    // The window becomes its application's key window without being brought forward.
    void makeKeyInPlace(int number);
    void setMiniaturized(int number, bool miniaturized);
    std::vector<int> windowsOf(int pid) const;
    // Front to back: by level, then by order within a level.
    std::vector<const Window*> orderedWindows() const;

private:
    std::vector<RunningApplication> apps_;  // launch order
    std::map<int, Window> windows_;
    std::vector<int> order_;  // front first
    std::optional<int> frontmost_;
    std::optional<int> menuBarOwner_;
    std::optional<std::pair<int, double>> pendingMenuBarOwner_;
    double menuBarLag_ = 0;
};

}  // namespace kelvory::simmac
