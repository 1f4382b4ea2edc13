#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/RunningApplicationInfo.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/foundation/NotificationCenter.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

// The workspace (NSWorkspace) of the simulated Mac a connection is attached to: its own
// notification centre, the running and installed applications, and the requests to open an
// address or show files. Asking it never makes the asking process a running application.
class Workspace {
public:
    // The notifications posted on notificationCenter(), named as the platform names them.
    static constexpr const char* willSleepNotification = "NSWorkspaceWillSleepNotification";
    // Only after a full wake: a dark wake (screens off) posts nothing.
    static constexpr const char* didWakeNotification = "NSWorkspaceDidWakeNotification";
    static constexpr const char* screensDidSleepNotification = "NSWorkspaceScreensDidSleepNotification";
    static constexpr const char* screensDidWakeNotification = "NSWorkspaceScreensDidWakeNotification";
    static constexpr const char* sessionDidResignActiveNotification = "NSWorkspaceSessionDidResignActiveNotification";
    static constexpr const char* sessionDidBecomeActiveNotification = "NSWorkspaceSessionDidBecomeActiveNotification";
    static constexpr const char* activeSpaceDidChangeNotification = "NSWorkspaceActiveSpaceDidChangeNotification";
    static constexpr const char* didLaunchApplicationNotification = "NSWorkspaceDidLaunchApplicationNotification";
    static constexpr const char* didTerminateApplicationNotification = "NSWorkspaceDidTerminateApplicationNotification";
    static constexpr const char* didActivateApplicationNotification = "NSWorkspaceDidActivateApplicationNotification";
    static constexpr const char* didDeactivateApplicationNotification = "NSWorkspaceDidDeactivateApplicationNotification";
    // The application notifications carry the application (a RunningApplicationInfo) here.
    static constexpr const char* applicationUserInfoKey = "NSWorkspaceApplicationKey";

    // Starts relaying the simulated Mac's events to the notification centre.
    static std::shared_ptr<Workspace> make(std::shared_ptr<simmac::MachineAccess> machine);
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    static std::expected<std::vector<RunningApplicationInfo>, simmac::SimmacError> runningApplications(
        simmac::MachineAccess& machine, TimeInterval timeout = 5.0);

    NotificationCenter& notificationCenter() const { return *center_; }

    // In launch order, accessory and prohibited applications included; empty when the
    // simulated Mac can't be asked.
    std::vector<RunningApplicationInfo> runningApplications() const;
    // NSRunningApplication's lookup: the running applications with exactly this identifier.
    std::vector<RunningApplicationInfo> runningApplications(const std::string& bundleIdentifier) const;
    std::optional<RunningApplicationInfo> runningApplication(std::int32_t pid) const;
    // The running-application list's key-value observation: `handler` runs on `queue` after
    // every launch and termination, and once at once (on the calling thread) when `initial`.
    Subscription observeRunningApplications(std::function<void()> handler, DispatchQueuePtr queue, bool initial);

    // Where the installed application with this bundle identifier is (any case); none when
    // nothing installed has it.
    std::optional<std::string> urlForApplication(const std::string& bundleIdentifier) const;
    FileIcon icon(const std::string& forFile) const;

    // Opens an address with its application (System Settings for "x-apple.systempreferences:");
    // false when it couldn't.
    bool open(const std::string& url) const;
    // The file viewer shows these files selected.
    void activateFileViewerSelecting(const std::vector<std::string>& paths) const;
    // The file viewer opens at `rootFullPath`, with `path` selected when there is one.
    bool selectFile(const std::optional<std::string>& path, const std::string& rootFullPath) const;
    // The polite request to quit (NSRunningApplication.terminate): false when the
    // application has ended or refused it. It does not wait for the application to exit.
    bool terminate(const RunningApplicationInfo& application) const;
    // NSRunningApplication.activate with no options: false when the application has ended
    // or declined.
    bool activate(const RunningApplicationInfo& application) const;

    explicit Workspace(std::shared_ptr<simmac::MachineAccess> machine);

private:
    void relay();

    std::shared_ptr<simmac::MachineAccess> machine_;
    std::shared_ptr<NotificationCenter> center_;
    std::vector<simmac::Subscription> events_;
};

}  // namespace kelvory
