/*
 * Runs fan control on one serial queue, so client requests, power notices and timer ticks never
 * overlap. Start opens the SMC, builds the control core on it and settles which recorded speeds to
 * keep; if the SMC can't be opened, core_ stays null and requests are still answered. A request is
 * posted to the queue, put to the core and answered with the outcome and a current status. While
 * the core is active, a repeating tick drives it, and updateTimer starts or stops that tick after
 * work that may change this. Retiring replies first, waits for the release, then calls onRetire.
 */
#include "fan-helper/daemon/FanControlEngine.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fan-helper/records/FanHelperIdentity.hpp"
#include "fan-helper/records/FanLimitRequest.hpp"
#include "fan-helper/records/HeartbeatRequest.hpp"
#include "fan-helper/records/HelperReply.hpp"
#include "platform/foundation/EmbeddedInfo.hpp"
#include "platform/foundation/UUIDText.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory {

namespace {

// A fan index as the core takes it: one no int holds is no fan, like any other index out of range.
int fanIndex(std::int64_t fan) {
    // A plain cast could turn a wrong index into a real fan: 4294967296 would become 0. Here it
    // becomes -1, which the core refuses as out of range.
    return fan >= 0 && fan <= std::numeric_limits<int>::max() ? static_cast<int>(fan) : -1;
}

constexpr double kTickInterval = 0.25;
constexpr double kTickLeeway = 0.05;

std::string logLabel() { return FanHelperIdentity::helperLabel; }

std::string errorName(const std::optional<HelperError>& error) {
    return error ? std::string(caseName(*error)) : std::string("ok");
}

// A reply that can't be encoded goes out as an empty string, so the caller still gets its answer.
std::string replyBytes(const HelperReply& reply) { return reply.encode().value_or(std::string()); }

}  // namespace

std::shared_ptr<FanControlEngine> FanControlEngine::make(DispatchEnvironment& dispatch, Setup setup) {
    return std::shared_ptr<FanControlEngine>(new FanControlEngine(dispatch, std::move(setup)));
}

// Touches no SMC; that waits for start. The build is read once here, so status goes on reporting
// the build found at construction even if the file at that path is replaced later. An empty folder
// in the setup selects the standard place for the event log or the record.
FanControlEngine::FanControlEngine(DispatchEnvironment& dispatch, Setup setup)
    : dispatch_(dispatch),
      setup_(std::move(setup)),
      queue_(dispatch.makeSerialQueue("com.pomerind.kelvory.fanhelper.engine")),
      log_(logLabel(), "engine"),
      smcLog_(logLabel(), "smc"),
      instance_(UUID::random().uuidString()),
      build_(readBuild(setup_.executablePath)),
      limitHealth_(freshHealth({})),
      events_(setup_.eventLogFolder.empty()
                  ? FanEventLog::standard(setup_.owner, [] { return std::chrono::system_clock::now(); })
                  : FanEventLog(setup_.eventLogFolder, "fan-helper.log", 524288, setup_.owner,
                                [] { return std::chrono::system_clock::now(); })),
      holdRecord_(std::make_shared<FileFanHoldRecordStore>(
          setup_.holdRecordFolder.empty() ? FileFanHoldRecordStore::defaultDirectory() : setup_.holdRecordFolder,
          std::string(FileFanHoldRecordStore::defaultFileName), setup_.owner)) {}

// Gives nullopt for an empty path, for an executable with no readable embedded property list and
// for a list without a version string. Callers then treat the build as unknown.
std::optional<std::string> FanControlEngine::readBuild(const std::string& executablePath) {
    if (executablePath.empty()) return std::nullopt;
    auto info = readEmbeddedInfoPlist(executablePath);
    if (!info) return std::nullopt;
    return info->string("CFBundleVersion");
}

SensorHealth FanControlEngine::freshHealth(const std::vector<std::vector<SMCKey>>& groups) {
    return SensorHealth(groups, SensorHealth::standardStuckAfter, SensorHealth::standardHoldFor,
                        SensorHealth::standardPlaceholders());
}

// Delays and timeouts are measured on the uptime clock, so a change of the wall clock doesn't
// shift them. The event log and the hold record are given system_clock instead.
double FanControlEngine::now() const { return toSeconds(dispatch_.clock().uptime()); }

void FanControlEngine::start() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->startOnQueue();
    });
}

void FanControlEngine::startOnQueue() {
    const std::string build = build_.value_or("unknown");
    auto opened = setup_.openSMC ? setup_.openSMC()
                                 : std::expected<std::shared_ptr<SMCConnection>, SMCError>(
                                       std::unexpected(SMCError::openFailed(0, std::string("no SMC"))));
    // Returning here leaves core_, catalog_ and smc_ null, which the other methods test for.
    // Setting a speed, giving one back or setting a limit then answers unsupportedHardware, while
    // a heartbeat is still answered without an error.
    if (!opened) {
        const auto text = opened.error().description();
        log_.error("SMC unavailable: %{public}s", text);
        logEvent("start: build " + build + "; SMC unavailable: " + text);
        return;
    }
    connection_ = *opened;
    auto writer = std::make_shared<SMCWriter>(connection_);
    smc_ = std::make_shared<LoggingSMC>(writer, smcLog_, [this] { return now(); });
    FanWriter::Timing timing;
    timing.settleAfterUnlock = 1.0;
    timing.retryInterval = 0.25;
    timing.unlockTimeout = 12.0;
    timing.verifyInterval = 2.0;
    timing.targetSettle = 1.0;
    // Each of these three is built on the one before it, so the order is fixed.
    writer_ = std::make_unique<FanWriter>(*smc_, timing);
    keeper_ = std::make_unique<FanKeeper>(*writer_, holdRecord_, [] { return std::chrono::system_clock::now(); });
    core_ = std::make_unique<FanHelperCore>(*keeper_);

    // The engine owns the core and the core stores these callbacks, so a strong capture would be a
    // cycle that keeps the engine alive. They are set before the record is adopted or a limit
    // resumed, so that work can already log, read sensors and schedule rechecks.
    const std::weak_ptr<FanControlEngine> weak = weak_from_this();
    core_->record = [weak](const std::string& line) {
        if (auto self = weak.lock()) self->logEvent(line);
    };
    core_->scheduleRecheck = [weak](double delay, std::int64_t generation) {
        if (auto self = weak.lock()) self->scheduleRecheck(delay, generation);
    };
    core_->actualRPM = [weak](int fan) -> std::optional<double> {
        auto self = weak.lock();
        return self ? self->readActualRPM(fan) : std::nullopt;
    };
    core_->temperatures = [weak] {
        auto self = weak.lock();
        return self ? self->temperaturesText() : std::string("temperatures unknown");
    };
    core_->hottestCelsius = [weak]() -> std::optional<double> {
        auto self = weak.lock();
        return self ? self->hottestDieCelsius() : std::nullopt;
    };
    core_->limitRestarted = [weak] {
        if (auto self = weak.lock()) self->limitRestarted();
    };
    core_->controllerWish = [weak]() -> std::optional<double> {
        auto self = weak.lock();
        return self ? self->readControllerWish() : std::nullopt;
    };
    FanSensorReader wishReader(connection_, setup_.host);
    core_->wishEstimator = FanWishEstimator(FanWishEstimator::knownRatios(wishReader.model()));

    // Taken before anything is adopted: this is the state the fans were found in, and it decides
    // below between a plain load of the record and an adoption.
    const auto release = writer_->releaseState();
    const std::string stateText = writer_->smcStateText() + " (" + FanHelperCore::stateText(release) + ")";

    FanSensorReader scanner(connection_, setup_.host);
    // The limit's health tracker is grouped by the catalog's sensors, so it has to be rebuilt
    // after the discovery, not before.
    catalog_ = scanner.discoverSensors();
    resetLimitHealth();

    log_.notice("ready: uid %u euid %u, %ld fans, unlock key %{bool}d, state %{public}s, %ld CPU/GPU die sensors, "
                "profile %{public}s, event log %{public}s",
                static_cast<std::uint64_t>(::getuid()), static_cast<std::uint64_t>(::geteuid()),
                static_cast<std::int64_t>(writer_->fans().size()), writer_->hasUnlockKey(), stateText,
                static_cast<std::int64_t>(catalog_->dieKeys().size()),
                catalog_->profile() ? catalog_->profile()->name : std::string("none"), events_.path());

    const auto fanCount = writer_->fans().size();
    // With no fan found held there is nothing to adopt, so the record is only loaded. In the other
    // states adoptRecord sorts the fans into those the record accounts for, which are kept, and
    // those it doesn't, which are left to whoever set them.
    if (release.kind == FanWriter::ReleaseState::Kind::clean) {
        startState_ = stateText;
        keeper_->loadRecord();
        logEvent(fmt::format("start: build {}, {} fans, {}; nothing taken", build, fanCount, stateText));
    } else {
        const auto adoption = keeper_->adoptRecord(now());
        std::vector<std::string> lines;
        if (!adoption.adopted.empty())
            lines.push_back("keeping " + FanHelperCore::speedsText(adoption.adopted) +
                            " (in the record) until Kelvory sets them again");
        if (!adoption.refused.empty()) {
            std::string fans;
            // A missing target means the fan's speed couldn't be read. With only fan 1 refused
            // that way, the text is "fan 1 at an unreadable target".
            for (const auto& [index, target] : adoption.refused) {
                if (!fans.empty()) fans += ", ";
                fans += target ? fmt::format("fan {} at {} rpm", index, FanHelperCore::rpmText(*target))
                               : fmt::format("fan {} at an unreadable target", index);
            }
            lines.push_back("another app is controlling " + fans + " (not in the record): left alone");
        }
        if (const auto& error = keeper_->recordError()) lines.push_back("record unusable (" + *error + "), so nothing adopted");
        // An adoption can yield several findings at once, so they are joined with "; " into one
        // state text. That text goes to the event log and is kept in startState_ for later status
        // replies.
        std::string found;
        for (const auto& line : lines) found += (found.empty() ? "" : "; ") + line;
        if (found.empty()) found = "no fan reads manual, so nothing to keep; left as it is";
        startState_ = stateText + ": " + found;
        if (release.kind == FanWriter::ReleaseState::Kind::unreadable)
            log_.error("can't read every fan key at start (%{public}s); not releasing anything", release.reason);
        logEvent(fmt::format("start: build {}, {} fans, found {}; {}", build, fanCount, stateText, found));
    }
    // Comes after both branches, since each has by then been through the record the limit is
    // resumed from. The timer follows last because a kept speed or a resumed limit can make the
    // core active.
    core_->resumeLimitFromRecord(now());
    updateTimer();
}

void FanControlEngine::logEvent(const std::string& line) {
    if (events_.append(line)) {
        // Clearing the remembered error on success lets the same error be reported again if it
        // returns. While it merely persists, it is logged once and not with each event. The line
        // itself reaches the system log either way.
        lastEventLogError_.reset();
    } else if (events_.lastError() != lastEventLogError_) {
        lastEventLogError_ = events_.lastError();
        log_.error("event log: %{public}s", events_.statusText());
    }
    log_.notice("event: %{public}s", line);
}

// Logs changes only, as it is called from each tick and each status. An error seen on three calls
// in a row and then gone gives two lines: one when it appears, one when the record works again.
void FanControlEngine::noteRecordError() {
    std::optional<std::string> current;
    if (keeper_) current = keeper_->recordError();
    if (current == lastRecordError_) return;
    lastRecordError_ = current;
    if (!current)
        logEvent("held-speeds record: writable again (" + holdRecord_->path() + ")");
    else
        logEvent("held-speeds record: can't use it (" + *current + "); a later helper won't adopt these speeds");
}

// Can be called at any time on the queue: a running timer is left as it is, so frequent requests
// don't keep pushing the next tick back. An inactive or stopping core has no timer.
void FanControlEngine::updateTimer() {
    if (!core_ || !core_->isActive() || core_->stopping()) {
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    if (timer_) return;
    timer_ = TimerSource::make(queue_);
    timer_->schedule(kTickInterval, kTickInterval, kTickLeeway);
    timer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->tick();
    });
    timer_->resume();
}

void FanControlEngine::tick() {
    if (!core_) {
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    // The core goes first, because its work may change the record's error and whether it is still
    // active. updateTimer may then cancel the very timer this call came from.
    core_->tick(now());
    noteRecordError();
    updateTimer();
}

// Uses its own delayed task, so the recheck comes even when the tick timer is off. The generation
// goes back to the core unchanged, and the timer is updated because the recheck may alter whether
// the core is active.
void FanControlEngine::scheduleRecheck(double delay, std::int64_t generation) {
    queue_->asyncAfter(delay, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self) return;
        if (self->core_) self->core_->recheckRelease(generation);
        self->updateTimer();
    });
}

HelperStatus FanControlEngine::status(std::optional<std::uint64_t> client) {
    noteRecordError();
    std::optional<std::string> executable;
    // Called on the engine's queue when a reply is built, so the function set here must not wait
    // for that queue.
    if (executableState) executable = executableState();
    if (core_) {
        FanHelperCore::StatusContext context{client, instance_, startState_, build_, executable, events_.statusText(),
                                             holdRecord_->path()};
        return core_->status(context, now());
    }
    // Without a core just these fields are filled; the rest keep their defaults. The start state
    // is then whatever it was before the SMC failed to open.
    HelperStatus s;
    s.protocolVersion = FanHelperIdentity::protocolVersion;
    s.instance = instance_;
    s.startState = startState_;
    s.build = build_;
    s.executable = executable;
    s.eventLog = events_.statusText();
    return s;
}

// Must run on the queue, since it reads the core's state for the status. Requests turned down
// before they reach the core pass update = false: nothing changed, so the timer needs no look.
void FanControlEngine::answer(std::uint64_t client, std::optional<HelperError> error, const ReplyOperation& reply,
                              bool update) {
    if (update) updateTimer();
    reply(replyBytes(HelperReply{status(client), error}));
}

void FanControlEngine::clientConnected(std::uint64_t client) {
    queue_->async([weak = weak_from_this(), client] {
        auto self = weak.lock();
        if (!self) return;
        if (self->core_)
            self->core_->clientConnected(client);
        else
            self->logEvent(fmt::format("client {} connected", client));
    });
}

void FanControlEngine::clientGone(std::uint64_t client) {
    queue_->async([weak = weak_from_this(), client] {
        auto self = weak.lock();
        if (self && self->core_) self->core_->clientDisconnected(client);
    });
}

std::string FanControlEngine::rpmLogText(double rpm) {
    if (!std::isfinite(rpm)) return "a non-finite speed";
    // The int64 cast is undefined for values out of range, so the bound lies just under 2^63,
    // about 9.22e18. 1999.5 gives "2000 rpm"; 1e19 is formatted as a double instead. NaN and
    // infinities are caught above, because they can't be cast either.
    const double rounded = std::round(rpm);  // halves away from zero
    if (std::fabs(rounded) < 9.2e18) return fmt::format("{} rpm", static_cast<std::int64_t>(rounded));
    return fmt::format("{:.0f} rpm", rounded);
}

std::string FanControlEngine::limitText(std::optional<double> rpm) { return rpm ? rpmLogText(*rpm) : "off"; }

void FanControlEngine::setFanSpeed(std::uint64_t client, std::int64_t fan, double rpm, ReplyOperation reply) {
    // The task doesn't keep the engine alive; if the engine is gone when its turn comes, it ends
    // without calling reply. The other requests work the same way.
    queue_->async([weak = weak_from_this(), client, fan, rpm, reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        // This is the answer unless the host is Apple silicon and the SMC opened. The core's
        // result then replaces it, with nullopt meaning success.
        std::optional<HelperError> error = HelperError::unsupportedHardware;
        if (self->setup_.host.isAppleSilicon && self->core_)
            error = self->core_->setSpeed(fanIndex(fan), rpm, self->now(), client);
        self->log_.notice("client %llu: set fan %ld to %{public}s -> %{public}s", client, fan, rpmLogText(rpm),
                          errorName(error));
        self->answer(client, error, reply);
    });
}

void FanControlEngine::setFanAutomatic(std::uint64_t client, std::int64_t fan, ReplyOperation reply) {
    queue_->async([weak = weak_from_this(), client, fan, reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<HelperError> error = HelperError::unsupportedHardware;
        // Unlike setting a speed, giving a fan back doesn't ask for Apple silicon, just for an
        // open SMC.
        if (self->core_) error = self->core_->giveBack(fanIndex(fan), client, self->now());
        self->log_.notice("client %llu: give fan %ld back -> %{public}s", client, fan, errorName(error));
        self->answer(client, error, reply);
    });
}

void FanControlEngine::resetAllFans(std::uint64_t client, ReplyOperation reply) {
    queue_->async([weak = weak_from_this(), client, reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        self->log_.notice("client %llu: give every fan back", client);
        std::optional<HelperError> error = HelperError::unsupportedHardware;
        if (self->core_) error = self->core_->giveEveryFanBack(client, false, self->now()).error;
        self->answer(client, error, reply);
    });
}

void FanControlEngine::heartbeat(std::uint64_t client, std::string body, ReplyOperation reply) {
    queue_->async([weak = weak_from_this(), client, body = std::move(body), reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        auto request = HeartbeatRequest::decode(body);
        if (!request) return self->answer(client, HelperError::badRequest, reply, false);
        // The version is compared before the core hears of the heartbeat, so a client speaking
        // another protocol gets an answer but has no effect on the core.
        if (request->protocolVersion != FanHelperIdentity::protocolVersion)
            return self->answer(client, HelperError::protocolMismatch, reply, false);
        if (self->core_) self->core_->heartbeat(client, request->fullWake, self->now());
        self->answer(client, std::nullopt, reply);
    });
}

void FanControlEngine::setFanLimit(std::uint64_t client, std::string body, ReplyOperation reply) {
    queue_->async([weak = weak_from_this(), client, body = std::move(body), reply = std::move(reply)] {
        auto self = weak.lock();
        if (!self) return;
        auto request = FanLimitRequest::decode(body);
        if (!request) return self->answer(client, HelperError::badRequest, reply, false);
        if (request->protocolVersion != FanHelperIdentity::protocolVersion)
            return self->answer(client, HelperError::protocolMismatch, reply, false);
        // A request without an rpm turns the limit off and takes the same path as one that sets
        // it, so switching off also needs Apple silicon and an open SMC.
        std::optional<HelperError> error = HelperError::unsupportedHardware;
        if (self->setup_.host.isAppleSilicon && self->core_) error = self->core_->setLimit(request->rpm, client, self->now());
        self->log_.notice("client %llu: limit %{public}s -> %{public}s", client, limitText(request->rpm), errorName(error));
        self->answer(client, error, reply);
    });
}

void FanControlEngine::retire(RetireReason reason, ReplyOperation reply) {
    queue_->async([weak = weak_from_this(), reason = std::move(reason), reply = std::move(reply)] {
        if (auto self = weak.lock()) self->retireOnQueue(reason, reply);
    });
}

void FanControlEngine::retireOnQueue(const RetireReason& reason, const ReplyOperation& reply) {
    // When the core refuses the mark, the caller is still answered but nothing further happens, so
    // the wait and onRetire aren't repeated. Without a core there is nothing to ask and the retire
    // proceeds.
    const bool proceeds = !core_ || core_->markRetired();
    // Sent before the wait below, which blocks this queue, so the client needn't sit through it.
    // The reply may be empty when no client asked.
    if (reply) reply(replyBytes(HelperReply{status(std::nullopt), std::nullopt}));
    if (!proceeds) return;
    if (core_) core_->awaitRelease([this](double seconds) { pauseForRelease(seconds); });
    if (timer_) timer_->cancel();
    timer_.reset();
    const std::string text = std::holds_alternative<ExecutableReplaced>(reason)
                                 ? std::string("the executable was replaced")
                                 : fmt::format("client {} asked for a restart", std::get<RestartRequested>(reason).client);
    logEvent(core_ ? core_->retireSummary(text, build_) : "retire: " + text + "; no SMC; exiting 0");
    // Last on purpose: the release wait is over, the timer is gone and the summary is logged by
    // the time the owner hears of it.
    if (onRetire) onRetire(reason);
}

// Blocks the engine queue: requests wait behind the retire.
void FanControlEngine::pauseForRelease(double seconds) { dispatch_.blockFor(seconds); }

// Synchronous, so the caller doesn't go on towards sleep until the core has handled the notice. It
// must not be called from the engine's queue, where it would wait for itself.
void FanControlEngine::systemWillSleep() {
    queue_->sync([this] {
        if (core_) core_->willSleep(now());
        updateTimer();
    });
}

void FanControlEngine::systemPoweredOn() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->core_) self->core_->poweredOn();
    });
}

void FanControlEngine::displayPoweredOn() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The display coming on is reported as a full wake, which systemPoweredOn doesn't do. The
        // timer is updated here because re-applied speeds may need ticks.
        if (self->core_) self->core_->fullWake("the display powered on", self->now());
        self->updateTimer();
    });
}

void FanControlEngine::noteDisplayWatch(bool watched) {
    queue_->async([weak = weak_from_this(), watched] {
        auto self = weak.lock();
        if (self && !watched)
            self->logEvent("can't watch the display for full wakes; re-applying after sleep waits for Kelvory's wake notice");
    });
}

// Returns after the core has stopped, so the caller can exit right behind it. As with any
// synchronous call here, calling it from the engine's queue would deadlock.
void FanControlEngine::stop() {
    queue_->sync([this] {
        if (core_) core_->stop(now());
        if (timer_) timer_->cancel();
        timer_.reset();
    });
}

// Gives nullopt when there is no SMC, the read fails or the value has no numeric form, so callers
// needn't tell these apart.
std::optional<double> FanControlEngine::readNumber(SMCKey key) {
    if (!smc_) return std::nullopt;
    auto value = smc_->read(key);
    if (!value) return std::nullopt;
    return value->number();
}

std::optional<double> FanControlEngine::readActualRPM(int fan) { return readNumber(FanKey::actual(fan)); }

std::optional<double> FanControlEngine::readControllerWish() {
    for (const auto& key : FanWishEstimator::wishKeys) {
        auto value = readNumber(key);
        // The first plausible key wins. If the keys read NaN, 15000 and 2400 in turn, the result
        // is 2400; a reading of 0 counts as plausible and ends the search.
        if (value && std::isfinite(*value) && *value >= 0 && *value < 15000) return value;
    }
    return std::nullopt;
}

std::string FanControlEngine::temperaturesText() {
    if (!catalog_ || !smc_) return "temperatures unknown";
    const auto cpu = catalog_->sensor(SensorCatalog::cpuHottestID);
    const auto gpu = catalog_->sensor(SensorCatalog::gpuHottestID);
    TemperatureMap readings;
    for (const auto& sensor : {cpu, gpu}) {
        if (!sensor) continue;
        for (const auto& key : sensor->keys)
            if (auto value = readNumber(key)) readings[key] = *value;
    }
    // A tracker made for this one text keeps these reads out of limitHealth_, whose history
    // belongs to the limit. Having no history, it can judge these readings only as they stand now.
    auto health = freshHealth(catalog_->healthGroups());
    const auto filtered = health.update(readings, now(), {});
    const auto part = [&](const char* label, const std::optional<SensorDescriptor>& sensor) {
        std::optional<double> value;
        // The sensor's value comes from the filtered readings, so a rejected one isn't shown. If
        // that leaves the GPU without a value, the text reads like "CPU 61.3 °C, GPU unknown".
        if (sensor) value = sensor->celsius(filtered);
        return value ? fmt::format("{} {:.1f} °C", label, *value) : std::string(label) + " unknown";
    };
    return part("CPU", cpu) + ", " + part("GPU", gpu);
}

std::optional<double> FanControlEngine::hottestDieCelsius() {
    if (!catalog_ || !smc_) return std::nullopt;
    TemperatureMap readings;
    for (const auto& key : catalog_->dieKeys())
        if (auto value = readNumber(key)) readings[key] = *value;
    // limitHealth_ lives on between calls, so it can notice a sensor that stays stuck over time.
    // Replacing it on each call would lose that.
    const auto filtered = limitHealth_.update(readings, now(), catalog_->dieKeys());
    auto hottest = catalog_->hottestDieReading(filtered);
    if (!hottest) return std::nullopt;
    return hottest->second;
}

void FanControlEngine::limitRestarted() { limitHealth_.reset(); }

// The constructor could give the tracker no groups, as the catalog didn't exist yet; this rebuilds
// it with them. Without a catalog it falls back to no groups again.
void FanControlEngine::resetLimitHealth() {
    limitHealth_ = freshHealth(catalog_ ? catalog_->healthGroups() : std::vector<std::vector<SMCKey>>{});
}

}  // namespace kelvory
