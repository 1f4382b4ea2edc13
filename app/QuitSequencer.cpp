#include "app/QuitSequencer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/ShellLog.hpp"
#include "platform/dispatch/ChildProcess.hpp"

namespace kelvory {

QuitSequencer::QuitSequencer(Steps steps, DispatchQueuePtr watchdogQueue)
    : steps_(std::move(steps)), watchdogQueue_(std::move(watchdogQueue)) {
}

namespace {

// Runs the write on a thread of its own and waits for it at most `limit`: the log may be
// held by the hung main thread (its own lock, or the stdio lock of its mirror on stderr).
void writeWithin(TimeInterval limit, std::function<void()> write) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    try {
        auto state = std::make_shared<Done>();
        std::thread([state, write = std::move(write)] {
            write();
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->changed.notify_all();
        }).detach();
        std::unique_lock lock(state->mutex);
        state->changed.wait_for(lock, std::chrono::duration<double>(limit), [&] { return state->done; });
    } catch (...) {
        // No thread for the line: exit without it.
    }
}

}  // namespace

void QuitSequencer::watchdogFired(const std::function<void(int)>& exitProcess) {
    writeWithin(watchdogLogWait, [] { platformLog().notice("Quit didn't complete in 2 s; exiting"); });
    if (exitProcess) exitProcess(0);
    else std::_Exit(0);
}

QuitSequencer::~QuitSequencer() { watchdog_.cancel(); }

void QuitSequencer::quit() {
    platformLog().notice("Stopping utilities and quitting");
    if (steps_.stopAll) steps_.stopAll();
    if (steps_.synchronize) steps_.synchronize();
    if (quitting_) return;
    quitting_ = true;
    if (watchdogQueue_) {
        // Armed only after the utilities have stopped: it guards the termination alone.
        watchdog_ = watchdogQueue_->asyncAfter(watchdogDelay,
                                               [exit = steps_.exitProcess] { watchdogFired(exit); });
    }
    if (steps_.terminate) steps_.terminate();
}

void QuitSequencer::onSignal(int signal) {
    platformLog().notice("Received signal %d", signal);
    quit();
}

SettingsAtStart settingsAtStart(bool launchedAtLogin, bool menuBarOn, bool replacedOlderCopy, bool askedToShow) {
    if (!launchedAtLogin && !menuBarOn) return SettingsAtStart::menuBarPage;
    if (replacedOlderCopy || askedToShow) return SettingsAtStart::lastPage;
    return SettingsAtStart::none;
}

namespace {

// The path as one shell word: left as it is when it is plain, else in single quotes.
std::string shellWord(std::string_view path) {
    const bool plain = !path.empty() && std::ranges::all_of(path, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-';
    });
    if (plain) return std::string(path);
    std::string word = "'";
    for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::string relaunchScript(std::string_view openCommand) {
    return "i=0\n"
           "while /bin/kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 100 ]; do /bin/sleep 0.2; i=$((i + 1)); done\n"
           "exec " +
           shellWord(openCommand) + " \"$2\" --args --show-settings";
}

std::vector<std::string> relaunchArguments(int pid, std::string_view bundlePath, std::string_view openCommand) {
    return {"/bin/sh", "-c", relaunchScript(openCommand), "kelvory-relaunch", std::to_string(pid),
            std::string(bundlePath)};
}

void scheduleRelaunch(std::string_view bundlePath, std::string_view openCommand) {
    ChildProcess::Options options;
    options.executable = "/bin/sh";
    options.arguments = relaunchArguments(::getpid(), bundlePath, openCommand);
    auto child = ChildProcess::spawn(options);
    if (!child) platformLog().error("Couldn't schedule the relaunch: %{public}s", child.error().message());
}

}  // namespace kelvory
