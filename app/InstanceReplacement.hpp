#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/dispatch/Clock.hpp"

namespace kelvory {

// One copy of the application: a reused pid with another start time is another copy.
struct RunningInstance {
    std::int32_t pid = 0;
    WallTime started;

    friend auto operator<=>(const RunningInstance&, const RunningInstance&) = default;
    // Started later, or at the same time with a larger pid.
    bool isNewerThan(const RunningInstance& other) const {
        return started > other.started || (started == other.started && pid > other.pid);
    }
};

// The pure decision of the single-instance guard: from the copies seen in one pass, what
// to do to the older ones (ask, SIGTERM at 3 s, SIGKILL at 6 s, give up at 9 s) and
// whether this copy may start or must quit.
struct InstanceReplacement {
    struct Action {
        enum class Kind { askToQuit, terminate, forceQuit };
        Kind kind = Kind::askToQuit;
        std::int32_t pid = 0;
        static Action askToQuit(std::int32_t pid) { return {Kind::askToQuit, pid}; }
        static Action terminate(std::int32_t pid) { return {Kind::terminate, pid}; }
        static Action forceQuit(std::int32_t pid) { return {Kind::forceQuit, pid}; }
        friend bool operator==(const Action&, const Action&) = default;
    };

    struct Decision {
        enum class Kind { wait, start, quit };
        Kind kind = Kind::wait;
        std::vector<Action> actions;     // wait: to perform now
        bool replacedOlderCopy = false;  // start
        bool olderCopyFailed = false;    // quit: an older copy didn't quit (else a newer one is starting)
        static Decision wait(std::vector<Action> actions) { return {Kind::wait, std::move(actions), false, false}; }
        static Decision start(bool replacedOlderCopy) { return {Kind::start, {}, replacedOlderCopy, false}; }
        static Decision quit(bool olderCopyFailed) { return {Kind::quit, {}, false, olderCopyFailed}; }
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    static constexpr TimeInterval askInterval = 0.5;
    static constexpr TimeInterval terminateAfter = 3;
    static constexpr TimeInterval forceQuitAfter = 6;
    static constexpr TimeInterval giveUpAfter = 9;
    static constexpr TimeInterval lockGiveUpAfter = 12;

    // Tests shorten the waits above (not the asking interval) by a factor in (0, 1]; a copy
    // never waits longer than the Part says.
    static constexpr const char* timeScaleVariable = "KELVORY_SINGLE_COPY_TIME_SCALE";
    static double timeScaleFrom(const char* text);

    RunningInstance me;
    WallTime begun;
    std::map<RunningInstance, WallTime> firstAsked;
    std::map<RunningInstance, WallTime> lastAsked;
    std::map<RunningInstance, int> escalation;  // 1 after SIGTERM, 2 after SIGKILL

    double timeScale = 1;

    InstanceReplacement(RunningInstance me, WallTime begun, double timeScale = 1)
        : me(me), begun(begun), timeScale(timeScale > 0 && timeScale < 1 ? timeScale : 1) {}

    // One pass: the other copies seen, the pid in the lock file (when not this copy's),
    // whether this copy holds the lock, and now. Updates the replacement state.
    Decision next(std::vector<RunningInstance> others, std::optional<RunningInstance> holder, bool lockHeld,
                  WallTime now);

    // A start time that reads as older than any real one.
    static WallTime distantPast() { return WallTime::min(); }

private:
    void askIfDue(const RunningInstance& copy, WallTime now, std::vector<Action>& actions);
};

}  // namespace kelvory
