/*
 * Takes fans over from the system by writing 1 to their mode key, then steers them through their
 * target key. Writes count for nothing by themselves: after each one the code reads the key again,
 * at once or in a later call, and only that value moves a fan's state. setTarget starts a take,
 * and verify, which the caller must run again and again, retries it, times it out and checks the
 * fans already held. The giveBack methods write 0 and report what the hardware then shows. One
 * unlock key serves all the fans, so it is cleared only when no other fan is held or still reads
 * as taken.
 */
#include "fan-control/FanWriter.hpp"

#include <cmath>

#include <fmt/core.h>

#include "platform/foundation/WholeNumber.hpp"
#include "smc/SMCCodec.hpp"

namespace kelvory {

namespace {

constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// The limit itself still matches: 2001 confirms 2000, 2001.5 doesn't. NaN compares false, so it
// never confirms a target.
bool within(double a, double b) { return std::fabs(a - b) <= FanWriter::targetTolerance; }

// "FNum" as a count: not finite or negative counts no fans.
int fanCountFrom(std::optional<double> n) {
    if (!n || !std::isfinite(*n) || *n < 0) return 0;
    // The smaller value is picked in 64 bits before the cast, so a huge count becomes 10 and can't
    // overflow int.
    return static_cast<int>(std::min<std::int64_t>(WholeNumber::clampedTruncated(*n), FanWriter::maximumFans));
}

}  // namespace

FanWriter::FanWriter(SMCAccess& smc) : FanWriter(smc, Timing{}) {}

FanWriter::FanWriter(SMCAccess& smc, Timing timing) : smc_(smc), timing_(timing) {
    int count = fanCountFrom(smc_.number(SMCKey::fanCount));
    for (int i = 0; i < count; ++i) {
        std::optional<SMCKey> modeKey;
        // The first spelling of the mode key that can be read wins and is kept for all later reads
        // and writes of this fan.
        for (SMCKey key : {FanKey::modeLowercase(i), FanKey::mode(i)}) {
            if (smc_.read(key)) {
                modeKey = key;
                break;
            }
        }
        // A fan without a readable mode key or target is left out, so fans_ can have gaps: a fan's
        // index isn't its position in the vector.
        if (!modeKey) continue;
        auto target = smc_.read(FanKey::target(i));
        if (!target) continue;
        // Limits that can't be read become 0 and the fan stays listed; setTarget and adopt ask
        // isSane() before they use them.
        FanLimits limits{smc_.number(FanKey::minimum(i)).value_or(0), smc_.number(FanKey::maximum(i)).value_or(0)};
        fans_.push_back(Fan{i, limits, *modeKey, target->type, static_cast<int>(target->bytes.size())});
    }
    // Decided once, here. The later unlock steps in this class depend on this flag.
    hasUnlockKey_ = smc_.read(SMCKey::fanUnlock).has_value();
}

// Searches by index because of the gaps discovery can leave. The pointer stays valid, since fans_
// changes only in the constructor.
const FanWriter::Fan* FanWriter::fanPtr(int index) const {
    for (const auto& f : fans_)
        if (f.index == index) return &f;
    return nullptr;
}

std::optional<FanWriter::Fan> FanWriter::fan(int index) const {
    if (auto* f = fanPtr(index)) return *f;
    return std::nullopt;
}

// A fan with no entry, even an unknown index, counts as automatic.
FanWriter::State FanWriter::state(int fan) const {
    auto it = states_.find(fan);
    return it == states_.end() ? State::automatic() : it->second;
}

void FanWriter::writeByte(SMCKey key, std::uint8_t byte) {
    std::uint8_t bytes[1] = {byte};
    (void)smc_.write(key, bytes);  // failures show in the read-back that follows
}

// Gives the first byte only. A failure leaves its text in lastReadError_; a later success doesn't
// remove it, only a clean releaseStateOf over all fans does.
std::optional<std::uint8_t> FanWriter::readByte(SMCKey key) {
    auto value = smc_.read(key);
    if (!value) {
        lastReadError_ = fmt::format("reading {}: {}", key.string(), value.error().description());
        return std::nullopt;
    }
    if (value->bytes.empty()) {
        lastReadError_ = fmt::format("reading {}: empty value", key.string());
        return std::nullopt;
    }
    return value->bytes.front();
}

// A failed read also drops the old read-back, so modeReadback never shows a value older than the
// last attempt.
std::optional<std::uint8_t> FanWriter::readModeInto(const Fan& fan) {
    auto byte = readByte(fan.modeKey);
    if (byte)
        modeReadbacks_[fan.index] = *byte;
    else
        modeReadbacks_.erase(fan.index);
    return byte;
}

std::optional<std::uint8_t> FanWriter::readMode(int fan) {
    auto* f = fanPtr(fan);
    if (!f) return std::nullopt;
    return readModeInto(*f);
}

// Unlike readMode, this accepts any index from 0 to 9, including fans that discovery left out.
std::optional<double> FanWriter::readTarget(int fan) {
    if (fan < 0 || fan >= maximumFans) return std::nullopt;
    return smc_.number(FanKey::target(fan));
}

// Without the key nothing is read. A failed read is an empty optional, which isn't equal to 1, so
// it gives false.
bool FanWriter::unlockActive() { return hasUnlockKey_ && readByte(SMCKey::fanUnlock) == std::uint8_t{1}; }

// Leaves the read-backs and writtenTargets_ alone: they record what was seen and sent, not the
// progress of the current hold.
void FanWriter::clearTargetBookkeeping(int fan) {
    targetConfirmed_.erase(fan);
    lastErrors_.erase(fan);
    targetErrors_.erase(fan);
    targetWrittenAt_.erase(fan);
    targetMisses_.erase(fan);
}

// Returns the clamped speed as accepted, not as confirmed: the fan may still be unlocking, or its
// target may not read back yet.
std::expected<double, HelperError> FanWriter::setTarget(int fan, double rpm, double now) {
    auto* f = fanPtr(fan);
    if (!f) return std::unexpected(HelperError::invalidFan);
    if (!f->limits.isSane()) return std::unexpected(HelperError::unsafeFanLimits);
    double target = f->limits.clamp(rpm);
    State current = state(fan);
    switch (current.kind) {
    case State::Kind::unlocking:
        // Only the speed changes. Keeping since and lastAttempt means a stream of new targets can
        // neither extend the unlock timeout nor speed up the retries.
        states_[fan] = State::unlocking(target, current.since, current.lastAttempt);
        break;
    case State::Kind::manual:
        // lastVerify is kept, so frequent target changes can't put off the next check of the mode.
        states_[fan] = State::manual(target, current.lastVerify);
        writeTarget(fan, target, now);
        break;
    case State::Kind::automatic:
        clearTargetBookkeeping(fan);
        // The state must be unlocking before take() runs, because take() returns at once for any
        // other state.
        states_[fan] = State::unlocking(target, now, minusInfinity);
        take(fan, now);
        break;
    }
    return target;
}

// Makes one attempt: mode key first, and the unlock key only if the mode doesn't read back as 1.
// On failure the fan stays unlocking and verify() calls this again. The fan must be a listed one,
// since the pointer from fanPtr is used unchecked.
void FanWriter::take(int fan, double now) {
    State current = state(fan);
    if (current.kind != State::Kind::unlocking) return;
    const Fan& f = *fanPtr(fan);
    states_[fan] = State::unlocking(current.requested, current.since, now);
    // Set before the write, so that a take whose outcome can't be read still permits blind
    // give-back writes later.
    mayHoldFans_ = true;
    blindReleases_ = 0;
    writeByte(f.modeKey, 1);
    if (readModeInto(f) == std::uint8_t{1}) {
        states_[fan] = State::manual(current.requested, now);
        writeTarget(fan, current.requested, now);
        return;
    }
    if (!hasUnlockKey_) return;
    auto u = readByte(SMCKey::fanUnlock);
    if (!unlockWrittenAt_) {
        // An unreadable unlock key is written too, as it also differs from 1.
        if (u != std::uint8_t{1}) writeByte(SMCKey::fanUnlock, 1);
        // Stamped even when the key already read 1, so verify() waits settleAfterUnlock before the
        // next attempt either way.
        unlockWrittenAt_ = now;
    } else if (u == std::uint8_t{0}) {
        // Written again only when the key clearly reads 0; each rewrite restarts the settle time
        // for all unlocking fans.
        writeByte(SMCKey::fanUnlock, 1);
        unlockWrittenAt_ = now;
    }
}

void FanWriter::writeTarget(int fan, double rpm, double now) {
    const Fan& f = *fanPtr(fan);
    auto bytes = SMCCodec::encode(rpm, f.targetType, f.targetSize);
    // Nothing was sent, so the write time and the confirmation keep describing the previous write.
    if (!bytes) {
        targetErrors_[fan] = fmt::format("can't encode {} rpm as {}", WholeNumber::truncatedText(rpm, "0"),
                                         f.targetType.description());
        return;
    }
    (void)smc_.write(FanKey::target(fan), *bytes);
    // Recorded whether or not the write worked. A failed write then looks like a target that
    // hasn't settled, and checkTarget() repeats it.
    targetWrittenAt_[fan] = now;
    targetConfirmed_[fan] = false;
    writtenTargets_[fan] = rpm;
    auto value = smc_.number(FanKey::target(fan));
    if (value)
        targetReadbacks_[fan] = *value;
    else
        targetReadbacks_.erase(fan);
    // A mismatch here isn't an error yet; the hardware gets targetSettle seconds before
    // checkTarget() counts a miss.
    if (value && within(*value, rpm)) {
        targetErrors_.erase(fan);
        targetMisses_.erase(fan);
        targetConfirmed_[fan] = true;
    }
}

// Returns a speed only when a target that was once confirmed now reads differently, which verify()
// takes as another program's write. Empty covers the rest: unreadable, matching, or not yet
// confirmed.
std::optional<double> FanWriter::checkTarget(int fan, double requested, double now) {
    auto value = smc_.number(FanKey::target(fan));
    if (!value) return std::nullopt;
    targetReadbacks_[fan] = *value;
    if (within(*value, requested)) {
        targetErrors_.erase(fan);
        targetMisses_.erase(fan);
        targetConfirmed_[fan] = true;
        return std::nullopt;
    }
    if (targetConfirmed(fan)) return value;
    auto written = targetWrittenAt_.find(fan);
    // With no recorded write, as after adopt(), the settle time counts as over and the target is
    // written right away.
    double writtenAt = written == targetWrittenAt_.end() ? minusInfinity : written->second;
    if (now - writtenAt >= timing_.targetSettle) {
        int misses = ++targetMisses_[fan];
        // With the default timing, a target written at 10 s is missed at 12 s and just rewritten;
        // a second miss at 14 s sets the error. It is set before the rewrite so that a matching
        // read-back can clear it.
        if (misses >= 2) targetErrors_[fan] = "target didn't stick";
        writeTarget(fan, requested, now);
    }
    return std::nullopt;
}

std::vector<FanWriter::Event> FanWriter::verify(double now) {
    std::vector<Event> events;
    for (const Fan& f : fans_) {
        State s = state(f.index);
        switch (s.kind) {
        case State::Kind::automatic: break;
        case State::Kind::unlocking:
            // Tested before the retry, so a fan past its deadline gets no further attempt.
            if (now - s.since >= timing_.unlockTimeout) {
                states_[f.index] = State::automatic();
                // The mode may have switched since the last attempt; a late success is undone, as
                // the fan is no longer held.
                if (readModeInto(f) == std::uint8_t{1}) writeByte(f.modeKey, 0);
                lastErrors_[f.index] = "macOS didn't hand over the fan";
                events.push_back({Event::Kind::unlockTimedOut, f.index, 0});
            } else if ((!unlockWrittenAt_ || now - *unlockWrittenAt_ >= timing_.settleAfterUnlock) &&
                       now - s.lastAttempt >= timing_.retryInterval) {
                take(f.index, now);
            }
            break;
        case State::Kind::manual: {
            if (now - s.lastVerify < timing_.verifyInterval) break;
            auto mode = readModeInto(f);
            if (!mode) {
                // lastVerify isn't moved on a failed read, so the next call reads again without
                // waiting verifyInterval. A readable mode resets the count, so only failures in a
                // row reach the limit.
                if (++unreadableCounts_[f.index] >= unreadableLimit) {
                    states_[f.index] = State::automatic();
                    unreadableCounts_.erase(f.index);
                    lastErrors_[f.index] = "the fan's mode can't be read";
                    events.push_back({Event::Kind::stateUnreadable, f.index, 0});
                }
            } else if (*mode == 1) {
                unreadableCounts_.erase(f.index);
                states_[f.index] = State::manual(s.requested, now);
                if (auto other = checkTarget(f.index, s.requested, now)) {
                    // The fan is let go in the bookkeeping only. Its mode key isn't written, so
                    // the other program's speed stays in force.
                    states_[f.index] = State::automatic();
                    targetConfirmed_.erase(f.index);
                    lastErrors_[f.index] = "another app set its own speed";
                    events.push_back({Event::Kind::overriddenByAnotherWriter, f.index, *other});
                }
            } else {
                unreadableCounts_.erase(f.index);
                states_[f.index] = State::automatic();
                lastErrors_[f.index] = "macOS took the fan back";
                events.push_back({Event::Kind::reclaimedBySystem, f.index, 0});
            }
            break;
        }
        }
    }
    // The hardware reads come last, only when the cheaper tests pass. If a fan still reads as
    // taken, unlockWrittenAt_ stays set and the next call tries again.
    if (!anyNotAutomatic() && unlockWrittenAt_ && !retainsUnlock_ && !otherFansTaken({})) clearUnlock();
    return events;
}

// An unlock key that can't be read is written blindly only if fans may be held and the blind limit
// isn't reached; a readable one is written only when it isn't 0.
void FanWriter::clearUnlock() {
    unlockWrittenAt_.reset();
    if (!hasUnlockKey_) return;
    auto u = readByte(SMCKey::fanUnlock);
    if (mayHoldFans_) {
        if (!u ? blindReleases_ < blindReleaseLimit : *u != 0) writeByte(SMCKey::fanUnlock, 0);
    } else if (u && *u != 0) {
        writeByte(SMCKey::fanUnlock, 0);
    }
}

// Counts a fan as taken by its state or by its mode reading 1, whoever set it. An unreadable mode
// doesn't count.
bool FanWriter::otherFansTaken(const std::set<int>& except) {
    for (const Fan& f : fans_) {
        if (except.contains(f.index)) continue;
        if (state(f.index).isHeld()) return true;
        if (readModeInto(f) == std::uint8_t{1}) return true;
    }
    return false;
}

// Picks up a hold without writing anything: the mode must still read 1 and the target must still
// match rpm.
bool FanWriter::resume(int fan, double rpm, double now) {
    auto* f = fanPtr(fan);
    if (!f || state(fan).isHeld()) return false;
    if (readModeInto(*f) != std::uint8_t{1}) return false;
    auto value = smc_.number(FanKey::target(fan));
    if (!value || !within(*value, rpm)) return false;
    states_[fan] = State::manual(rpm, now);
    unreadableCounts_.erase(fan);
    clearTargetBookkeeping(fan);
    // Must follow the clearing, which erases this flag. Being confirmed makes a later change count
    // as another writer, not as a miss.
    targetConfirmed_[fan] = true;
    mayHoldFans_ = true;
    return true;
}

// Drops the hold in the bookkeeping without touching the SMC; giveBackFan is the one that writes.
void FanWriter::forget(int fan) {
    states_[fan] = State::automatic();
    unreadableCounts_.erase(fan);
    targetConfirmed_.erase(fan);
}

std::vector<HelperFanStatus> FanWriter::fanStatuses() {
    for (const Fan& f : fans_) {
        // Reads through smc_ and not readByte, so a status request leaves lastReadError_ as it
        // was.
        auto mode = smc_.read(f.modeKey);
        if (mode && !mode->bytes.empty())
            modeReadbacks_[f.index] = mode->bytes.front();
        else
            modeReadbacks_.erase(f.index);
        auto target = smc_.number(FanKey::target(f.index));
        if (target)
            targetReadbacks_[f.index] = *target;
        else
            targetReadbacks_.erase(f.index);
        State s = state(f.index);
        // A target that settled between two verify() runs is confirmed here already.
        if (s.kind == State::Kind::manual && target && within(*target, s.requested)) {
            targetErrors_.erase(f.index);
            targetConfirmed_[f.index] = true;
        }
    }
    std::vector<HelperFanStatus> list;
    for (const Fan& f : fans_) {
        HelperFanStatus status;
        status.index = f.index;
        status.control = control(f.index);
        status.requestedRPM = requested(f.index);
        status.targetReadback = targetReadback(f.index);
        status.modeReadback = modeReadback(f.index);
        status.lastError = lastError(f.index);
        list.push_back(std::move(status));
    }
    return list;
}

HelperFanControl FanWriter::control(int fan) const {
    switch (state(fan).kind) {
    case State::Kind::unlocking: return HelperFanControl::unlocking;
    case State::Kind::manual: return HelperFanControl::manual;
    case State::Kind::automatic: break;
    }
    return HelperFanControl::automatic;
}

std::optional<double> FanWriter::requested(int fan) const {
    State s = state(fan);
    if (!s.isHeld()) return std::nullopt;
    return s.requested;
}

template <class Map>
static auto lookup(const Map& map, int key) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<double> FanWriter::writtenTarget(int fan) const { return lookup(writtenTargets_, fan); }
std::optional<std::uint8_t> FanWriter::modeReadback(int fan) const { return lookup(modeReadbacks_, fan); }
std::optional<double> FanWriter::targetReadback(int fan) const { return lookup(targetReadbacks_, fan); }
bool FanWriter::targetConfirmed(int fan) const { return lookup(targetConfirmed_, fan).value_or(false); }

std::optional<std::string> FanWriter::lastError(int fan) const {
    // The reason a hold ended goes before a problem with the target.
    if (auto e = lookup(lastErrors_, fan)) return e;
    return lookup(targetErrors_, fan);
}

std::set<int> FanWriter::heldFans() const {
    std::set<int> held;
    // Fans that were given back keep an automatic entry in states_, so an entry alone doesn't mean
    // held.
    for (const auto& [index, s] : states_)
        if (s.isHeld()) held.insert(index);
    return held;
}

bool FanWriter::anyNotAutomatic() const { return !heldFans().empty(); }

bool FanWriter::anyUnlocking() const {
    for (const auto& [index, s] : states_)
        if (s.kind == State::Kind::unlocking) return true;
    return false;
}

void FanWriter::assumeHeldFans() {
    mayHoldFans_ = true;
    blindReleases_ = 0;
}

// Giving back, release state and adoption.

FanWriter::ReleaseState FanWriter::releaseStateOf(const std::vector<Fan>& list, bool includingUnlock) {
    bool taken = false;
    std::optional<std::string> reason;
    auto keepReason = [&] {
        // Keeps the first failure; readByte has just stored its text.
        if (!reason) reason = lastReadError_.value_or("");
    };
    for (const Fan& f : list) {
        auto byte = readModeInto(f);
        if (!byte)
            keepReason();
        else if (*byte == 1)
            taken = true;
    }
    if (includingUnlock && hasUnlockKey_) {
        auto u = readByte(SMCKey::fanUnlock);
        if (!u)
            keepReason();
        else if (*u != 0)
            taken = true;
    }
    if (taken) return ReleaseState::taken();
    if (reason) return ReleaseState::unreadable(*reason);
    // The old error goes only when every fan was covered; a clean part of the list says nothing
    // about the others.
    if (list.size() == fans_.size()) lastReadError_.reset();
    return ReleaseState::clean();
}

FanWriter::ReleaseState FanWriter::releaseState() { return releaseStateOf(fans_, true); }

// Unreadable counts as possibly held, so only a clean read gives false.
bool FanWriter::mayStillHoldFans() { return !releaseState().isClean(); }

std::expected<FanWriter::ReleaseState, HelperError> FanWriter::giveBackFan(int fan) {
    auto* f = fanPtr(fan);
    if (!f) return std::unexpected(HelperError::invalidFan);
    // Comes before the unlock test below, which would otherwise still count this fan as held.
    states_[fan] = State::automatic();
    unreadableCounts_.erase(fan);
    targetErrors_.erase(fan);
    targetWrittenAt_.erase(fan);
    targetMisses_.erase(fan);
    auto m = readModeInto(*f);
    if (m == std::uint8_t{1} || (!m && mayHoldFans_)) writeByte(f->modeKey, 0);
    // This fan is excepted because its mode may still read 1 just after the write.
    if (!anyNotAutomatic() && !retainsUnlock_ && !otherFansTaken({fan})) clearUnlock();
    auto after = readModeInto(*f);
    if (!after) return ReleaseState::unreadable(lastReadError_.value_or(""));
    if (*after == 1) return ReleaseState::taken();
    clearTargetBookkeeping(fan);
    return ReleaseState::clean();
}

FanWriter::ReleaseState FanWriter::giveBack(const std::set<int>& indexes) {
    std::vector<Fan> list;
    for (const Fan& f : fans_)
        if (indexes.contains(f.index)) list.push_back(f);
    for (const Fan& f : list) {
        states_[f.index] = State::automatic();
        unreadableCounts_.erase(f.index);
    }
    if (!anyNotAutomatic()) unlockWrittenAt_.reset();
    // Fixed for the whole call, so both passes may write blindly while the call uses up just one
    // of the allowed blind releases.
    const bool blindAllowed = mayHoldFans_ && blindReleases_ < blindReleaseLimit;
    bool blindWritten = false;
    ReleaseState result;
    // The second pass repeats the writes for whatever didn't read back clean after the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Fan& f : list) {
            auto byte = readModeInto(f);
            if (byte == std::uint8_t{1}) {
                writeByte(f.modeKey, 0);
            } else if (!byte && blindAllowed) {
                writeByte(f.modeKey, 0);
                blindWritten = true;
            }
        }
        // Worked out again in each pass. The unlock stays while a fan outside indexes is held or
        // reads as taken.
        bool includingUnlock = hasUnlockKey_ && !retainsUnlock_ && !anyNotAutomatic() && !otherFansTaken(indexes);
        if (includingUnlock) {
            auto u = readByte(SMCKey::fanUnlock);
            if (!u && blindAllowed) {
                writeByte(SMCKey::fanUnlock, 0);
                blindWritten = true;
            } else if (u && *u != 0) {
                writeByte(SMCKey::fanUnlock, 0);
            }
        }
        result = releaseStateOf(list, includingUnlock);
        if (result.isClean()) {
            // Only a clean result that covered the unlock, with no fan held, ends the suspicion
            // that fans are still taken.
            if (!anyNotAutomatic() && includingUnlock) {
                mayHoldFans_ = false;
                blindReleases_ = 0;
            }
            for (const Fan& f : list) clearTargetBookkeeping(f.index);
            return result;
        }
    }
    // After three such calls without a clean result, blind writes stop until a take,
    // assumeHeldFans() or adopt() resets the count.
    if (blindWritten) ++blindReleases_;
    return result;
}

// Covers every listed fan, held or not, so a mode of 1 left by an earlier process is reset too.
FanWriter::ReleaseState FanWriter::giveBackAll() {
    std::set<int> all;
    for (const Fan& f : fans_) all.insert(f.index);
    return giveBack(all);
}

std::string FanWriter::smcStateText() {
    std::vector<SMCKey> keys;
    for (const Fan& f : fans_) keys.push_back(f.modeKey);
    if (hasUnlockKey_) keys.push_back(SMCKey::fanUnlock);
    std::string text;
    for (SMCKey key : keys) {
        if (!text.empty()) text += ' ';
        auto value = smc_.read(key);
        if (!value)
            text += fmt::format("{}=unreadable ({})", key.string(), value.error().description());
        else if (value->bytes.empty())
            text += fmt::format("{}=empty", key.string());
        else
            text += fmt::format("{}={}", key.string(), value->bytes.front());
    }
    return text;
}

// Takes over fans that already read as taken, without writing. Those that accept turns down, or
// whose target can't be read, go to refused and keep their state.
FanWriter::Adoption FanWriter::adopt(bool expecting, const std::function<bool(int, double)>& accept, double now) {
    Adoption result;
    for (const Fan& f : fans_) {
        auto byte = readModeInto(f);
        if (!byte) {
            result.unreadable = true;
            continue;
        }
        if (*byte != 1 || !f.limits.isSane()) continue;
        auto t = smc_.number(FanKey::target(f.index));
        if (t && accept(f.index, *t)) {
            double rpm = f.limits.clamp(*t);
            states_[f.index] = State::manual(rpm, now);
            targetWrittenAt_.erase(f.index);
            // If the clamp turns 6500 into 6000, the target isn't confirmed, and a later verify()
            // writes 6000 instead of blaming another program.
            targetConfirmed_[f.index] = within(rpm, *t);
            writtenTargets_[f.index] = *t;
            result.adopted[f.index] = rpm;
        } else {
            result.refused[f.index] = t;
        }
    }
    if (hasUnlockKey_ && !readByte(SMCKey::fanUnlock)) result.unreadable = true;
    // With an earlier hold expected, unreadable keys are reason enough to allow blind give-back
    // writes.
    if (!result.adopted.empty() || (expecting && result.unreadable)) {
        mayHoldFans_ = true;
        blindReleases_ = 0;
    }
    return result;
}

}  // namespace kelvory
