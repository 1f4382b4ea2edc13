#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lifecycle/AppDelegate.hpp"
#include "menubar-model/ItemSpan.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-model/live/MenuBarIcon.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"
#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class StatusBarPort;
class StatusItemHandle;
class StatusItems;
class UserDefaults;

// What the self-tests ask of the system, so the runner can be driven by a test in virtual time.
struct DiagnosticsSystem {
    std::vector<std::string> arguments;  // the process's, program path first
    std::string reportPath;
    std::optional<std::string> probePath;
    MenuBarScreen screen;
    std::function<bool()> isTrusted;
    // Every other application's icons, left to right, with that retry budget.
    std::function<Task<std::vector<MenuBarIcon>>(TimeInterval budget)> readIcons;
    // Their applications' saved positions.
    std::function<Task<MenuBarSavedPositions::Found>(std::vector<MenuBarIcon>)> loadSavedPositions;
    // A whole-bar reading with a host's items, once the bar holds still (limit, first delay, stable for).
    std::function<Task<MenuBarLiveLayout::Settled>(std::shared_ptr<HouseDividerHost>, double, double, double)> waitUntilSettled;
    // One whole-bar reading with a host's items.
    std::function<Task<MenuBarLiveLayout>(std::shared_ptr<HouseDividerHost>)> readLayout;
    std::shared_ptr<StatusItems> statusItems;
    UserDefaults* defaults = nullptr;  // the application's
    const Clock* clock = nullptr;
    DispatchQueuePtr mainQueue;
    std::optional<std::string> bundleID;
    std::int32_t pid = 0;
    std::string osVersion;
    std::function<std::string()> dateAndTime;
    // Shows the house-buttons image: one glyph per house, that many drawn open.
    std::function<void(StatusItemHandle&, int openCount, int houses)> showButtons;
    // The read-only menu-item probe, writing through the log; pressing the named item.
    std::function<Task<void>(std::optional<std::string> press, std::function<void(const std::string&)> log)> runMenuItems;
    // Where every entry goes the moment it is made (standard output).
    std::function<void(const std::string&)> print;
};

// The `--diagnose` self-tests: checks, against the real menu bar and with temporary status items
// of its own, what macOS does with preferred positions, stretched dividers, removed items and new
// icons, and writes a plain-text report. Main thread only.
class Diagnostics final : public DiagnosticsRun {
public:
    explicit Diagnostics(DiagnosticsSystem system);
    ~Diagnostics() override;

    // Report name to autosave name of each temporary item.
    static const std::map<std::string, std::string>& itemNames();

    void run(std::function<void()> done) override;
    void abort(const std::string& reason) override;

    const std::vector<std::string>& lines() const;
    bool finished() const;
    // The probe child's pid while one is running (tests).
    std::optional<pid_t> probePID() const;

    // Pieces of the report, free of the system.
    enum class IconState { visible, behindNotch, offScreen };
    static IconState state(const CGRect& frame, const MenuBarScreen& screen);
    static std::string stateText(IconState state);
    static bool isCandidate(const MenuBarIcon& icon, const MenuBarScreen& screen);
    static std::string testKey(const MenuBarIcon& icon);
    static std::string whole(double value);
    static std::string oneDecimal(double value);
    static std::string describeIcons(const std::vector<MenuBarIcon>& icons);
    static std::string describeIcon(const MenuBarIcon& icon, const MenuBarScreen& screen);
    // Whether the expected keys stand in the list as one unbroken run.
    static bool containsRun(const std::vector<std::string>& keys, const std::vector<std::string>& expected);
    // The safety verdict's text: the case name, with the house in parentheses for a divider.
    static std::string verdictText(const SafetyVerdict& verdict);

    class State;

private:
    std::shared_ptr<State> state_;
    // Here, not in the state: the running task holds the state.
    TaskHandle task_;
};

}  // namespace kelvory
