#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/updates/UpdateFramework.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

class Bundle;
class TimerSource;
class UserDefaults;

// The updater's settings from the application's Info.plist.
struct UpdaterConfiguration {
    std::optional<std::string> feedURL;              // SUFeedURL
    std::optional<bool> enableAutomaticChecks;       // SUEnableAutomaticChecks
    std::optional<std::int64_t> scheduledCheckInterval;  // SUScheduledCheckInterval, seconds
    std::string bundleVersion;                       // CFBundleVersion: what a feed item must beat
    std::string displayVersion;                      // CFBundleShortVersionString: shown to the user
    std::string applicationName = "Kelvory";         // CFBundleName

    static UpdaterConfiguration fromInfoDictionary(const Bundle& bundle);
    // The scheduled interval: a day unless set; never under an hour, so a typo can't hammer the server.
    TimeInterval checkInterval() const;
};

// The update framework of this build: no network and no installer. The simulated Mac plays
// the update server (its update feed) and can deliver the framework's events (update.<kind>),
// which reach the delegate as the framework's callbacks. A user-started check shows the
// framework's window as an alert of the application. This build can't download or install:
// choosing "Install Update" ends in a download failure that says so.
// Used on the main queue; simmac's events are carried over to it.
class SimmacUpdater final : public UpdateFramework {
public:
    struct Environment {
        std::shared_ptr<simmac::MachineAccess> machine;
        DispatchQueuePtr mainQueue;
        // The application's defaults: the framework's own keys below. None: kept in memory.
        UserDefaults* defaults = nullptr;
        UpdaterConfiguration configuration;
        // This application in the simulated Mac: events addressed to another are not ours.
        int pid = 0;
    };

    static constexpr std::string_view automaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr std::string_view lastCheckTimeKey = "SULastCheckTime";
    static constexpr TimeInterval defaultCheckInterval = 86400;
    static constexpr TimeInterval minimumCheckInterval = 3600;

    // This framework's own error codes (beside UpdateFrameworkError::noUpdateFound).
    static constexpr long feedError = 2001;          // the feed couldn't be read
    static constexpr long installUnsupported = 4001;  // this build can't download or install
    static constexpr long deliveredError = 4000;      // an error event simmac delivered without a code

    static constexpr std::string_view installButton = "Install Update";
    static constexpr std::string_view laterButton = "Remind Me Later";

    SimmacUpdater(Environment environment, UpdaterDelegate& delegate);
    ~SimmacUpdater() override;
    SimmacUpdater(const SimmacUpdater&) = delete;
    SimmacUpdater& operator=(const SimmacUpdater&) = delete;

    std::optional<std::string> startUpdater() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool on) override;
    std::optional<WallTime> lastUpdateCheckDate() const override;
    bool canCheckForUpdates() const override;
    Subscription observeCanCheckForUpdates(std::function<void()> handler) override;
    void checkForUpdates() override;

    // A scheduled (background) check, as the timer runs it.
    void checkInBackground();

private:
    enum class Window { none, update, upToDate, checkError, installError };
    struct FeedResult;

    FeedResult fetchFeed();
    void recordCheck();
    void scheduleNextCheck(std::optional<TimeInterval> after = std::nullopt);
    void updateCanCheck();
    void showWindow(Window window, std::optional<AppcastItem> item, std::optional<UpdateFrameworkError> error);
    void windowAnswered(const nlohmann::json& event);
    void endSession(std::optional<UpdateFrameworkError> error);  // a copy: the session's own is cleared
    void foundInBackground(const AppcastItem& item);
    void deliver(const nlohmann::json& event);

    Environment environment_;
    UpdaterDelegate& delegate_;
    std::unique_ptr<UserDefaults> memoryDefaults_;
    UserDefaults* defaults_ = nullptr;
    bool started_ = false;
    bool checking_ = false;
    bool canCheck_ = false;
    Window window_ = Window::none;
    std::optional<int> alert_;
    std::optional<AppcastItem> shownItem_;
    std::optional<UpdateFrameworkError> sessionError_;
    std::optional<AppcastItem> pendingItem_;  // found by a background check, not yet shown
    std::map<int, std::function<void()>> canCheckObservers_;
    int nextObserver_ = 1;
    std::shared_ptr<TimerSource> timer_;
    simmac::Subscription events_;
    simmac::Subscription answers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
