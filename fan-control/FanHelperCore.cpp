/*
 * Decides who may command the fans, which speeds or speed limit stay in force, and when macOS gets
 * the fans back, with a log line for the notable steps. Client commands first pass the ownership
 * test and then reach the fans through keeper_, which also holds the stored record. A release that
 * can't be confirmed is followed by scheduled checks, told apart by a generation number. Sleep
 * closes wakeGate_ and a full wake opens it; in between, a limit stays on but paused. The periodic
 * tick drives re-takes, limit steps and the silence and holding lines, while status gathers the
 * same state for callers.
 */
#include "fan-control/FanHelperCore.hpp"

#include "fan-helper/records/FanHelperIdentity.hpp"

#include <cmath>

#include <fmt/core.h>

#include "platform/foundation/NumberText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

// Keeps a reference, so the keeper must outlive this object.
FanHelperCore::FanHelperCore(FanKeeper& keeper) : keeper_(keeper) {}

std::string FanHelperCore::rpmText(double rpm) {
    return WholeNumber::roundedText(rpm);
}

// Lists fans in ascending index order because the map is sorted: {0: 2000, 1: 2200} gives "fan 0
// at 2000 rpm, fan 1 at 2200 rpm".
std::string FanHelperCore::speedsText(const std::map<int, double>& speeds) {
    if (speeds.empty()) return "no fan";
    std::string text;
    for (const auto& [fan, rpm] : speeds) {
        if (!text.empty()) text += ", ";
        text += fmt::format("fan {} at {} rpm", fan, rpmText(rpm));
    }
    return text;
}

// An owner counts as live while it is both connected and within the watchdog's time. One that
// fails either test stays recorded as owner, but no longer blocks other clients.
bool FanHelperCore::ownerIsLive(double now) const {
    return owner_ && connected_.contains(*owner_) && !watchdog_.expired(now);
}

// Spreads the controller's single wish over the fans by the ratios measureWish has gathered.
// Returns nothing when there are no fans or the wish isn't plausible, and callers treat that as
// "unknown", not as zero.
std::optional<std::map<int, double>> FanHelperCore::macOSWishes() const {
    auto wish = FanWishEstimator::plausibleWish(controllerWish());
    if (keeper_.writer().fans().empty()) return std::nullopt;
    if (!wish) return std::nullopt;
    std::map<int, FanLimits> limits;
    for (const auto& fan : keeper_.writer().fans()) limits[fan.index] = fan.limits;
    return FanWishEstimator::estimate(limits, wishEstimator.ratios, *wish);
}

void FanHelperCore::clientConnected(std::uint64_t client) {
    connected_.insert(client);
    record(fmt::format("client {} connected", client));
}

void FanHelperCore::clientDisconnected(std::uint64_t client) {
    // An unknown client, or one already removed, ends here without a log line.
    if (connected_.erase(client) == 0) return;
    if (owner_ != client) {
        record(fmt::format("client {} disconnected", client));
        return;
    }
    // Losing the owner gives nothing back: the held speeds stay, and the next client to set a
    // speed adopts them in setSpeed.
    owner_.reset();
    watchdog_.clear();
    ownerSilenceLogged_ = false;
    if (keeper_.holdsAny())
        record(fmt::format("client {} (owner) disconnected; keeping {}", client, speedsText(keeper_.speeds())));
    else
        record(fmt::format("client {} (owner) disconnected", client));
}

void FanHelperCore::heartbeat(std::uint64_t client, std::optional<bool> isFullWake, double now) {
    // Any client may report a full wake, so this comes before the owner test; the beat below
    // counts for the owner alone.
    if (isFullWake.value_or(false)) fullWake(fmt::format("Kelvory (client {})", client), now);
    if (owner_ != client) return;
    watchdog_.beat(now);
    if (ownerSilenceLogged_) {
        ownerSilenceLogged_ = false;
        record(fmt::format("client {} (owner) responds again", client));
    }
}

// Switches the limit off both in memory and in the stored record. If the record kept it,
// resumeLimitFromRecord would bring the limit back. The record is copied first so that its other
// fields survive the rewrite.
void FanHelperCore::clearLimit() {
    limit_.reset();
    limitHoldingSince_.reset();
    FanHoldRecord changed = keeper_.record();
    changed.limit.reset();
    keeper_.writeRecord(changed);
}

// Holds one fan at a fixed speed and makes the caller the owner. A fixed speed and a limit exclude
// each other, so an active or recorded limit is dropped first. Ownership, the watchdog and the
// speed log change after the keeper has accepted the speed; a refused speed leaves them alone.
std::optional<HelperError> FanHelperCore::setSpeed(int fan, double rpm, double now, std::uint64_t client) {
    if (stopping_) return HelperError::busy;
    if (owner_ && *owner_ != client && ownerIsLive(now)) return HelperError::busy;
    FanWriter& writer = keeper_.writer();
    // With nothing held and no fan out of automatic mode, an unreadable release state means the
    // starting point is unknown, so no fan is taken.
    if (!keeper_.holdsAny() && !writer.anyNotAutomatic() &&
        writer.releaseState().kind == FanWriter::ReleaseState::Kind::unreadable)
        return HelperError::smcUnreadable;
    if (limit_ || keeper_.recordedLimit()) {
        clearLimit();
        record(fmt::format("client {}: the limit is off (a speed was picked)", client));
    }
    // Both answers must be read before hold, which changes what is held and parked.
    bool heldBefore = keeper_.holdsAny();
    bool wasParked = keeper_.parked().contains(fan);
    auto target = keeper_.hold(fan, rpm, now);
    if (!target) return target.error();
    // A fan that is held again no longer awaits confirmation of its release. When it was the last
    // one waiting, the new generation makes the check already scheduled return without effect.
    if (!recheckFans_.empty() && recheckFans_.erase(fan) && recheckFans_.empty()) {
        ++recheckGeneration_;
        recheckAttempt_.reset();
    }
    if (owner_ != client) {
        // Remembered before it is overwritten, to tell two cases apart in the log: no previous
        // owner means the helper's own kept speeds are adopted, a previous one means a takeover. A
        // live previous owner has already led to busy above.
        auto previous = owner_;
        owner_ = client;
        ownerSilenceLogged_ = false;
        if (!previous && heldBefore)
            record(fmt::format("client {} adopts the speeds the helper keeps: {}", client,
                               speedsText(keeper_.speeds())));
        else if (previous)
            record(fmt::format("client {} takes over from client {}, which left or stopped responding", client,
                               *previous));
    }
    watchdog_.beat(now);
    // Picking a speed for a parked fan is logged even if the number hardly changed, since it marks
    // the fan being taken back from another app.
    if (wasParked) {
        loggedSpeeds_[fan] = *target;
        // Compares with the last logged speed, not the last set one, so small steps add up. If the
        // tolerance were 50 and 2000 was logged, 2030 stays silent, and 2060 is logged because it
        // is 60 away from 2000.
        record(fmt::format("client {}: fan {} at {} rpm (the user picked a speed again; taking it back from the other app)",
                           client, fan, rpmText(*target)));
    } else if (auto logged = loggedSpeeds_.find(fan);
               logged == loggedSpeeds_.end() || std::fabs(logged->second - *target) >= speedLogTolerance) {
        loggedSpeeds_[fan] = *target;
        record(fmt::format("client {}: fan {} at {} rpm", client, fan, rpmText(*target)));
    }
    return std::nullopt;
}

// Logs the power-on and writes nothing to the fans; held speeds wait for fullWake.
void FanHelperCore::poweredOn() {
    if (!wakeGate_.poweredOn()) return;
    std::string line = "wake: the system powered on (a dark wake until the display comes on)";
    if (keeper_.holdsAny())
        line += "; waiting for a full wake before re-applying " + speedsText(keeper_.speeds());
    record(line);
}

void FanHelperCore::fullWake(const std::string& source, double now) {
    // The gate is told even while stopping, so its state stays right; the stopping test comes
    // after it and blocks the writes to the fans.
    if (!wakeGate_.fullWake()) return;
    if (stopping_) return;
    // With a limit on there are no fixed speeds to re-apply, so keeper_.wake is skipped and the
    // controller starts watching again.
    if (limit_) {
        limit_->resumeAfterWake(now);
        limitRestarted();
        record(fmt::format("full wake ({}): the limit ({} rpm) watches macOS again", source, rpmText(limit_->limit)));
        return;
    }
    auto applied = keeper_.wake(now);
    if (!applied.empty())
        record(fmt::format("full wake ({}): re-applying {}", source, speedsText(applied)));
    else if (keeper_.holdsAny())
        record(fmt::format("full wake ({}): keeping {}", source, speedsText(keeper_.speeds())));
    else
        record(fmt::format("full wake ({}): nothing held", source));
}

}  // namespace kelvory

namespace kelvory {

namespace {
const std::string sigtermWho = "SIGTERM (helper removed or Mac shutting down)";
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later; until it is handled it reads as unreadable.
std::string FanHelperCore::stateText(const FanWriter::ReleaseState& state) {
    switch (state.kind) {
    case FanWriter::ReleaseState::Kind::clean: return "clean";
    case FanWriter::ReleaseState::Kind::taken: return "taken";
    case FanWriter::ReleaseState::Kind::unreadable: break;
    }
    return "unreadable(\"" + state.reason + "\")";
}

// Turns a release state into the error a client sees. giveBack starts its checks on exactly the
// two errors produced here.
std::optional<HelperError> FanHelperCore::errorOf(const FanWriter::ReleaseState& state) {
    switch (state.kind) {
    case FanWriter::ReleaseState::Kind::clean: return std::nullopt;
    case FanWriter::ReleaseState::Kind::taken: return HelperError::writeFailed;
    case FanWriter::ReleaseState::Kind::unreadable: break;
    }
    return HelperError::smcUnreadable;
}

// The three fields belong together: if the logged flag stayed set, the silence of a later owner
// would go unreported.
void FanHelperCore::clearOwner() {
    owner_.reset();
    watchdog_.clear();
    ownerSilenceLogged_ = false;
}

// Stops pending checks without having to withdraw the scheduled call. If generation 4 is
// scheduled, this makes it 5, and recheckRelease(4) returns at its first test.
void FanHelperCore::cancelRecheck() {
    ++recheckGeneration_;
    recheckAttempt_.reset();
    recheckFans_.clear();
}

// Ends the checks because the release was confirmed, so a reset that was recorded as unverified is
// now marked verified.
void FanHelperCore::confirmRecheck() {
    cancelRecheck();
    if (lastReset_) lastReset_->verified = true;
}

// Picks the fans to check after a release: those the plan releases, plus those of unknown state
// that the writer knows. Callers ask for it before giveBackAll, while the plan still describes
// what is held.
std::set<int> FanHelperCore::recheckSetOf(const FanKeeper::GiveBackPlan& plan) const {
    std::set<int> fans = plan.release;
    for (int fan : plan.unknown)
        if (keeper_.writer().fan(fan)) fans.insert(fan);
    return fans;
}

// Names the fans that macOS wanted to run faster than the helper held them. It needs the held
// targets, so it must run before the release. If the margin were 100, a target of 2000 and a wish
// of 3000 gives "; macOS takes fan 0 at 3000 rpm back (it wanted that much)".
std::string FanHelperCore::macOSTakesText(const std::set<int>& fans) const {
    auto wishes = macOSWishes();
    if (!wishes) return "";
    std::string parts;
    for (int fan : fans) {
        auto target = keeper_.speed(fan);
        auto wish = wishes->find(fan);
        // The comparison is negated on purpose of logic: with a NaN on either side it is false, so
        // the fan is skipped rather than listed.
        if (!target || wish == wishes->end() || !(wish->second - *target > macOSTakesMargin)) continue;
        if (!parts.empty()) parts += ", ";
        parts += fmt::format("fan {} at {} rpm", fan, rpmText(wish->second));
    }
    return parts.empty() ? "" : "; macOS takes " + parts + " back (it wanted that much)";
}

// Returns one fan to automatic control. A failed or unreadable release is reported to the client
// at once and also checked again in the background, so the error returned here may be followed by
// a confirmation in the log.
std::optional<HelperError> FanHelperCore::giveBack(int fan, std::uint64_t client, double now) {
    if (owner_ && *owner_ != client && ownerIsLive(now)) {
        record(fmt::format("client {}: give fan {} back -> refused: client {} owns the fans and is live", client, fan,
                           *owner_));
        return HelperError::busy;
    }
    // A limit covers all the fans together, so setting one of them to Auto ends the limit and
    // returns every fan.
    if (limitIsOn()) {
        record(fmt::format("client {}: fan {} set to Auto: the limit is off", client, fan));
        return giveEveryFanBack(client, false, now).error;
    }
    auto tail = macOSTakesText({fan});
    auto result = keeper_.giveBack(fan);
    std::optional<HelperError> error = result ? errorOf(*result) : std::optional(result.error());
    loggedSpeeds_.erase(fan);
    // Ownership lasts as long as something is held; with the last fan gone, any client may start
    // afresh.
    if (!keeper_.holdsAny()) clearOwner();
    // Other errors start no check, because they don't leave a release waiting to be confirmed by
    // the hardware.
    bool checking = error == HelperError::writeFailed || error == HelperError::smcUnreadable;
    if (checking) startRecheck(0, {fan});
    std::string outcome = error ? std::string(caseName(*error)) + (checking ? ", checking again" : "") : "ok";
    record(fmt::format("client {}: give fan {} back (Auto) -> {}: {}{}", client, fan, outcome,
                       keeper_.writer().smcStateText(), tail));
    return error;
}

// Ends the limit, the held speeds and the ownership in one go. With stop set, the ownership test
// is skipped, so a live owner can't hold up the shutdown. The result carries both the state and
// its error; a refusal carries the error alone.
FanHelperCore::GiveBackResult FanHelperCore::giveEveryFanBack(std::uint64_t client, bool stop, double now) {
    if (!stop && owner_ && *owner_ != client && ownerIsLive(now)) {
        record(fmt::format("client {}: give every fan back -> refused: client {} owns the fans and is live", client,
                           *owner_));
        return {std::nullopt, HelperError::busy};
    }
    std::string who = stop ? sigtermWho : fmt::format("client {}", client);
    ResetReason reason = stop ? ResetReason::helperStopping() : ResetReason::clientRequest();
    if (limitIsOn()) {
        clearLimit();
        record(who + ": the limit is off");
    }
    // Both lines read what is held now and would come out empty or wrong after giveBackAll.
    auto recheck = recheckSetOf(keeper_.planGiveBack());
    auto tail = macOSTakesText(keeper_.heldFans());
    auto state = keeper_.giveBackAll();
    // The sequence number grows with each reset, so a reader can tell a new one from one already
    // seen. An unclean state is recorded as unverified until confirmRecheck.
    lastReset_ = ResetEvent{++resetSequence_, reason, state.isClean()};
    loggedSpeeds_.clear();
    clearOwner();
    // A clean state ends older checks too. If it isn't clean but there is no fan to check, checks
    // already under way simply carry on.
    if (state.isClean())
        cancelRecheck();
    else if (!recheck.empty())
        startRecheck(0, recheck);
    record(fmt::format("{}: give every fan back -> {}: {}{}", who, stateText(state), keeper_.writer().smcStateText(),
                       tail));
    return {state, errorOf(state)};
}

// Releases the fans while the limit stays on, so unlike giveEveryFanBack it leaves the owner, the
// recorded limit and lastReset_ alone. The limit argument is for setLimit, which calls this before
// limit_ exists; otherwise the controller's own value replaces it. Without a finite value the log
// shows "?".
void FanHelperCore::giveBackForLimit(const std::string& reason, std::optional<double> limit) {
    auto recheck = recheckSetOf(keeper_.planGiveBack());
    auto state = keeper_.giveBackAll();
    loggedSpeeds_.clear();
    limitHoldingSince_.reset();
    if (state.isClean())
        cancelRecheck();
    else if (!recheck.empty())
        startRecheck(0, recheck);
    std::string hottest;
    if (limit_) {
        limit = limit_->limit;
        if (auto m = limit_->medianCelsius()) hottest = fmt::format("; hottest {:.1f} °C", *m);
    }
    record(fmt::format(
        "limit {} rpm: the fans go back to macOS; for 15 s a falling target above the limit is let be ({}){} -> {}: {}",
        limit && std::isfinite(*limit) ? rpmText(*limit) : "?", reason, hottest, stateText(state), keeper_.writer().smcStateText()));
}

// Schedules the next check. Attempt 0 means a new release: its fans join those already being
// checked and the delays start over. With fan 0 under check, releasing fan 1 gives the set {0, 1}
// at attempt 0. Later attempts keep the set as it is.
void FanHelperCore::startRecheck(std::int64_t attempt, const std::set<int>& fans) {
    if (attempt == 0) {
        // Must look at recheckAttempt_ before it is set below, as that is how a running check is
        // recognised.
        if (!recheckAttempt_) recheckFans_.clear();
        recheckFans_.insert(fans.begin(), fans.end());
    }
    // Makes the newest schedule the valid one; a call still due from an earlier schedule finds its
    // number outdated.
    ++recheckGeneration_;
    recheckAttempt_ = attempt;
    scheduleRecheck(ReleaseRecheck::delay(attempt), recheckGeneration_);
}

FanWriter::ReleaseState FanHelperCore::checkReleaseNow() { return keeper_.recheckGiveBack(recheckFans_); }

// Runs when a scheduled check falls due. It either confirms the release or schedules the next
// attempt, so checking goes on until the state is clean or something cancels it.
void FanHelperCore::recheckRelease(std::int64_t generation) {
    if (generation != recheckGeneration_ || !recheckAttempt_) return;
    auto state = checkReleaseNow();
    std::int64_t attempt = *recheckAttempt_;
    if (!state.isClean()) {
        std::int64_t next = attempt + 1;
        bool worth = state.kind == FanWriter::ReleaseState::Kind::unreadable || ReleaseRecheck::shouldReport(next);
        // Thins out the log of a long wait: checks 1 to 4 may be logged, then 10, 20, 30 and so
        // on.
        if (worth && (next < 5 || next % 10 == 0))
            record(fmt::format("give-back still unconfirmed (check {}): {}; next check in {}", next, stateText(state),
                               secondsText(ReleaseRecheck::delay(next))));
        startRecheck(next, recheckFans_);
        return;
    }
    confirmRecheck();
    // Attempts count from 0, so success on the first check is reported as 1.
    record(fmt::format("give-back confirmed after {} more checks: {}", attempt + 1, keeper_.writer().smcStateText()));
}

// Returns true on the first call alone, so the caller can run the retirement once. It also sets
// stopping_, which ends ticks and makes setSpeed and setLimit answer busy, but it releases no fan.
bool FanHelperCore::markRetired() {
    if (retired_) return false;
    retired_ = true;
    stopping_ = true;
    return true;
}

// Waits in place for a pending release instead of relying on the scheduled checks. Pausing is left
// to the caller's function and comes before each check. Once confirmed, recheckAttempt_ is empty
// and the remaining rounds pass without a pause.
void FanHelperCore::awaitRelease(const std::function<void(double)>& pause) {
    for (int round = 0; round < releaseWaitRounds; ++round) {
        if (!recheckAttempt_) continue;
        pause(1);
        if (checkReleaseNow().isClean()) confirmRecheck();
    }
}

std::string FanHelperCore::retireSummary(const std::string& reason, const std::optional<std::string>& build) const {
    std::string held = keeper_.holdsAny() ? "keeping " + speedsText(keeper_.speeds()) + " for the next helper"
                                          : "nothing held";
    std::string limit;
    // Reads the recorded limit rather than limit_, since the record is what the next helper
    // resumes from.
    if (auto l = keeper_.recordedLimit())
        limit = fmt::format("; the limit ({} rpm) stays on for the next helper", rpmText(*l));
    std::string unconfirmed = recheckAttempt_ ? "; a give-back is still unconfirmed" : "";
    return fmt::format("retire: {} (build {}); {}{}{}; exiting 0", reason, build.value_or("unknown"), held, limit,
                       unconfirmed);
}

// Unlike retiring, stopping returns the fans. stopping_ is set first so that no new speed or limit
// is accepted afterwards.
void FanHelperCore::stop(double now) {
    stopping_ = true;
    FanWriter& writer = keeper_.writer();
    // The fans are left untouched only if every sign agrees: nothing held, no fan out of automatic
    // mode, no possible leftover hold, no pending check, and an empty plan. Any doubt leads to the
    // full release below.
    if (!keeper_.holdsAny() && !writer.anyNotAutomatic() && !writer.mayHoldFans() && !recheckAttempt_) {
        auto plan = keeper_.planGiveBack();
        if (plan.release.empty() && plan.unknown.empty()) {
            if (limitIsOn()) {
                clearLimit();
                record(sigtermWho + ": the limit is off; nothing held");
            } else {
                record(sigtermWho + ": nothing held");
            }
            return;
        }
    }
    // The client number 0 has no effect here, because stop skips the ownership test and supplies
    // its own name for the log.
    giveEveryFanBack(0, true, now);
}

}  // namespace kelvory

namespace kelvory {

namespace {
std::string causeText(FanLossCause cause) {
    switch (cause) {
    case FanLossCause::reclaimedBySystem: return "macOS took it back";
    case FanLossCause::unlockTimedOut: return "macOS didn't hand it over";
    case FanLossCause::stateUnreadable: return "its mode can't be read";
    case FanLossCause::anotherApp: break;
    }
    return "another app set its own speed";
}
}  // namespace

// Hands the fans to macOS for the sleep while remembering what to restore. The gate closes first,
// which keeps limitStep idle until a full wake. A limit stays on and is paused; fixed speeds stay
// with the keeper for fullWake.
void FanHelperCore::willSleep(double now) {
    wakeGate_.sleep();
    if (!limit_) {
        auto state = keeper_.willSleep();
        if (!state) {
            // The keeper had nothing to report, but an earlier release may still be unconfirmed,
            // so it gets one more check before the Mac sleeps.
            if (recheckAttempt_ && checkReleaseNow().isClean()) confirmRecheck();
            return;
        }
        if (state->isClean()) cancelRecheck();
        record(fmt::format("sleep: macOS has the fans until a full wake ({}); remembering {}", stateText(*state),
                           speedsText(keeper_.speeds())));
        return;
    }
    // Release first, then pause: giveBackForLimit takes the limit and the temperature for its log
    // line from the running controller.
    if (limit_->phase == FanLimitController::Phase::holding || keeper_.holdsAny()) giveBackForLimit("sleep");
    limit_->pauseForSleep(now);
    limitHoldingSince_.reset();
    record(fmt::format("sleep: the limit ({} rpm) stays on; macOS has the fans until a full wake",
                       rpmText(limit_->limit)));
}

// Words a keeper event for the log. The count of losses appears from the second one on, so a first
// loss stays short and a third adds "(3 times in the last 10 min)".
std::string FanHelperCore::eventText(const FanKeeper::Event& e) {
    using K = FanKeeper::Event::Kind;
    switch (e.kind) {
    case K::lost:
        return fmt::format("fan {}: {}{}; re-taking in {}; other fans untouched", e.fan, causeText(e.cause),
                           e.recentLosses >= 2 ? fmt::format(" ({} times in the last 10 min)", e.recentLosses) : "",
                           secondsText(e.retryIn));
    case K::retaking: return fmt::format("fan {}: re-taking (attempt {})", e.fan, e.attempt);
    case K::retakeFailed:
        return fmt::format("fan {}: attempt {} failed ({}); next in {}", e.fan, e.attempt, causeText(e.cause),
                           secondsText(e.retryIn));
    case K::retaken:
        return fmt::format("fan {}: re-taken after {} attempt{}", e.fan, e.attempt, e.attempt == 1 ? "" : "s");
    case K::parkedForOtherApp: break;
    }
    return fmt::format("fan {}: another app is controlling it; nothing written to it until a speed is picked again",
                       e.fan);
}

// Runs the periodic work: the keeper's re-takes first, then the limit, then the reminders, so that
// the reminders describe the result of this round.
void FanHelperCore::tick(double now) {
    if (stopping_) return;
    using K = FanKeeper::Event::Kind;
    for (const auto& event : keeper_.tick(now)) {
        std::string key;
        switch (event.kind) {
        case K::lost:
            // The first two recent losses are logged in full. From the third on they share a key
            // per fan, which lets the coalescer hold back repeats of a fan that keeps being lost.
            if (event.recentLosses >= 3) key = fmt::format("lost {}", event.fan);
            break;
        case K::retaking: key = fmt::format("retaking {}", event.fan); break;
        case K::retakeFailed: key = fmt::format("failed {}", event.fan); break;
        case K::retaken: key = fmt::format("retaken {}", event.fan); break;
        case K::parkedForOtherApp: break;
        }
        auto line = eventText(event);
        // An empty key means the line is written as it is; otherwise the coalescer decides, and an
        // empty answer writes nothing.
        if (key.empty())
            record(line);
        else if (auto let = coalescer_.coalesce(line, key, now))
            record(*let);
    }
    limitStep(now);
    // Silence is logged once, until the owner answers or ownership changes. The speeds are kept on
    // purpose of the same rule as in clientDisconnected.
    if (owner_ && keeper_.holdsAny() && watchdog_.expired(now) && !ownerSilenceLogged_) {
        ownerSilenceLogged_ = true;
        record(fmt::format("client {} (owner) sent no heartbeat for {} s; keeping {}", *owner_,
                           WholeNumber::truncatedText(watchdog_.timeout), speedsText(keeper_.speeds())));
    }
    // The first tick with a held fan just starts the interval, so the first holding line comes one
    // full interval later. Holding nothing resets it.
    if (!keeper_.holdsAny()) {
        lastHoldingLine_.reset();
    } else if (!lastHoldingLine_) {
        lastHoldingLine_ = now;
    } else if (now - *lastHoldingLine_ >= holdingLineInterval) {
        lastHoldingLine_ = now;
        record(holdingLine());
    }
}

// A fan out of automatic mode counts even during sleep; re-takes, held speeds and the limit count
// only while awake.
bool FanHelperCore::isActive() const {
    if (keeper_.writer().anyNotAutomatic()) return true;
    if (!keeper_.retakes().empty() && !keeper_.isAsleep()) return true;
    if (keeper_.holdsAny() && !keeper_.isAsleep()) return true;
    return limit_ && !limit_->asleep;
}

std::string FanHelperCore::limitLine(const FanLimitController& limit) {
    return fmt::format("limit {} rpm, {}; ", rpmText(limit.limit), FanLimitController::phaseText(limit.phase));
}

std::string FanHelperCore::retakeText(const HelperFanStatus& status) {
    if (!status.retake) return "";
    if (status.retake->waitingForOtherApp == true) return ", another app controls it";
    return fmt::format(", re-taking (attempt {})", status.retake->attempt);
}

// Puts the wanted, read-back and measured speeds side by side, as in "fan 0 target 2400 (reads
// 2398) actual 2391 rpm", followed by the control state and any re-take. An unreadable measured
// speed is stated, while a missing read-back is left out.
std::string FanHelperCore::fanLine(const HelperFanStatus& status) const {
    int fan = static_cast<int>(status.index);
    std::string line = fmt::format("fan {} ", fan);
    auto held = keeper_.speed(fan);
    line += held ? "target " + rpmText(*held) : "auto";
    if (status.targetReadback) line += " (reads " + rpmText(*status.targetReadback) + ")";
    auto actual = actualRPM(fan);
    line += actual ? " actual " + rpmText(*actual) + " rpm" : " actual unreadable";
    line += " " + std::string(caseName(status.control)) + retakeText(status);
    return line;
}

std::string FanHelperCore::holdingLine() {
    std::string line = "holding: ";
    if (limit_) line += limitLine(*limit_);
    std::string fans;
    for (const auto& status : keeper_.fanStatuses()) {
        if (!fans.empty()) fans += "; ";
        fans += fanLine(status);
    }
    return line + fans + "; " + temperatures();
}

}  // namespace kelvory

namespace kelvory {

// Fits one limit to all fans: at least the highest minimum, at most the highest maximum. With fans
// of 1200 to 5900 and 1300 to 6200, a request of 1000 becomes 1300, 7000 becomes 6200 and 3000
// stays. One fan with implausible limits rejects the whole request, as does a value that isn't
// finite.
std::optional<double> FanHelperCore::checkedLimit(double rpm) const {
    const auto& fans = keeper_.writer().fans();
    if (!std::isfinite(rpm) || fans.empty()) return std::nullopt;
    double lowest = -INFINITY, highest = -INFINITY;
    for (const auto& fan : fans) {
        if (!fan.limits.isSane()) return std::nullopt;
        lowest = std::max(lowest, fan.limits.minimum);
        highest = std::max(highest, fan.limits.maximum);
    }
    return std::min(highest, std::max(rpm, lowest));
}

// Turns the limit on, moves it, or with no value turns it off. All tests come before the first
// change, so a refused request leaves owner, record and fans as they were.
std::optional<HelperError> FanHelperCore::setLimit(std::optional<double> rpm, std::uint64_t client, double now) {
    if (stopping_) return HelperError::busy;
    if (owner_ && *owner_ != client && ownerIsLive(now)) return HelperError::busy;
    if (!rpm) {
        // Switching off what is already off succeeds without touching the fans or the log.
        if (!limitIsOn() && !keeper_.holdsAny()) return std::nullopt;
        return giveEveryFanBack(client, false, now).error;
    }
    if (!std::isfinite(*rpm)) return HelperError::badRequest;
    if (keeper_.writer().fans().empty()) return HelperError::unsupportedHardware;
    auto checked = checkedLimit(*rpm);
    if (!checked) return HelperError::unsafeFanLimits;
    double L = *checked;
    if (owner_ != client) {
        owner_ = client;
        ownerSilenceLogged_ = false;
    }
    watchdog_.beat(now);
    FanHoldRecord withLimit = keeper_.record();
    withLimit.limit = L;
    if (!limit_) {
        // The record gets the limit before the fans change hands, and limit_ is created after the
        // release of the fixed speeds, which is why L is passed along.
        keeper_.writeRecord(withLimit);
        auto plan = keeper_.planGiveBack();
        if (keeper_.holdsAny() || !plan.release.empty() || !plan.unknown.empty())
            giveBackForLimit("the limit replaces the fixed speeds", L);
        limit_ = FanLimitController(L, now);
        // A limit set before the full wake starts paused; fullWake resumes it.
        if (!wakeGate_.isOpen()) limit_->pauseForSleep(now);
        limitHoldingSince_.reset();
        limitRestarted();
        record(fmt::format("client {}: limit on: never above {} rpm; macOS controls the fans below it", client,
                           rpmText(L)));
    } else if (std::fabs(limit_->limit - L) >= 1) {
        double old = limit_->limit;
        keeper_.writeRecord(withLimit);
        auto moves = limit_->changeLimit(L, keeper_.speeds());
        record(fmt::format("client {}: limit {} rpm (was {})", client, rpmText(L), rpmText(old)));
        if (!moves.empty()) applyLimitAction(moves, "the limit moved", false, now);
    }
    return std::nullopt;
}

// Takes up a limit left in the record. The fans may differ from those it was set on, so it is
// checked again: an unusable limit is removed, and one that shifts by 1 rpm or more is written
// back.
void FanHelperCore::resumeLimitFromRecord(double now) {
    auto R = keeper_.recordedLimit();
    if (!R || limit_) return;
    auto checked = checkedLimit(*R);
    if (!checked) {
        clearLimit();
        record(fmt::format("limit in the record ({} rpm) can't be used on these fans: the limit is off", rpmText(*R)));
        return;
    }
    double L = *checked;
    if (std::fabs(L - *R) >= 1) {
        FanHoldRecord changed = keeper_.record();
        changed.limit = L;
        keeper_.writeRecord(changed);
    }
    limitRestarted();
    limit_ = FanLimitController(L, now);
    // Speeds still held at this point mean the limit was holding the fans, so the controller
    // starts in that phase instead of watching macOS. The holding time counts from now.
    if (keeper_.holdsAny()) {
        limit_->phase = FanLimitController::Phase::holding;
        limitHoldingSince_ = clock();
        record(fmt::format("limit {} rpm resumed from the record: holding {}; they go back once the Mac cools from here",
                           rpmText(L), speedsText(keeper_.speeds())));
    } else {
        record(fmt::format("limit {} rpm resumed from the record: macOS controls the fans", rpmText(L)));
    }
}

void FanHelperCore::limitStep(double now) {
    if (!limit_ || !wakeGate_.isOpen() || !limit_->isDue(now)) return;
    auto sample = limitSample(now);
    // Asked before step, which may change the controller's state; the line below is meant for a
    // sample taken during the grace time.
    bool wasInGrace = limit_->inGrace(now);
    auto action = limit_->step(sample);
    if (wasInGrace && limit_->releasedAt) {
        std::string parts;
        for (const auto& [fan, state] : sample.fans) {
            std::string target;
            using K = FanLimitSample::Fan::Kind;
            switch (state.kind) {
            case K::macOS: target = rpmText(state.rpm); break;
            case K::held: target = fmt::format("held({})", doubleDescription(state.rpm)); break;
            case K::settling: target = "settling"; break;
            case K::otherApp: target = "otherApp"; break;
            case K::unreadable: target = "unreadable"; break;
            }
            auto actual = sample.actual.find(fan);
            if (!parts.empty()) parts += "; ";
            parts += fmt::format("fan {} target {} actual {}", fan, target,
                                 actual == sample.actual.end() ? "?" : rpmText(actual->second));
        }
        record(fmt::format("limit {} rpm: +{} s after the release: {}", rpmText(limit_->limit),
                           rpmText(now - *limit_->releasedAt), parts));
    }
    if (!action) return;
    // Take and move both set speeds, but a move may be coalesced in the log because it can recur
    // as the limit follows macOS. Release returns the fans and leaves the limit on.
    switch (action->kind) {
    case FanLimitController::Action::Kind::take: applyLimitAction(action->targets, action->message, false, now); break;
    case FanLimitController::Action::Kind::move: applyLimitAction(action->targets, action->message, true, now); break;
    case FanLimitController::Action::Kind::release: giveBackForLimit(action->message); break;
    }
}

// Holds the fans at the speeds the limit controller asked for. A fan that fails doesn't stop the
// others; its error is added to the log line.
void FanHelperCore::applyLimitAction(const std::map<int, double>& targets, const std::string& message, bool move,
                                     double now) {
    if (!limit_) return;
    std::map<int, double> held;
    std::string failures;
    for (const auto& [fan, rpm] : targets) {
        // As in setSpeed, a fan taken again leaves the release check, and the check ends with its
        // last fan.
        if (recheckAttempt_ && recheckFans_.erase(fan) && recheckFans_.empty()) cancelRecheck();
        // Caps the target once more, so no speed above the limit is requested whatever the
        // controller asked for.
        auto result = keeper_.hold(fan, std::min(limit_->limit, rpm), now);
        if (result) {
            held[fan] = *result;
        } else {
            if (!failures.empty()) failures += ", ";
            failures += fmt::format("fan {}: {}", fan, caseName(result.error()));
        }
    }
    // Nothing was taken and nothing was held before, so the controller must be put back to
    // watching macOS; otherwise it would believe it holds the fans.
    if (held.empty() && !keeper_.holdsAny()) {
        limit_->backToMacOS(now);
        record(fmt::format("limit {} rpm: couldn't take the fans ({}; {}); macOS keeps them", rpmText(limit_->limit),
                           message, failures));
        return;
    }
    // Set on the first take alone, so later moves don't restart the holding time.
    if (!limitHoldingSince_) limitHoldingSince_ = clock();
    std::string line = fmt::format("limit {} rpm: {}; holding {}", rpmText(limit_->limit), message, speedsText(held));
    if (auto m = limit_->medianCelsius()) line += fmt::format("; hottest {:.1f} °C", *m);
    if (!failures.empty()) line += "; " + failures;
    if (!move)
        record(line);
    else if (auto let = coalescer_.coalesce(line, "limit follows", now))
        record(*let);
}

// Collects what the limit controller needs for one step. The order of the tests matters: what the
// keeper knows (parked, held) goes before what the hardware reads, so a held fan isn't mistaken
// for another app's.
FanLimitSample FanHelperCore::limitSample(double now) {
    FanLimitSample sample;
    sample.now = now;
    FanWriter& writer = keeper_.writer();
    std::map<int, double> macOSTargets;
    bool allMacOS = true;
    for (const auto& fan : writer.fans()) {
        int i = fan.index;
        FanLimitSample::Fan state;
        if (keeper_.parked().contains(i)) {
            state = FanLimitSample::Fan::otherApp();
        } else if (auto held = keeper_.speed(i)) {
            state = FanLimitSample::Fan::held(*held);
        } else if (auto mode = writer.readMode(i); !mode) {
            state = FanLimitSample::Fan::unreadable();
        } else {
            auto target = writer.readTarget(i);
            // Mode 1 on a fan the keeper doesn't hold has two readings: with the helper's own
            // target still in place the release is settling, with a different one another app is
            // in control.
            if (*mode == 1)
                state = keeper_.isOwnTarget(i, target, false) ? FanLimitSample::Fan::settling()
                                                              : FanLimitSample::Fan::otherApp();
            else
                state = target ? FanLimitSample::Fan::macOS(*target) : FanLimitSample::Fan::unreadable();
        }
        if (state.kind == FanLimitSample::Fan::Kind::macOS)
            macOSTargets[i] = state.rpm;
        else
            allMacOS = false;
        sample.fans[i] = state;
        if (auto actual = actualRPM(i)) sample.actual[i] = *actual;
    }
    // The ratios are learned only when macOS drives every fan, since one foreign or held target
    // would distort them. This comes before macOSWishes below, which uses them.
    if (allMacOS && !macOSTargets.empty()) measureWish(macOSTargets, now);
    sample.hottest = hottestCelsius();
    sample.wishes = macOSWishes();
    return sample;
}

// Learns how the fans' targets relate to each other. When the estimator reports no change the
// method ends without a log line.
void FanHelperCore::measureWish(const std::map<int, double>& targets, double now) {
    std::map<int, FanLimits> limits;
    for (const auto& fan : keeper_.writer().fans()) limits[fan.index] = fan.limits;
    if (!wishEstimator.update(targets, limits)) return;
    std::string ratios;
    for (const auto& [fan, ratio] : wishEstimator.ratios) {
        if (!ratios.empty()) ratios += ", ";
        ratios += fmt::format("fan {} {:.3f}", fan, ratio);
    }
    if (auto let = coalescer_.coalesce("macOS's wish: fan ratios to fan 0 measured: " + ratios, "wish ratios", now))
        record(*let);
}

}  // namespace kelvory

namespace kelvory {

std::string FanHelperCore::ownerText(double now) const {
    if (!owner_) return keeper_.holdsAny() ? "none: the helper keeps the speeds by itself" : "none";
    if (ownerIsLive(now)) return fmt::format("client {}", *owner_);
    return fmt::format("client {}, gone or not responding; the helper keeps the speeds", *owner_);
}

// Finds two kinds of fans: those whose re-take waits for the other app, and those in mode 1 though
// the helper counts them as automatic and isn't re-taking them.
std::optional<std::string> FanHelperCore::otherAppText(const std::vector<HelperFanStatus>& fans) {
    std::string list;
    for (const auto& f : fans) {
        bool waiting = f.retake && f.retake->waitingForOtherApp == true;
        bool foreign = f.control == HelperFanControl::automatic && f.modeReadback == std::uint8_t{1} && !f.retake;
        if (!waiting && !foreign) continue;
        if (!list.empty()) list += ", ";
        list += fmt::format("fan {}", f.index);
    }
    if (list.empty()) return std::nullopt;
    return "another app is controlling " + list + "; the helper neither writes nor releases them";
}

bool FanHelperCore::isWaitingForFullWake() const {
    return !wakeGate_.isOpen() && (keeper_.holdsAny() || limitIsOn());
}

// The first matching state wins: waiting for the wake goes before holding, and holding before
// another app. The details of the take are filled in for the holding state alone.
std::optional<HelperLimitStatus> FanHelperCore::limitStatus() const {
    if (!limit_) return std::nullopt;
    HelperLimitStatus status;
    status.rpm = limit_->limit;
    using S = HelperLimitStatus::State;
    if (limit_->asleep || !wakeGate_.isOpen())
        status.state = S::waitingForWake;
    else if (limit_->phase == FanLimitController::Phase::holding)
        status.state = S::holding;
    else if (limit_->otherApp)
        status.state = S::otherApp;
    else
        status.state = S::macOS;
    if (status.state == S::holding) {
        status.holdingSince = limitHoldingSince_;
        status.wantedRPM = limit_->wantedAtTake;
        status.wishRPM = limit_->liveWish;
        status.takeCelsius = limit_->takeCelsius;
    }
    return status;
}

// Builds the answer to a status request. It isn't a pure read: when macOS drives all the fans, the
// targets just read also refresh the wish ratios.
HelperStatus FanHelperCore::status(const StatusContext& context, double now) {
    FanWriter& writer = keeper_.writer();
    auto fans = keeper_.fanStatuses();
    if (!fans.empty()) {
        bool macOSAlone = true;
        std::map<int, double> targets;
        for (const auto& f : fans) {
            // One unreadable mode or target is enough to skip the measurement, as the ratios need
            // every fan.
            if (!f.modeReadback || *f.modeReadback == 1 || !f.targetReadback) macOSAlone = false;
            if (f.targetReadback) targets[static_cast<int>(f.index)] = *f.targetReadback;
        }
        // Even with all modes fitting, an unlock key that reads 1 means the fans don't count as
        // left to macOS alone.
        if (macOSAlone && writer.hasUnlockKey() && writer.readByte(SMCKey::fanUnlock) == std::uint8_t{1})
            macOSAlone = false;
        if (macOSAlone) measureWish(targets, now);
    }
    // Follows the measurement so that the wishes shown rest on the newest ratios. A fan without an
    // estimate gets an empty value.
    if (auto wishes = macOSWishes()) {
        for (auto& f : fans) {
            auto w = wishes->find(static_cast<int>(f.index));
            f.macOSWishRPM = w == wishes->end() ? std::nullopt : std::optional(w->second);
        }
    }
    HelperStatus s;
    s.protocolVersion = FanHelperIdentity::protocolVersion;
    s.instance = context.instance;
    // The list is moved here, so code further down has to use s.fans, as otherAppText does.
    s.fans = std::move(fans);
    s.unlockActive = writer.unlockActive();
    s.lastReset = lastReset_;
    s.smcError = writer.lastReadError();
    s.releaseUnconfirmed = recheckAttempt_.has_value();
    s.releaseChecks = recheckAttempt_;
    s.smcState = writer.smcStateText();
    s.startState = context.startState;
    s.build = context.build;
    s.executable = context.executable;
    s.eventLog = context.eventLog;
    s.owner = ownerText(now);
    s.otherApp = otherAppText(s.fans);
    // An error of the record takes the place of the store's description, so a problem with it
    // shows in the status.
    s.holdRecord = keeper_.recordError() ? keeper_.recordError() : context.storeText;
    // Left unset when no caller is known, which differs from false: false says that this caller
    // isn't the owner.
    if (context.caller) s.callerOwns = owner_ && *owner_ == *context.caller;
    s.ownerLive = ownerIsLive(now);
    s.waitingForFullWake = isWaitingForFullWake();
    s.recordUsable = !keeper_.recordError();
    s.limit = limitStatus();
    return s;
}

}  // namespace kelvory
