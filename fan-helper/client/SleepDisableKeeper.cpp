/*
 * Keeps the Mac's SleepDisabled setting on for one owning client and makes sure it is turned off
 * again when that client asks, disconnects or falls silent. A record in the store is written
 * before the setting goes on and removed after it reads off, so a later helper's start() can
 * finish a clear that was cut short. Requests enter through handle(), and tick() must be called
 * regularly, since it drives the heartbeat timeout and the retries. Every path that turns the
 * setting off goes through clear().
 */
#include "fan-helper/client/SleepDisableKeeper.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace kelvory {

namespace {
constexpr const char* kAnotherCopy = "Another copy of Kelvory is keeping the Mac awake with the lid closed.";
}  // namespace

// Attempts outside the table use its nearest end, so retries go on at the last delay.
TimeInterval SleepDisableKeeper::removalDelay(std::int64_t attempt) {
    const auto last = static_cast<std::int64_t>(removalDelays.size()) - 1;
    return removalDelays[static_cast<std::size_t>(std::clamp<std::int64_t>(attempt, 0, last))];
}

SleepDisableKeeper::SleepDisableKeeper(std::shared_ptr<SleepPowerSetting> setting,
                                       std::shared_ptr<SleepDisableRecordStore> store)
    : setting_(std::move(setting)), store_(std::move(store)) {}

// Reads the setting afresh each time; setByKelvory_ only tells whose doing an "on" is.
SleepDisableState SleepDisableKeeper::currentState() {
    auto on = setting_->readSleepDisabled();
    if (!on) return SleepDisableState::unknown;
    if (!*on) return SleepDisableState::sleepAllowed;
    return setByKelvory_ ? SleepDisableState::disabledByKelvory : SleepDisableState::disabledElsewhere;
}

// The same app instance on a new connection doesn't count as another client, so a reconnect can
// take over at once without waiting for the old connection's heartbeat to expire.
bool SleepDisableKeeper::heldByOtherLiveClient(std::uint64_t client, const std::string& appInstance,
                                               TimeInterval now) const {
    if (!owner_ || *owner_ == client) return false;
    if (ownerInstance_ && *ownerInstance_ == appInstance) return false;
    return !watchdog_.expired(now);
}

// State and ownership are read when the reply is built, so callers make their changes first.
SleepDisableReply SleepDisableKeeper::reply(std::uint64_t client, std::optional<std::string> error) {
    return {sleepDisableProtocolVersion, currentState(), callerOwns(client), std::move(error)};
}

// An empty cleared marks a setting in force, which start() will turn off; true marks one already
// confirmed off.
SleepDisableRecord SleepDisableKeeper::newRecord(std::optional<bool> cleared) const {
    SleepDisableRecord made;
    made.version = recordVersion;
    made.setByKelvory = true;
    made.cleared = cleared;
    made.setAt = wallClock();
    made.bootTime = bootTime();
    return made;
}

// Passing no record removes the file. recordError_ holds the latest failure until a write or
// removal through here succeeds.
bool SleepDisableKeeper::writeRecord(const std::optional<SleepDisableRecord>& made) {
    auto saved = store_->save(made);
    if (!saved) {
        recordError_ = saved.error().description;
        return false;
    }
    recordError_.reset();
    return true;
}

// Without restart, a removal already pending keeps its attempt count and so its longer delay.
void SleepDisableKeeper::scheduleRemoval(bool restart) {
    if (restart || !removalPending_) removalAttempt_ = 0;
    removalPending_ = true;
    nextRemovalAt_ = lastNow_ + removalDelay(removalAttempt_);
}

bool SleepDisableKeeper::removeRecord() {
    if (writeRecord(std::nullopt)) {
        removalPending_ = false;
        return true;
    }
    // A cleared record keeps a later helper from clearing a setting that is no longer ours.
    if (store_->save(newRecord(true))) record("sleep: the record couldn't be removed; marked it cleared, so no helper acts on it");
    // The removal is still owed even if the cleared mark was saved, so tick() takes it up from the
    // first delay.
    removalAttempt_ = 0;
    removalPending_ = true;
    nextRemovalAt_ = lastNow_ + removalDelay(0);
    return false;
}

void SleepDisableKeeper::forgetOwner() {
    owner_.reset();
    ownerInstance_.reset();
    watchdog_.clear();
}

// Drops the owner first, then turns the setting off and believes only the read-back: an error from
// the set call doesn't matter if the setting reads off. quietWhenPending silences repeated
// failures, and quietWhenRemoved silences a full success.
void SleepDisableKeeper::clear(const std::string& reason, bool quietWhenPending, bool quietWhenRemoved) {
    forgetOwner();
    std::optional<std::string> setError;
    if (auto off = setting_->setSleepDisabled(false); !off) setError = off.error().description;
    auto reading = setting_->readSleepDisabled();
    if (reading && !*reading) {
        setByKelvory_ = false;
        clearPending_ = false;
        const bool removed = removeRecord();
        if (quietWhenRemoved && removed) return;
        std::string line = "sleep: SleepDisabled off (" + reason + ")";
        if (!removed) line += "; the record couldn't be removed (" + store_->statusText() + "), retrying";
        record(line);
        return;
    }
    // Still on, or unreadable: keep the record so a later helper clears it, and retry.
    setByKelvory_ = true;
    // Remembered before the flag is set, so the first failure is still recorded when
    // quietWhenPending is given.
    const bool wasPending = clearPending_;
    clearPending_ = true;
    if (quietWhenPending && wasPending) return;
    record("sleep: re-enabling sleep failed (" + reason + "): " + setError.value_or("it still reads on") +
           "; keeping the record and trying again");
}

// Records a failure only when its kind differs from the last one, and returns whether it did.
// Clients that keep asking would otherwise repeat the same line each time.
bool SleepDisableKeeper::noteFailure(const std::string& kind, const std::string& line) {
    if (lastFailure_ == kind) return false;
    lastFailure_ = kind;
    record(line);
    return true;
}

// Callers must have ruled out another live client already; this only records the change and
// overwrites the owner.
void SleepDisableKeeper::takeOwnership(std::uint64_t client, const std::string& appInstance) {
    if (owner_ && *owner_ != client) {
        const bool sameApp = ownerInstance_ && *ownerInstance_ == appInstance;
        record(fmt::format("sleep: client {} takes over from client {}{}", client, *owner_,
                           sameApp ? " (the same Kelvory, on a new connection); nothing cleared"
                                   : ", which left or stopped responding"));
    }
    owner_ = client;
    ownerInstance_ = appInstance;
}

SleepDisableReply SleepDisableKeeper::handle(bool on, const std::string& appInstance, std::uint64_t client,
                                             TimeInterval now) {
    // Kept for retries scheduled from calls that have no time of their own, such as clientGone().
    lastNow_ = now;
    return on ? enable(appInstance, client, now) : disable(appInstance, client, now);
}

// Serves both as the first request and as the heartbeat. The checks that refuse or leave the
// setting alone come before takeOwnership(), so a refused client doesn't displace the owner.
SleepDisableReply SleepDisableKeeper::enable(const std::string& appInstance, std::uint64_t client, TimeInterval now) {
    using State = SleepDisableState;
    if (stopping_) return reply(client, "The helper is stopping.");
    if (heldByOtherLiveClient(client, appInstance, now)) return reply(client, kAnotherCopy);
    // This instance's setting was turned off from outside, so it isn't set again until the same
    // instance asks for off. Another instance isn't bound by this.
    if (overriddenInstance_ && *overriddenInstance_ == appInstance)
        return {sleepDisableProtocolVersion, State::turnedOffElsewhere, callerOwns(client), std::nullopt};

    auto reading = setting_->readSleepDisabled();
    if (!reading)
        return {sleepDisableProtocolVersion, State::unknown, callerOwns(client),
                "Can't read the sleep setting: " + reading.error().description};
    const bool isOn = *reading;
    // On without Kelvory having set it: no ownership is taken and no record written, so nothing
    // here will later turn it off. The flag limits the message to one until the situation changes.
    if (isOn && !setByKelvory_) {
        if (!lastReportedElsewhere_) {
            lastReportedElsewhere_ = true;
            record(fmt::format("sleep: client {} asked to keep the Mac awake with the lid closed; SleepDisabled is "
                               "already on, set outside Kelvory; touching nothing",
                               client));
        }
        return {sleepDisableProtocolVersion, State::disabledElsewhere, callerOwns(client), std::nullopt};
    }
    lastReportedElsewhere_ = false;
    // With a clear pending, reading off may be the helper's own work, so it doesn't count as
    // someone else's change.
    if (!isOn && setByKelvory_ && !clearPending_) {
        record(fmt::format("sleep: client {}: SleepDisabled was turned off outside Kelvory while Kelvory held it; not "
                           "setting it again until this session ends",
                           client));
        setByKelvory_ = false;
        overriddenInstance_ = appInstance;
        forgetOwner();
        removeRecord();
        return {sleepDisableProtocolVersion, State::turnedOffElsewhere, false, std::nullopt};
    }

    takeOwnership(client, appInstance);
    watchdog_.beat(now);
    // An ordinary heartbeat ends here, with the watchdog refreshed and nothing written. While a
    // clear is pending it goes on, so that the record and the setting are made anew.
    if (isOn && setByKelvory_ && !clearPending_)
        return {sleepDisableProtocolVersion, State::disabledByKelvory, true, std::nullopt};

    // The record first: a setting turned on without one could outlive a crash unnoticed.
    if (!writeRecord(newRecord(std::nullopt))) {
        // Ownership was taken above and is given back, unless a setting still waiting to be
        // cleared is held.
        if (!setByKelvory_) forgetOwner();
        const auto status = store_->statusText();
        noteFailure("record", fmt::format("sleep: client {}: can't write the record ({}); not disabling sleep", client, status));
        return reply(client, "The helper can't keep its record (" + status + "), so it won't disable sleep.");
    }
    // Cancels an owed removal; otherwise tick() would delete the record just written.
    removalPending_ = false;
    setByKelvory_ = true;
    clearPending_ = false;
    if (auto set = setting_->setSleepDisabled(true); !set) {
        const auto& error = set.error().description;
        const bool noted = noteFailure("set", fmt::format("sleep: client {}: setting SleepDisabled failed ({}); clearing", client, error));
        // The clear is silent only when this failure was already recorded: a first "set" failure
        // gives two lines, and an identical one right after it gives none if the record is
        // removed.
        clear("setting it failed", false, !noted);
        return reply(client, "macOS refused to disable sleep: " + error);
    }
    // A successful set call isn't enough; the setting must also read on, and an unreadable one is
    // cleared too.
    auto readBack = setting_->readSleepDisabled();
    if (!readBack || !*readBack) {
        const bool noted = noteFailure(
            "readback", fmt::format("sleep: client {}: SleepDisabled didn't read on after setting it; clearing", client));
        clear("it didn't read on after setting it", false, !noted);
        return reply(client, "macOS didn't keep sleep disabled.");
    }
    // After a success, the next failure is recorded again even if it is of the same kind.
    lastFailure_.reset();
    record(fmt::format("sleep: client {}: SleepDisabled on (the Mac stays awake with the lid closed)", client));
    return {sleepDisableProtocolVersion, State::disabledByKelvory, true, std::nullopt};
}

SleepDisableReply SleepDisableKeeper::disable(const std::string& appInstance, std::uint64_t client, TimeInterval now) {
    // Refused only while there is a setting to protect. An owner whose heartbeat has expired no
    // longer blocks another client.
    if (heldByOtherLiveClient(client, appInstance, now) && setByKelvory_) {
        record(fmt::format("sleep: client {} asked to allow sleep -> refused: client {} keeps it and is live", client,
                           owner_ ? std::to_string(*owner_) : std::string("?")));
        return reply(client, kAnotherCopy);
    }
    // Asking for off ends the session that was overridden, so this instance may turn the setting
    // on again.
    if (overriddenInstance_ && *overriddenInstance_ == appInstance) overriddenInstance_.reset();
    if (holdsNothing()) {
        // There is nothing to clear, but ownership goes only if the caller or its app instance has
        // it.
        if (callerOwns(client) || (ownerInstance_ && *ownerInstance_ == appInstance)) forgetOwner();
        return reply(client, std::nullopt);
    }
    clear(fmt::format("client {} asked (the option was turned off, the session ended, or Kelvory quit)", client), false,
          false);
    return reply(client, clearPending_ ? std::optional<std::string>("Sleep couldn't be re-enabled yet; the helper keeps trying.")
                                       : std::nullopt);
}

// Disconnects of clients that don't own the setting are ignored, including an old connection whose
// app has already taken over on a new one.
void SleepDisableKeeper::clientGone(std::uint64_t client) {
    if (!callerOwns(client)) return;
    if (holdsNothing()) {
        forgetOwner();
        return;
    }
    clear(fmt::format("client {} (owner) disconnected", client), false, false);
}

void SleepDisableKeeper::tick(TimeInterval now) {
    lastNow_ = now;
    // A failed retry moves on to the next delay, and nothing is recorded until the removal
    // succeeds.
    if (removalPending_ && now >= nextRemovalAt_) {
        if (writeRecord(std::nullopt)) {
            removalPending_ = false;
            record(fmt::format("sleep: the record is removed now (after {} attempts)", removalAttempt_ + 1));
        } else {
            removalAttempt_ += 1;
            nextRemovalAt_ = now + removalDelay(removalAttempt_);
        }
    }
    // Retried on every tick with no delay, and quietly after the first failure. It returns early
    // because clear() has already dealt with the owner and the setting.
    if (clearPending_) {
        clear("retrying the earlier clear", true, false);
        return;
    }
    // A setting without an owner is cleared as well, since no heartbeat could ever arrive for it.
    if (setByKelvory_ && (!owner_ || watchdog_.expired(now))) {
        const std::string who = owner_ ? fmt::format("client {} (owner)", *owner_) : std::string("no owner");
        clear(fmt::format("{} sent no heartbeat for {:.0f} s", who, heartbeatTimeout), false, false);
    }
}

// stopping_ is set first, so no later request can turn the setting on again. If the clear fails,
// the result shows it and the record stays for the next start().
bool SleepDisableKeeper::stop(const std::string& reason) {
    stopping_ = true;
    if (setByKelvory_ || clearPending_)
        clear(reason, false, false);
    else
        record("sleep: " + reason + "; nothing set");
    return holdsNothing();
}

// The longer "on" text is used when no record claims the setting; with an unusable record its
// origin isn't known, so only "on" is said.
std::string SleepDisableKeeper::readingText(bool forUnknownRecord) {
    auto reading = setting_->readSleepDisabled();
    if (!reading) return "unreadable";
    if (!*reading) return "off";
    return forUnknownRecord ? "on" : "on (not Kelvory's; left alone)";
}

// Picks up what an earlier helper left. An unusable record proves nothing, so the setting is left
// alone; enable() still has to write a record before it sets anything.
void SleepDisableKeeper::start() {
    auto loaded = store_->load();
    if (!loaded) {
        recordError_ = loaded.error().description;
        record("sleep: start: record unusable (" + store_->statusText() + "); SleepDisabled reads " + readingText(true) +
               "; not touching it, and not setting it until the record works");
        return;
    }
    const auto& earlier = *loaded;
    if (!earlier || !earlier->setByKelvory) {
        record("sleep: start: no record; SleepDisabled reads " + readingText(false));
        return;
    }
    // The earlier helper had confirmed the setting off, so if it is on now, someone else did it.
    // Only the leftover record is removed. An empty cleared doesn't equal true and goes on to the
    // clear below.
    if (earlier->cleared == true) {
        if (writeRecord(std::nullopt))
            record("sleep: start: removed an earlier helper's record of a clear it had confirmed; SleepDisabled left as it is");
        else
            scheduleRemoval(true);
        return;
    }
    std::string suffix;
    if (earlier->bootTime) {
        // The tolerance keeps small differences between two boot time readings from looking like a
        // reboot. The result only changes the message; the setting is cleared either way.
        if (auto booted = bootTime(); booted && *earlier->bootTime < *booted - toNanoseconds(bootTolerance))
            suffix = ", set before the last boot";
    }
    setByKelvory_ = true;
    clear("start: the record says an earlier helper set it" + suffix, false, false);
}

}  // namespace kelvory
