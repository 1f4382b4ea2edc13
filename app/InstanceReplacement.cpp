/*
 * Works out, pass by pass, how a starting copy displaces older ones. The caller polls next with
 * what it sees now and performs the returned actions; a newer copy makes this one quit, older ones
 * are asked, then terminated, then killed. firstAsked, lastAsked and escalation carry the progress
 * between passes, and start comes only with the lock held and no other copy listed.
 */
#include "app/InstanceReplacement.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kelvory {

namespace {
TimeInterval between(WallTime from, WallTime to) { return std::chrono::duration<double>(to - from).count(); }
}  // namespace

double InstanceReplacement::timeScaleFrom(const char* text) {
    if (!text) return 1;
    double scale = 1;
    const char* end = text + std::strlen(text);
    auto [rest, error] = std::from_chars(text, end, scale);
    // The negated range test also rejects NaN. "0.1" gives 0.1, while "0", "1" and "0.5s" give 1.
    if (error != std::errc() || rest != end || !(scale > 0 && scale < 1)) return 1;
    return scale;
}

void InstanceReplacement::askIfDue(const RunningInstance& copy, WallTime now, std::vector<Action>& actions) {
    if (auto it = lastAsked.find(copy); it != lastAsked.end() && between(it->second, now) < askInterval) return;
    lastAsked[copy] = now;
    // try_emplace keeps the first time, so repeated asking doesn't restart the escalation clock.
    firstAsked.try_emplace(copy, now);
    actions.push_back(Action::askToQuit(copy.pid));
}

InstanceReplacement::Decision InstanceReplacement::next(std::vector<RunningInstance> others,
                                                        std::optional<RunningInstance> holder, bool lockHeld,
                                                        WallTime now) {
    std::erase_if(others, [&](const RunningInstance& copy) { return copy.pid == me.pid; });
    if (std::ranges::any_of(others, [&](const RunningInstance& copy) { return copy.isNewerThan(me); }))
        return Decision::quit(false);

    std::vector<Action> actions;
    for (const auto& copy : others) {
        auto asked = firstAsked.find(copy);
        // A copy not asked before counts 0 s, so it is asked first. At scale 0.1 the later steps
        // come at 0.3, 0.6 and 0.9 s; if passes are late and the first one falls at 0.7 s, it goes
        // straight to forceQuit.
        TimeInterval elapsed = asked == firstAsked.end() ? 0 : between(asked->second, now);
        auto level = escalation.contains(copy) ? escalation[copy] : 0;
        if (elapsed >= giveUpAfter * timeScale) return Decision::quit(true);
        if (elapsed >= forceQuitAfter * timeScale && level < 2) {
            escalation[copy] = 2;
            actions.push_back(Action::forceQuit(copy.pid));
        } else if (elapsed >= terminateAfter * timeScale && level < 1) {
            escalation[copy] = 1;
            actions.push_back(Action::terminate(copy.pid));
        } else if (level == 0) {
            askIfDue(copy, now, actions);
        }
    }

    if (holder) {
        if (lockHeld) {
            if (!others.empty()) return Decision::wait(std::move(actions));
            return Decision::start(!firstAsked.empty());
        }
        bool listed = std::ranges::any_of(others, [&](const RunningInstance& copy) { return copy.pid == holder->pid; });
        // A holder known only from the lock file is asked but not escalated, since the loop above
        // covers others alone.
        if (holder->pid != me.pid && me.isNewerThan(*holder) && !listed) askIfDue(*holder, now, actions);
    }

    if (others.empty()) {
        if (lockHeld) return Decision::start(!firstAsked.empty());
        if (between(begun, now) >= lockGiveUpAfter * timeScale) return Decision::quit(true);
    }
    return Decision::wait(std::move(actions));
}

}  // namespace kelvory
