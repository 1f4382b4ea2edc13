/*
 * Decides, sample by sample, when to take the fans from macOS, when to move held fans and when to
 * let go. Each step records the time and temperature, then runs the handler for the current phase,
 * which returns at most one action for the caller to carry out. Taking and releasing change the
 * phase before the action is returned, so the caller must act on it or the state runs ahead of the
 * fans. A release leaves its time behind, which makes an early new take harder and a later cooling
 * release stricter. Sleep stops all stepping until resumeAfterWake is called.
 */
#include "fan-control/FanLimitController.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

namespace P = FanLimitPolicy;

namespace {

// Whole rpm rounded half away from zero; "?" when not finite.
std::string rpm(double value) { return WholeNumber::roundedText(value); }

std::string wholeSeconds(double seconds) { return WholeNumber::truncatedText(seconds); }

// A wait has passed once all but the tolerance of it has (and binary fractions don't count
// against it: 10.95 − 10 is a hair under 0.95).
bool waited(double elapsed, double wait) { return elapsed >= wait - P::tolerance - 1e-9; }

}  // namespace

// The first sample is due at once; after that a gap of 0.95 s is enough. This only asks, as step
// is what stores the sample time.
bool FanLimitController::isDue(double now) const {
    if (asleep) return false;
    return !lastSampleAt || waited(now - *lastSampleAt, P::stepInterval);
}

bool FanLimitController::inGrace(double now) const {
    return phase == Phase::macOS && graceUntil && *graceUntil > now;
}

// Level 0 needs 4 °C and level 1 would need 8 °C but is capped at 6. Negative levels count as 0.
double FanLimitController::coolingNeeded(std::int64_t level) {
    return std::min(P::coolingCap, P::coolingBase * std::pow(2.0, static_cast<double>(std::max<std::int64_t>(level, 0))));
}

// Sorts a copy, so the stored samples stay in time order. An even count averages the middle two:
// 60, 62, 64 and 70 give 63.
std::optional<double> FanLimitController::medianCelsius() const {
    if (temperatures.empty()) return std::nullopt;
    std::vector<double> values;
    for (const auto& s : temperatures) values.push_back(s.celsius);
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<FanLimitController::Action> FanLimitController::step(const FanLimitSample& sample) {
    if (asleep) return std::nullopt;
    double now = sample.now;
    lastSampleAt = now;
    if (sample.hottest && std::isfinite(*sample.hottest)) temperatures.push_back({now, *sample.hottest});
    // Runs even when this sample brought no temperature, so old readings still expire and the
    // median can become empty. A reading exactly 10 s old is kept.
    std::erase_if(temperatures, [&](const Sample& s) { return now - s.at > P::temperatureWindow; });
    // Ten minutes after the last quick retake the stricter cooling demand is dropped, before the
    // phase handler uses it.
    if (level > 0 && levelRaisedAt && waited(now - *levelRaisedAt, P::levelDecay)) level = 0;
    return phase == Phase::holding ? holdingStep(sample) : macOSStep(sample);
}

// Looks for a reason to take the fans. Each way out stores the current wishes in lastTargets,
// because the next sample is compared with them to see whether a target rose.
std::optional<FanLimitController::Action> FanLimitController::macOSStep(const FanLimitSample& sample) {
    double now = sample.now;
    std::map<int, double> wishes;
    otherApp = false;
    for (const auto& [fan, state] : sample.fans) {
        if (state.kind == FanLimitSample::Fan::Kind::otherApp) otherApp = true;
        if (state.kind == FanLimitSample::Fan::Kind::macOS && std::isfinite(state.rpm)) wishes[fan] = state.rpm;
    }
    // A single fan driven by another app blocks the take for all fans.
    if (otherApp || wishes.empty()) {
        lastTargets = wishes;
        return std::nullopt;
    }
    double maxWish = std::max_element(wishes.begin(), wishes.end(), [](auto& a, auto& b) {
                         return a.second < b.second;
                     })->second;
    if (maxWish < limit + P::takeMargin) {
        lastTargets = wishes;
        return std::nullopt;
    }
    std::map<int, double> targets;
    // A fan is never held above its own wish: with a limit of 3000, wishes of 3200 and 2800 become
    // 3000 and 2800.
    for (const auto& [fan, wish] : wishes) targets[fan] = std::min(limit, wish);
    // Settling fans carry no target to compare, so they get the limit itself.
    for (const auto& [fan, state] : sample.fans)
        if (state.kind == FanLimitSample::Fan::Kind::settling) targets[fan] = limit;

    std::string message;
    // Soon after a release, 50 rpm above the limit is not enough; one of the three stronger signs
    // below is needed too.
    if (graceUntil && *graceUntil > now) {
        std::string reason;
        bool rising = false;
        // Only a fan already 50 rpm over the limit in the last sample can count as rising. With a
        // limit of 3000, 3060 to 3062 counts, but 3040 to 3100 does not.
        for (const auto& [fan, wish] : wishes) {
            auto last = lastTargets.find(fan);
            if (last != lastTargets.end() && last->second >= limit + P::takeMargin && wish > last->second + 1)
                rising = true;
        }
        std::optional<double> fastest;
        for (const auto& [fan, speed] : sample.actual) fastest = std::max(fastest.value_or(speed), speed);
        if (maxWish > limit + P::jumpMargin)
            reason = "macOS's target is more than 150 rpm above the limit";
        else if (rising)
            reason = "macOS's target rose";
        else if (fastest && *fastest > limit + P::reachedMargin)
            reason = fmt::format("a fan reached {} rpm", rpm(*fastest));
        if (reason.empty()) {
            lastTargets = wishes;
            return std::nullopt;
        }
        message = fmt::format("{} {} s after the release (macOS wants {} rpm)", reason,
                              releasedAt ? wholeSeconds(now - *releasedAt) : "0", rpm(maxWish));
    } else {
        graceUntil.reset();
        message = fmt::format("macOS wants {} rpm, above the limit", rpm(maxWish));
    }
    auto action = take(std::move(targets), std::move(message), maxWish, now);
    lastTargets = wishes;
    return action;
}

std::optional<FanLimitController::Action> FanLimitController::take(std::map<int, double> targets, std::string message,
                                                                   double wish, double now) {
    // A take within about 60 s of a release raises the level to 1 at most. Released at 100 and
    // taken at 140, the next release by temperature needs 6 °C. Another quick take restarts the
    // ten-minute decay.
    if (releasedAt && now - *releasedAt <= P::relapseWindow + P::tolerance + 1e-9) {
        level = std::min<std::int64_t>(level + 1, 1);
        levelRaisedAt = now;
        message += fmt::format("; again {} s after a release, so the next release needs {:.0f} °C of cooling",
                               wholeSeconds(now - *releasedAt), coolingNeeded(level));
    }
    phase = Phase::holding;
    phaseSince = now;
    heldStableSince = now;
    wantedAtTake = wish;
    // Stays empty when there is no reading yet; holdingStep then fills it with the first median it
    // gets.
    takeCelsius = medianCelsius();
    graceUntil.reset();
    coolSince.reset();
    wishBelowSince.reset();
    raised = false;
    otherApp = false;
    if (targets.empty()) return std::nullopt;
    return Action{Action::Kind::take, std::move(targets), std::move(message)};
}

// Live wishes decide when the sample has them; the temperature is used only without them. Either
// branch clears the other's countdown, so a switch of source starts the wait afresh.
std::optional<FanLimitController::Action> FanLimitController::holdingStep(const FanLimitSample& sample) {
    double now = sample.now;
    auto m = medianCelsius();
    if (!takeCelsius) takeCelsius = m;
    if (sample.wishes && !sample.wishes->empty()) {
        const auto& wishes = *sample.wishes;
        double maxWish = std::max_element(wishes.begin(), wishes.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                         })->second;
        liveWish = maxWish;
        coolSince.reset();
        std::map<int, double> raises;
        for (const auto& [fan, state] : sample.fans) {
            if (state.kind != FanLimitSample::Fan::Kind::held) continue;
            auto wish = wishes.find(fan);
            if (wish == wishes.end()) continue;
            double t = std::min(limit, wish->second);
            // Held fans are only raised here, never lowered. Held at 2800 under a limit of 3000, a
            // wish of 2840 changes nothing and 2900 moves the fan to 2900.
            if (t - state.rpm >= P::raiseStep) raises[fan] = t;
        }
        if (!raises.empty()) {
            heldStableSince = now;
            wishBelowSince.reset();
            return Action{Action::Kind::move, std::move(raises),
                          fmt::format("macOS wants {} rpm: raising fans held below it, up to the limit", rpm(maxWish))};
        }
        // With a limit of 3000, wishes must stay at 2900 or less for 5 s, and the fans must have
        // gone 10 s without a move. Between 2900 and 3000 the countdown is cleared.
        if ((!heldStableSince || waited(now - *heldStableSince, P::stableFor)) &&
            maxWish <= limit - P::releaseMargin) {
            if (!wishBelowSince) wishBelowSince = now;
            double below = now - *wishBelowSince;
            if (waited(below, P::wishBelowFor))
                return release(
                    fmt::format("macOS wants {} rpm, below the limit, for {} s", rpm(maxWish), wholeSeconds(below)),
                    now);
            return std::nullopt;
        }
        wishBelowSince.reset();
        return std::nullopt;
    }
    liveWish.reset();
    wishBelowSince.reset();
    if (!takeCelsius || !m) return std::nullopt;
    // Taken at 80 °C, this needs a median of 76 °C or less at level 0 and 74 °C at level 1, for 20
    // s without a break.
    if (*m <= *takeCelsius - coolingNeeded(level)) {
        if (!coolSince) coolSince = now;
        double cool = now - *coolSince;
        if (waited(cool, P::coolFor))
            return release(fmt::format("the hottest die is {:.1f} °C, {:.1f} °C below the take-over, for {} s", *m,
                                       *takeCelsius - *m, wholeSeconds(cool)),
                           now);
    } else {
        coolSince.reset();
    }
    // Happens once per hold: the flag is set even when no held fan was below the limit, and taking
    // or releasing clears it.
    if (!raised && *m >= *takeCelsius + P::hotterBy) {
        std::map<int, double> hot;
        for (const auto& [fan, state] : sample.fans)
            if (state.kind == FanLimitSample::Fan::Kind::held && state.rpm < limit - 1) hot[fan] = limit;
        raised = true;
        if (!hot.empty()) {
            heldStableSince = now;
            return Action{Action::Kind::move, std::move(hot),
                          fmt::format("the hottest die is {:.1f} °C, {:.1f} °C above the take-over", *m,
                                      *m - *takeCelsius)};
        }
    }
    return std::nullopt;
}

FanLimitController::Action FanLimitController::release(std::string message, double now) {
    releasedAt = now;
    graceUntil = now + P::grace;
    backToMacOS(now);
    return Action{Action::Kind::release, {}, std::move(message)};
}

// While holding, a fan within 1 rpm of the old limit follows the new one; a slower fan moves only
// if the new limit is below it. From 3000 to 3500, fans at 3000 and 2500 give one move, to 3500;
// down to 2400, both move.
std::map<int, double> FanLimitController::changeLimit(double newLimit, const std::map<int, double>& held) {
    double old = limit;
    limit = newLimit;
    if (phase == Phase::macOS) return {};
    std::map<int, double> moves;
    for (const auto& [fan, speed] : held) {
        double g = (newLimit < speed || std::fabs(speed - old) <= 1) ? newLimit : speed;
        if (std::fabs(g - speed) > 1) moves[fan] = g;
    }
    if (!moves.empty()) {
        heldStableSince = lastSampleAt;
        wishBelowSince.reset();
    }
    return moves;
}

// Keeps graceUntil, releasedAt and level, which release relies on for the next take. Clearing
// lastTargets means the first sample afterwards cannot count as a rise.
void FanLimitController::backToMacOS(double now) {
    phase = Phase::macOS;
    phaseSince = now;
    liveWish.reset();
    coolSince.reset();
    wishBelowSince.reset();
    raised = false;
    lastTargets.clear();
}

// Ends the grace period as well, but releasedAt stays, so a take soon after waking can still raise
// the level.
void FanLimitController::pauseForSleep(double now) {
    asleep = true;
    backToMacOS(now);
    graceUntil.reset();
}

void FanLimitController::resumeAfterWake(double now) {
    asleep = false;
    backToMacOS(now);
    graceUntil.reset();
    // Readings from before the sleep would otherwise mix into the first median after it.
    temperatures.clear();
}

}  // namespace kelvory
