/*
 * Keeps the speed wanted for each fan apart from what the hardware is doing, and works to bring
 * the two together. hold stores the speed, records it and hands it to the writer; tick turns
 * losses the writer reports into delayed retakes, or parks a fan another program has taken. Giving
 * back first sorts the fans by whose setting they carry, then updates the record around the
 * release. Sleep releases fans but keeps their speeds for wake. The maps and the record are shared
 * by these paths, so the order of changes matters.
 */
#include "fan-control/FanKeeper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace kelvory {

namespace {

// Makes `now - written` infinite, so a fan with no noted write time passes the rewriteInterval
// test at its first move of more than 1 rpm.
constexpr double neverWrittenAt = -std::numeric_limits<double>::infinity();

// A loss to another writer would fall into the default, so tick parks such a fan before asking for
// a cause.
FanLossCause causeOf(FanWriter::Event::Kind kind) {
    switch (kind) {
    case FanWriter::Event::Kind::unlockTimedOut: return FanLossCause::unlockTimedOut;
    case FanWriter::Event::Kind::stateUnreadable: return FanLossCause::stateUnreadable;
    default: return FanLossCause::reclaimedBySystem;
    }
}

}  // namespace

double FanKeeper::retakeDelay(std::int64_t attempt) {
    // Attempts count from 1 and the index stops at 3: attempts 0 and 1 use entry 0, attempt 6 uses
    // entry 3.
    return retakeDelays[std::min<std::int64_t>(std::max<std::int64_t>(attempt - 1, 0), 3)];
}

FanKeeper::FanKeeper(FanWriter& writer, std::shared_ptr<FanHoldRecordStore> recordStore,
                     std::function<WallTime()> clock)
    : writer_(writer), clock_(std::move(clock)), recordStore_(std::move(recordStore)) {}

std::expected<double, HelperError> FanKeeper::hold(int fan, double rpm, double now) {
    auto f = writer_.fan(fan);
    if (!f) return std::unexpected(HelperError::invalidFan);
    if (!f->limits.isSane()) return std::unexpected(HelperError::unsafeFanLimits);
    if (!std::isfinite(rpm)) return std::unexpected(HelperError::badRequest);
    // The fan's maximum is applied last, so it wins over both lower bounds. With limits of 1200
    // and 6000, a request for 900 becomes 1200 and one for 7000 becomes 6000.
    double target = std::min(f->limits.maximum, std::max(500.0, std::max(f->limits.minimum, rpm)));
    bool wasParked = parked_.erase(fan) > 0;
    bool needsTake = !(speeds_.contains(fan) && !wasParked && writerHolds(fan));

    auto entry = record_.entry(fan);
    auto writtenIt = recordWrittenAt_.find(fan);
    double written = writtenIt == recordWrittenAt_.end() ? neverWrittenAt : writtenIt->second;
    // Skipped writes let the record lag by less than rewriteStep (50), which stays inside
    // matchTolerance (60), so the fan is still recognised. From a recorded 2000, a held fan moved
    // to 2050 is recorded at once; moved to 2030, only if 60 seconds have passed since the last
    // write.
    double moved = entry ? std::fabs(entry->target - target) : 0;
    // An entry still marked as being given back must be replaced, or a later helper would give
    // this held fan back instead of adopting it.
    bool record = !entry || entry->givingBack == true || moved >= FanHoldRecord::rewriteStep ||
                  (moved > 1 && needsTake) || (moved > 1 && now - written >= FanHoldRecord::rewriteInterval);
    if (record) {
        // Saved before the writer touches the fan, with the old target as previous. If the helper
        // stops in between, the speed on the fan still matches one of the two.
        FanHoldRecord changed = record_;
        changed.setEntry(fan, FanHoldRecord::Entry{target, entry ? std::optional(entry->target) : std::nullopt,
                                                   std::nullopt});
        writeRecord(changed);
        recordWrittenAt_[fan] = now;
    }
    speeds_[fan] = target;
    writer_.setRetainsUnlock(true);
    if (isAsleep_) return target;
    // While a retake is pending the new speed is only stored, and tick reads it from speeds_ when
    // the retake is due; writing here would cut the delay short. A parked fan is set at once,
    // because a new request ends the parking.
    if (wasParked || !retakes_.contains(fan) || writerHolds(fan)) {
        retakes_.erase(fan);
        return writer_.setTarget(fan, target, now);
    }
    return target;
}

FanKeeper::GiveBackPlan FanKeeper::planGiveBack(const std::optional<std::set<int>>& fans) {
    GiveBackPlan plan;
    for (int fan : fans ? *fans : fansInPlay()) {
        if (writerHolds(fan)) {
            plan.release.insert(fan);
            continue;
        }
        // Mode 1 needs a second look, because the target may be another program's. Such a fan is
        // foreign and isn't released; a fan whose mode can't be read isn't written either.
        auto mode = writer_.readMode(fan);
        if (!mode) {
            plan.unknown.insert(fan);
        } else if (*mode == 1) {
            auto target = writer_.readTarget(fan);
            (isOwnTarget(fan, target, parked_.contains(fan)) ? plan.release : plan.foreign).insert(fan);
        } else {
            plan.release.insert(fan);
        }
    }
    return plan;
}

bool FanKeeper::isOwnTarget(int fan, std::optional<double> rpm, bool parked) const {
    if (!rpm || !std::isfinite(*rpm)) return false;
    if (auto held = speed(fan); held && std::fabs(*held - *rpm) <= 1) return true;
    if (auto written = writer_.writtenTarget(fan); written && std::fabs(*written - *rpm) <= 1) return true;
    // The record's wider tolerance would mislead for a parked fan: with 2000 held and recorded,
    // another program's 2040 is more than 1 rpm off but within 60, and would pass as this helper's
    // own.
    if (parked) return false;
    return record_.matches(fan, rpm, true);
}

FanKeeper::ReleaseState FanKeeper::applyGiveBack(const GiveBackPlan& plan) {
    // The released fans' entries stay, marked as being given back, until the SMC confirms the
    // release: a helper that stops in between still knows these fans are its own to give back.
    FanHoldRecord changed = record_;
    for (auto index : record_.fanIndices()) {
        int fan = static_cast<int>(index);
        // An index that changes when narrowed to int would name a different fan, so its entry is
        // left alone.
        if (index != fan) continue;
        auto entry = record_.entry(fan);
        if (plan.unknown.contains(fan) || plan.release.contains(fan)) {
            entry->givingBack = true;
            changed.setEntry(fan, entry);
        } else if (plan.foreign.contains(fan)) {
            changed.setEntry(fan, std::nullopt);
        }
    }
    writeRecord(changed);
    if (!plan.release.empty()) {
        auto state = writer_.giveBack(plan.release);
        if (!state.isClean()) return state;
        FanHoldRecord confirmed = record_;
        for (int fan : plan.release) confirmed.setEntry(fan, std::nullopt);
        writeRecord(confirmed);
    }
    // Reached only if nothing was released or the release was clean, so a failed release is
    // reported first. The text names the lowest unknown fan.
    if (!plan.unknown.empty())
        return ReleaseState::unreadable(
            fmt::format("fan {}'s mode can't be read, so it wasn't written", *plan.unknown.begin()));
    return ReleaseState::clean();
}

std::expected<FanKeeper::ReleaseState, HelperError> FanKeeper::giveBack(int fan) {
    if (!writer_.fan(fan)) return std::unexpected(HelperError::invalidFan);
    GiveBackPlan plan;
    // Planning must come before forget, which clears the speed and parked mark that isOwnTarget
    // uses to tell this helper's target from a foreign one.
    if (fansInPlay().contains(fan)) plan = planGiveBack(std::set<int>{fan});
    forget(fan);
    writer_.setRetainsUnlock(!speeds_.empty());
    return applyGiveBack(plan);
}

FanKeeper::ReleaseState FanKeeper::giveBackAll() {
    auto plan = planGiveBack();
    for (auto fan : heldFans()) forget(fan);
    while (!parked_.empty()) forget(parked_.begin()->first);
    isAsleep_ = false;
    writer_.setRetainsUnlock(false);
    return applyGiveBack(plan);
}

FanKeeper::ReleaseState FanKeeper::recheckGiveBack(const std::set<int>& fans) {
    // A fan held again since the release isn't free, so a late recheck can't take away a newly
    // requested speed. The others are planned afresh, as their mode or target may have changed.
    std::set<int> free;
    for (int fan : fans)
        if (isFree(fan)) free.insert(fan);
    if (free.empty()) return ReleaseState::clean();
    return applyGiveBack(planGiveBack(free));
}

std::set<int> FanKeeper::fansInPlay() const {
    std::set<int> fans = heldFans();
    for (int fan : writer_.heldFans()) fans.insert(fan);
    for (auto index : record_.fanIndices())
        if (index >= std::numeric_limits<int>::min() && index <= std::numeric_limits<int>::max())
            fans.insert(static_cast<int>(index));
    for (const auto& [fan, date] : parked_) fans.insert(fan);
    return fans;
}

bool FanKeeper::isFree(int fan) const { return !speeds_.contains(fan) && !writerHolds(fan); }

// Clears the working state only. The entry in record_ stays for applyGiveBack to mark or drop.
void FanKeeper::forget(int fan) {
    speeds_.erase(fan);
    retakes_.erase(fan);
    parked_.erase(fan);
    escalation_.erase(fan);
    heldSince_.erase(fan);
    losses_.erase(fan);
    recordWrittenAt_.erase(fan);
}

// Releases through the writer directly, not applyGiveBack, so record entries aren't marked as
// being given back. speeds_ also stays, which lets wake set the fans again; that is why pending
// retakes can be dropped. None means there was nothing to release.
std::optional<FanKeeper::ReleaseState> FanKeeper::willSleep() {
    if (speeds_.empty() && !writer_.anyNotAutomatic()) return std::nullopt;
    auto plan = planGiveBack();
    isAsleep_ = true;
    retakes_.clear();
    writer_.setRetainsUnlock(false);
    if (plan.release.empty()) return ReleaseState::clean();
    return writer_.giveBack(plan.release);
}

std::map<int, double> FanKeeper::wake(double now) {
    isAsleep_ = false;
    writer_.setRetainsUnlock(!speeds_.empty());
    std::map<int, double> applied;
    for (const auto& [fan, rpm] : speeds_) {
        // Parked fans stay with the other program, and a pending retake keeps its own schedule.
        if (writerHolds(fan) || retakes_.contains(fan) || parked_.contains(fan)) continue;
        if (writer_.setTarget(fan, rpm, now)) {
            applied[fan] = rpm;
            heldSince_[fan] = now;
        }
    }
    return applied;
}

void FanKeeper::writeRecord(const FanHoldRecord& record) {
    // After a failed load or save even an unchanged record is saved again, which gives
    // recordError_ a chance to clear.
    if (record == record_ && !recordError_) return;
    record_ = record;
    if (!recordStore_) return;
    if (recordStore_->save(record))
        recordError_.reset();
    else
        recordError_ = recordStore_->statusText();
}

FanWriter::Adoption FanKeeper::adoptRecord(double now) {
    FanHoldRecord loaded;
    if (recordStore_) {
        if (auto result = recordStore_->load()) {
            loaded = *result;
            recordError_.reset();
        } else {
            recordError_ = recordStore_->statusText();
        }
    }
    record_ = loaded;
    auto adoption = writer_.adopt(
        !loaded.fans.empty(), [&](int fan, double rpm) { return loaded.matchesForAdoption(fan, rpm); }, now);
    std::map<std::int64_t, FanHoldRecord::Entry> entries;
    for (const auto& [fan, rpm] : adoption.adopted) {
        speeds_[fan] = rpm;
        heldSince_[fan] = now;
        entries[fan] = FanHoldRecord::Entry{rpm, std::nullopt, std::nullopt};
    }
    FanHoldRecord fresh(entries, loaded.limit);
    std::set<int> givingBack;
    // Marked entries weren't eligible for adoption, so they are carried over and their release is
    // tried again below. An entry that is neither adopted nor marked drops out of the fresh
    // record.
    for (auto index : loaded.fanIndices()) {
        auto entry = loaded.entry(index);
        if (entry->givingBack != true || adoption.adopted.contains(static_cast<int>(index))) continue;
        fresh.setEntry(index, entry);
        if (index >= 0 && index < FanWriter::maximumFans) givingBack.insert(static_cast<int>(index));
    }
    // After a failed load `loaded` is empty, and saving a record built from it would replace
    // contents that couldn't be read.
    if (!recordError_) {
        writeRecord(fresh);
        if (!givingBack.empty()) (void)applyGiveBack(planGiveBack(givingBack));
    }
    writer_.setRetainsUnlock(!speeds_.empty());
    return adoption;
}

void FanKeeper::loadRecord() {
    if (!recordStore_) return;
    auto loaded = recordStore_->load();
    if (!loaded) {
        recordError_ = recordStore_->statusText();
        return;
    }
    recordError_.reset();
    // Takes over the limit alone, leaving record_ without fans. With no stored limit, record_
    // stays as it was.
    if (loaded->limit) writeRecord(FanHoldRecord({}, loaded->limit));
}

std::optional<double> FanKeeper::speed(int fan) const {
    auto it = speeds_.find(fan);
    if (it == speeds_.end()) return std::nullopt;
    return it->second;
}

std::set<int> FanKeeper::heldFans() const {
    std::set<int> fans;
    for (const auto& [fan, rpm] : speeds_) fans.insert(fan);
    return fans;
}

// Retakes and parking.

std::vector<FanKeeper::Event> FanKeeper::tick(double now) {
    std::vector<Event> events;
    if (isAsleep_) return events;
    for (const auto& loss : writer_.verify(now)) {
        int fan = loss.fan;
        if (!speeds_.contains(fan)) continue;
        if (loss.kind == FanWriter::Event::Kind::overriddenByAnotherWriter) {
            park(fan, events);
            continue;
        }
        auto cause = causeOf(loss.kind);
        // A first loss gives attempt 1 and retakeDelays[0]. If that retake runs and fails,
        // escalation is 1, so the event reports failed attempt 1 and the next is attempt 2 after
        // retakeDelays[1].
        std::int64_t e = escalation_.contains(fan) ? escalation_[fan] : 0;
        double delay = retakeDelays[std::min<std::int64_t>(std::max<std::int64_t>(e, 0), 3)];
        if (auto it = retakes_.find(fan); it != retakes_.end()) {
            auto failed = it->second.attempt;
            it->second.attempt = e + 1;
            it->second.due = now + delay;
            it->second.running = false;
            events.push_back({Event::Kind::retakeFailed, fan, cause, delay, 0, failed});
        } else {
            heldSince_.erase(fan);
            auto& times = losses_[fan];
            std::erase_if(times, [&](double t) { return now - t >= lossWindow; });
            times.push_back(now);
            retakes_[fan] = Retake{cause, clock_(), e + 1, now + delay, false};
            events.push_back({Event::Kind::lost, fan, cause, delay, static_cast<std::int64_t>(times.size()), 0});
        }
    }
    for (auto& [fan, retake] : retakes_) {
        auto held = speed(fan);
        if (!held || retake.running || writerHolds(fan) || now < retake.due) continue;
        auto mode = writer_.readMode(fan);
        // An unreadable mode is written over only if unreadable state caused the loss. In mode 1
        // resume is tried first, and a refusal leads to a write only for that same cause. Any
        // other mode is simply retaken.
        bool retakeNow = false;
        if (!mode)
            retakeNow = retake.cause == FanLossCause::stateUnreadable;
        else if (*mode == 1)
            retakeNow = writer_.resume(fan, *held, now) ? false : retake.cause == FanLossCause::stateUnreadable;
        else
            retakeNow = true;
        if (mode == std::uint8_t{1} && writerHolds(fan)) continue;  // resumed: confirmed below
        // Counts the try even when nothing gets written, so repeated refusals also move on to the
        // later delays.
        auto& escalation = escalation_[fan];
        ++escalation;
        if (retakeNow && writer_.setTarget(fan, *held, now)) {
            retake.running = true;
            events.push_back({Event::Kind::retaking, fan, retake.cause, 0, 0, retake.attempt});
        } else {
            retake.attempt = escalation + 1;
            retake.due = now + retakeDelay(retake.attempt);
        }
    }
    for (auto it = retakes_.begin(); it != retakes_.end();) {
        // A successful write isn't yet success; the retake ends only when the writer reports the
        // fan as manual. Until then `running` prevents a second write.
        if (writer_.state(it->first).kind == FanWriter::State::Kind::manual) {
            heldSince_[it->first] = now;
            events.push_back({Event::Kind::retaken, it->first, it->second.cause, 0, 0, it->second.attempt});
            it = retakes_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = heldSince_.begin(); it != heldSince_.end();) {
        // Escalation outlives a confirmed retake until the fan has stayed manual this long, so a
        // quick second loss doesn't start again at the first delay.
        if (now - it->second >= stableAfter && writer_.state(it->first).kind == FanWriter::State::Kind::manual) {
            escalation_.erase(it->first);
            it = heldSince_.erase(it);
        } else {
            ++it;
        }
    }
    return events;
}

void FanKeeper::park(int fan, std::vector<Event>& events) {
    if (parked_.contains(fan)) return;
    parked_[fan] = clock_();
    retakes_.erase(fan);
    writer_.forget(fan);
    // The fan keeps its speeds_ entry but is already in parked_, so it doesn't count as active.
    // The unlock is kept only while some other held fan isn't parked.
    bool anyActive = false;
    for (const auto& [held, rpm] : speeds_) anyActive = anyActive || !parked_.contains(held);
    writer_.setRetainsUnlock(anyActive);
    events.push_back({Event::Kind::parkedForOtherApp, fan, FanLossCause::anotherApp, 0, 0, 0});
}

bool FanKeeper::needsTick() const {
    if (writer_.anyNotAutomatic()) return true;
    if (retakes_.empty()) return false;
    return !isAsleep_;
}

std::vector<HelperFanStatus> FanKeeper::fanStatuses() {
    auto list = writer_.fanStatuses();
    for (auto& status : list) status = overlayRetake(std::move(status));
    return list;
}

HelperFanStatus FanKeeper::overlayRetake(HelperFanStatus status) const {
    int fan = static_cast<int>(status.index);
    auto held = speed(fan);
    if (!held) return status;
    if (auto p = parked_.find(fan); p != parked_.end()) {
        status.retake = HelperRetake{FanLossCause::anotherApp, p->second, 0, true};
    } else if (auto r = retakes_.find(fan); r != retakes_.end()) {
        status.retake = HelperRetake{r->second.cause, r->second.since, r->second.attempt, std::nullopt};
    } else {
        return status;
    }
    // The writer reports a fan it doesn't control as automatic, so the wanted speed is filled in
    // here. Other control states are left as reported.
    if (status.control == HelperFanControl::automatic) {
        status.control = HelperFanControl::retaking;
        status.requestedRPM = *held;
    }
    return status;
}

}  // namespace kelvory
