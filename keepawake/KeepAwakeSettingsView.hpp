#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keepawake/KeepAwakeController.hpp"
#include "keepawake/KeepAwakeShortcutRecorder.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// Keep Awake's Settings page over the controller. Its own state is what the start row has
// chosen; every edit is one assignment of the controller's settings. Main queue only.
class KeepAwakeSettingsView : public std::enable_shared_from_this<KeepAwakeSettingsView> {
public:
    enum class StartKind { indefinitely, duration, untilTime, untilApp };

    struct Parts {
        std::shared_ptr<KeepAwakeController> controller;
        std::function<std::vector<KeepAwake::App>()> runningApps;
        std::function<std::optional<KeepAwake::App>()> chooseApp;
        // Whether the application with that bundle id has an icon to show; none: all have.
        std::function<bool(const std::string& bundleID)> hasIcon;
        std::function<std::int64_t()> daemonStatus;
        std::shared_ptr<NSEventMonitors> monitors;
        // Runs the page's timelines; none: the page is redrawn only on changes.
        DispatchQueuePtr mainQueue;
    };

    static constexpr TimeInterval statusPeriod = 1;
    static constexpr int powerPeriodInStatusTicks = 10;

    static std::shared_ptr<KeepAwakeSettingsView> make(Parts parts);

    // Runs when the page's own state changed (the controller's changes are observed apart),
    // and for each tick of its timelines while it is shown.
    std::function<void()> onChange;

    ui::View body();
    std::string statusDetail(WallTime now) const;
    std::optional<KeepAwake::App> selectedApp() const;
    void start();
    void addApp(const std::string& bundleID, const std::string& name);
    void removeApp(const std::string& bundleID);
    void addChosenApp();
    void recordingChanged(bool recording);

    // The current moment plus an hour, cut down to the whole hour.
    static std::pair<int, int> defaultUntilTime(WallTime now, const std::string& timeZone = {});

    void setStartKind(StartKind kind);
    void setDurationMinutes(int minutes);
    void setUntilTime(int hour, int minute);
    void setAppID(std::optional<std::string> id);

private:
    explicit KeepAwakeSettingsView(Parts parts);
    void changed();
    ui::View statusSection();
    ui::View startSection();
    ui::View generalSection();
    ui::View lidSection();
    ui::View appsSection();
    ui::View stopSection();
    ui::View menuBarSection();
    void edit(const std::function<void(KeepAwake::Settings&)>& change);
    void shown();
    void scheduleTick();
    void tick();

    Parts parts_;
    StartKind startKind_ = StartKind::indefinitely;
    int durationMinutes_ = 60;
    int untilHour_ = 0;
    int untilMinute_ = 0;
    std::optional<std::string> appID_;
    std::shared_ptr<KeepAwakeShortcutRecorder> recorder_;
    // The timelines run from the first drawing while each tick's redraw draws the page again;
    // a tick after which nothing drew it (another page, or none, is shown) ends them.
    bool timelineRunning_ = false;
    bool drawnSinceTick_ = false;
    int ticks_ = 0;
    std::optional<KeepAwake::PowerState> powerReading_;
};

}  // namespace kelvory
