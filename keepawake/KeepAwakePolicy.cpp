/*
 * Decides, from settings and a snapshot of the system, what should be held awake and whether a
 * session must end. decide() judges the running session first, then lets running automatic
 * applications raise the hold, and finally applies the lock setting. refusal() applies the same
 * power, application and lock rules before a session starts, so one isn't begun that decide()
 * would end at once. The functions keep no state: callers pass in the current time and act on the
 * result.
 */
#include "keepawake/KeepAwakePolicy.hpp"

#include <algorithm>
#include <limits>

#include "platform/foundation/CalendarTime.hpp"

namespace kelvory::KeepAwake {

namespace {

std::optional<EndReason> powerProblem(const Settings& settings, const SystemState& state) {
    if (state.power.onPowerAdapter) return std::nullopt;
    if (settings.onlyOnPowerAdapter) return EndReason::unplugged();
    // An unknown battery level can't end a session. The level must be below the floor: with a
    // floor of 20, 19 ends it and 20 doesn't.
    if (settings.batteryFloorEnabled && state.power.batteryPercent) {
        const int floor = limitedBatteryFloor(settings.batteryFloor);
        if (*state.power.batteryPercent < floor) return EndReason::batteryLow(floor);
    }
    return std::nullopt;
}

bool lockEnds(const Settings& settings, const SystemState& state) {
    return state.screenLocked && settings.lockBehavior == LockBehavior::endSession;
}

AutomaticPause pauseFor(const EndReason& problem) {
    return problem.kind == EndReason::Kind::unplugged ? AutomaticPause::unplugged()
                                                      : AutomaticPause::batteryLow(problem.floor);
}

// The moment plus seconds, held inside the clock's range: a stored quick-start length near the
// largest whole number, or extensions piled onto a far end, must not overflow a date.
WallTime adding(WallTime moment, double seconds) {
    const auto step = std::chrono::duration_cast<WallTime::duration>(toNanoseconds(seconds));
    const auto count = moment.time_since_epoch().count();
    using Rep = WallTime::duration::rep;
    constexpr Rep top = std::numeric_limits<Rep>::max() / 4 * 3;  // about 2188: far beyond any real date, with room for differences
    // Compares against top minus the step, because adding first could already overflow.
    if (step.count() > 0 && count > top - step.count()) return WallTime(WallTime::duration(top));
    if (step.count() < 0 && count < -top - step.count()) return WallTime(WallTime::duration(-top));
    return moment + step;
}

}  // namespace

// Keeps a stored floor usable: 3 becomes 5 and 200 becomes 90.
int limitedBatteryFloor(std::int64_t stored) { return static_cast<int>(std::clamp<std::int64_t>(stored, 5, 90)); }

Decision decide(const std::optional<Session>& session, const Settings& settings, const SystemState& state,
                bool pausedByUser) {
    const auto problem = powerProblem(settings, state);
    const bool lockEnd = lockEnds(settings, state);

    Decision decision;
    if (session) {
        const auto* app = session->length.awaitedApp();
        // The order sets which reason is reported when several apply: time up, then the awaited
        // application's quit, then power, then the lock.
        if (session->endsAt && state.now >= *session->endsAt)
            decision.endSession = EndReason::timeUp();
        else if (app && !state.runningApps.contains(app->bundleID))
            decision.endSession = EndReason::appQuit(app->name);
        else if (problem)
            decision.endSession = problem;
        else if (lockEnd)
            decision.endSession = EndReason::screenLocked();
    }
    const std::optional<Session> continuing = decision.endSession ? std::nullopt : session;

    Hold hold = !continuing ? Hold::none : settings.keepDisplayOn ? Hold::display : Hold::system;

    std::vector<AutomaticApp> running;
    for (const auto& app : settings.automaticApps)
        if (state.runningApps.contains(app.bundleID)) running.push_back(app);
    if (!running.empty()) {
        // A stop by the user outranks the other pauses. A pause leaves hold as the session set it.
        if (pausedByUser)
            decision.automaticPause = AutomaticPause::stoppedByUser();
        else if (problem)
            decision.automaticPause = pauseFor(*problem);
        else if (lockEnd)
            decision.automaticPause = AutomaticPause::screenLocked();
        else {
            const bool display = std::ranges::any_of(running, [](const AutomaticApp& app) { return app.keepDisplayOn; });
            // Relies on Hold being ordered none, system, display: an application that needs only
            // the system must not lower a session's display hold.
            hold = display ? Hold::display : std::max(hold, Hold::system);
            decision.automaticApps = std::move(running);
        }
    }

    // Comes last, so it also lowers a display hold that an automatic application asked for.
    if (state.screenLocked && settings.lockBehavior == LockBehavior::letDisplaySleep && hold == Hold::display)
        hold = Hold::system;

    decision.hold = hold;
    if (continuing) decision.nextCheck = continuing->endsAt;
    // With automatic applications contributing, the hold must outlast the session's end, so it
    // gets no deadline; nextCheck still marks that end.
    if (continuing && decision.automaticApps.empty()) decision.assertionDeadline = continuing->endsAt;
    return decision;
}

std::optional<EndReason> refusal(const Length& length, const Settings& settings, const SystemState& state) {
    if (auto problem = powerProblem(settings, state)) return problem;
    if (const auto* app = length.awaitedApp(); app && !state.runningApps.contains(app->bundleID))
        return EndReason::appQuit(app->name);
    if (lockEnds(settings, state)) return EndReason::screenLocked();
    return std::nullopt;
}

std::optional<EndReason> sleepEndReason(const std::optional<Session>& session, const Settings& settings) {
    if (session && settings.endWhenMacSleeps) return EndReason::macSlept();
    return std::nullopt;
}

Session Session::make(Length length, WallTime started, std::string_view timeZone) {
    Session session{std::move(length), started, std::nullopt};
    if (const auto* duration = std::get_if<Length::Duration>(&session.length.value)) {
        // NaN counts as too short, as every comparison with it fails.
        const double seconds = duration->seconds > 60 ? duration->seconds : 60;
        session.endsAt = adding(started, seconds);
    } else if (const auto* until = std::get_if<Length::Until>(&session.length.value)) {
        const int hour = static_cast<int>(std::clamp<std::int64_t>(until->hour, 0, 23));
        const int minute = static_cast<int>(std::clamp<std::int64_t>(until->minute, 0, 59));
        auto next = CalendarTime::nextClockTime(started, hour, minute, 0, timeZone);
        // If no such clock time can be found, the session ends 24 hours after its start.
        session.endsAt = next ? *next : adding(started, 86400);
    }
    return session;
}

Session Session::extended(double seconds, WallTime now) const {
    // A session without an end has nothing to extend and comes back unchanged.
    if (!endsAt) return *this;
    Session copy = *this;
    // Counts from the later of now and the old end: with 5 minutes left, 600 seconds more give 15,
    // but an end already past gives 10 from now.
    copy.endsAt = adding(std::max(now, *endsAt), seconds);
    return copy;
}

}  // namespace kelvory::KeepAwake
