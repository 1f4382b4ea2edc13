#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

// An error the update framework reports.
struct UpdateFrameworkError {
    long code = 0;
    std::string localizedDescription;
    // The framework's "no update found" code, which is no failure.
    static constexpr long noUpdateFound = 1001;
    bool operator==(const UpdateFrameworkError&) const = default;
};

// One update the framework found.
struct AppcastItem {
    std::string displayVersionString;
    std::string versionString;
    bool operator==(const AppcastItem&) const = default;
};

// The update framework's standard updater controller and its updater, as the application
// calls them.
class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // Starts the updater (startUpdater:); the error's description when it can't.
    virtual std::optional<std::string> startUpdater() = 0;
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    virtual std::optional<WallTime> lastUpdateCheckDate() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    // The handler may run on any thread, after each change and once at once.
    virtual Subscription observeCanCheckForUpdates(std::function<void()> handler) = 0;
    // A user-started check: the framework shows its own window.
    virtual void checkForUpdates() = 0;
};

// What the framework tells the application (its updater and user-driver delegates).
// Called on the main queue.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual bool mayPerformUpdateCheck() = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateFrameworkError>& error) = 0;
    virtual void didAbort(const UpdateFrameworkError& error) = 0;
    virtual void failedToDownloadUpdate(const AppcastItem& item, const UpdateFrameworkError& error) = 0;
    virtual void userDidCancelDownload() = 0;
    virtual void willInstallUpdate(const AppcastItem& item) = 0;
    virtual void willRelaunchApplication() = 0;
    virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    virtual bool shouldHandleShowingScheduledUpdate(const AppcastItem& item, bool immediateFocus) const = 0;
    virtual void willHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem& item) = 0;
    virtual void didReceiveUserAttention(const AppcastItem& item) = 0;
    virtual void willFinishUpdateSession() = 0;
    virtual void willShowModalAlert() = 0;
};

}  // namespace kelvory
