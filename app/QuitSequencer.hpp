#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

// The orderly quit of the running application over injected steps: stop the utilities,
// synchronise the defaults, then (once) arm a 2-second watchdog and ask to terminate.
// Main queue only, except the watchdog, which runs on its own queue so a hung main
// thread cannot stop it.
class QuitSequencer {
public:
    struct Steps {
        std::function<void()> stopAll;        // the registry's stopAll
        std::function<void()> synchronize;    // the standard user defaults
        std::function<void()> terminate;      // asks the application to terminate
        std::function<void(int)> exitProcess; // ends the process at once (default: _Exit)
    };

    static constexpr TimeInterval watchdogDelay = 2.0;
    // How long the watchdog waits to get the log for its line before it exits without it.
    static constexpr TimeInterval watchdogLogWait = 0.5;

    // What the watchdog does when it fires: its line, written only if the log can be had
    // within watchdogLogWait, then the exit (status 0; _Exit when none is given). It never
    // touches stdio itself, so a thread hung inside stdio cannot hold it.
    static void watchdogFired(const std::function<void(int)>& exitProcess);

    QuitSequencer(Steps steps, DispatchQueuePtr watchdogQueue);
    ~QuitSequencer();
    QuitSequencer(const QuitSequencer&) = delete;
    QuitSequencer& operator=(const QuitSequencer&) = delete;

    // A repeated quit only stops and synchronises again: one watchdog, one terminate.
    void quit();
    // A termination signal delivered on the main queue.
    void onSignal(int signal);
    // Set by quit and by the reset; never cleared.
    bool quitting() const { return quitting_; }
    void markQuitting() { quitting_ = true; }

private:
    Steps steps_;
    DispatchQueuePtr watchdogQueue_;
    ScheduledWork watchdog_;
    bool quitting_ = false;
};

// Which Settings page start-up opens.
enum class SettingsAtStart { none, menuBarPage, lastPage };
// Menu Bar off on an ordinary launch opens its page (its off note says how to come back);
// a replaced older copy or --show-settings opens the last page.
SettingsAtStart settingsAtStart(bool launchedAtLogin, bool menuBarOn, bool replacedOlderCopy, bool askedToShow);

// The relaunch after a reset: a shell script that waits up to 20 s for this process to
// end, then opens the bundle again with --show-settings.
std::string relaunchScript(std::string_view openCommand = "/usr/bin/open");
// "/bin/sh" and its argv: -c, the script, "kelvory-relaunch", the pid ($1), the bundle ($2).
std::vector<std::string> relaunchArguments(int pid, std::string_view bundlePath,
                                           std::string_view openCommand = "/usr/bin/open");
// Starts the relaunch child without waiting for it; logs when it can't be started.
void scheduleRelaunch(std::string_view bundlePath, std::string_view openCommand = "/usr/bin/open");

}  // namespace kelvory
