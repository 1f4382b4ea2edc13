/*
 * Runs the machine's sleep and wake as a state machine over phase_ and announces each step through
 * emit_. sleep() puts a question to the registrations, and the machine falls asleep once those in
 * question_->waiting have answered or gone, or once settle() finds the time-out passed; an idle
 * sleep asks two questions in turn. wake() leads back from sleep, and reboot() starts afresh from
 * whatever phase. handle() turns clients' requests into these steps, and connectionClosed()
 * withdraws what a client had registered.
 */
#include "simmac/SystemPower.hpp"

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

const char* phaseName(SystemPower::Phase phase) {
    switch (phase) {
        case SystemPower::Phase::awake: return "awake";
        case SystemPower::Phase::askingCanSleep: return "askingCanSleep";
        case SystemPower::Phase::askingWillSleep: return "askingWillSleep";
        case SystemPower::Phase::asleep: return "asleep";
        case SystemPower::Phase::darkWake: return "darkWake";
    }
    return "awake";
}

std::int64_t idField(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_number_integer()) throw RequestError(std::string("missing integer “") + name + "”");
    return at->get<std::int64_t>();
}

// An absent key gives the fallback, but a null or a number is refused.
bool flag(const json& section, const char* key, bool fallback) {
    auto at = section.find(key);
    if (at == section.end()) return fallback;
    if (!at->is_boolean()) throw RequestError(std::string("power: “") + key + "” is true or false");
    return at->get<bool>();
}

}  // namespace

// Boot time is the wall time less the continuous time: at 12:00 with 3600 s on the clock, the
// machine booted at 11:00. lastSleep_ holds JSON null until the first sleep.
SystemPower::SystemPower(const Clock& clock, Emit emit)
    : clock_(clock), emit_(std::move(emit)),
      bootTime_(clock.now() - std::chrono::duration_cast<WallTime::duration>(clock.continuous())),
      lastSleep_(std::make_unique<json>(nullptr)) {}

SystemPower::~SystemPower() = default;

void SystemPower::configure(const json& section) {
    if (section.is_null()) return;
    if (!section.is_object()) throw RequestError("power is an object");
    // Each present value is passed as its own fallback, so a section that names one setting leaves
    // the others as they are.
    displayWrangler_ = flag(section, "displayWrangler", displayWrangler_);
    registrationFails_ = flag(section, "registrationFails", registrationFails_);
    if (auto at = section.find("allowanceTimeout"); at != section.end()) {
        if (!at->is_number() || at->get<double>() <= 0) throw RequestError("power: “allowanceTimeout” is a positive number of seconds");
        allowanceTimeout_ = at->get<double>();
    }
}

double SystemPower::time() const { return toSeconds(clock_.continuous()); }

// Simulated sleep doesn't stop the host's clock, so it is subtracted here. With 100 s on the
// clock, 10 at boot, 20 of earlier sleep and 5 s asleep so far, the uptime is 65.
double SystemPower::uptime() const {
    const double asleepNow = phase_ == Phase::asleep ? time() - sleptAt_ : 0;
    return toSeconds(clock_.uptime()) - bootUptime_ - slept_ - asleepNow;
}

WallTime SystemPower::bootTime() const { return bootTime_; }

void SystemPower::addSnapshot(const std::string& name, std::function<json()> snapshot) {
    snapshots_[name] = std::move(snapshot);
}

// Each question gets a new argument, which is how a late answer to an earlier one is told apart.
// With no registrations the question counts as answered at once, so sleep() can run all the way to
// asleep before it returns.
void SystemPower::ask(std::uint32_t type) {
    Question question{type, nextArgument_++, {}, time()};
    for (const auto& [id, connection] : registrations_) question.waiting.insert(id);
    question_ = question;
    for (const auto& [id, connection] : registrations_)
        emit_({{"event", "power.message"}, {"registration", id}, {"type", type}, {"argument", question.argument}});
    if (question_->waiting.empty()) answered(false);
}

// These messages expect no answer: they carry argument 0 and leave question_ alone.
void SystemPower::tell(std::uint32_t type) {
    for (const auto& [id, connection] : registrations_)
        emit_({{"event", "power.message"}, {"registration", id}, {"type", type}, {"argument", 0}});
}

void SystemPower::tellDisplay(std::uint32_t type) {
    for (const auto& [id, connection] : interests_)
        emit_({{"event", "power.display"}, {"interest", id}, {"type", type}, {"argument", 0}});
}

void SystemPower::sleep(bool idle) {
    // A request while a question is open or the machine is asleep is ignored.
    if (phase_ != Phase::awake && phase_ != Phase::darkWake) return;
    // The screens sleep first (when they were awake), then the system.
    if (!screensAsleep_) {
        screensAsleep_ = true;
        emit_({{"event", "screens.didSleep"}});
    }
    emit_({{"event", "power.willSleep"}});
    // After a dark wake the displays were never told of power returning, so they are not told of
    // losing it again.
    if (phase_ == Phase::awake) tellDisplay(deviceWillPowerOff);
    // The phase is set before asking, because ask() may already end in asleep and a later
    // assignment would overwrite that.
    phase_ = idle ? Phase::askingCanSleep : Phase::askingWillSleep;
    ask(idle ? canSystemSleep : systemWillSleep);
}

// Every registration answered the question in hand, or the time-out came first.
void SystemPower::answered(bool timedOut) {
    if (!question_) return;
    // The type is copied out and the question cleared first, since ask() puts the next question in
    // the same place.
    const auto type = question_->type;
    question_.reset();
    if (type == canSystemSleep) {
        // A time-out of the first question is not carried over; lastSleep_ tells only whether the
        // second one timed out.
        phase_ = Phase::askingWillSleep;
        ask(systemWillSleep);
        return;
    }
    fallAsleep(timedOut);
}

void SystemPower::fallAsleep(bool timedOut) {
    // The snapshots and the uptime are taken before the phase changes. Once it is asleep, uptime()
    // subtracts the time since sleptAt_, which would still be that of the previous sleep.
    json snapshots = json::object();
    for (const auto& [name, snapshot] : snapshots_) snapshots[name] = snapshot();
    *lastSleep_ = {{"time", time()}, {"uptime", uptime()}, {"timedOut", timedOut}, {"snapshots", std::move(snapshots)}};
    phase_ = Phase::asleep;
    sleptAt_ = time();
    emit_({{"event", "power.asleep"}});
}

// Only a full wake tells processes of waking (and then of the screens); a dark wake is the
// system's "powered on" alone.
void SystemPower::wake(bool dark) {
    // The registrations heard of power returning when the dark wake began, and slept_ was brought
    // up to date then, so neither is repeated.
    if (phase_ == Phase::darkWake && !dark) {
        phase_ = Phase::awake;
        tellDisplay(deviceHasPoweredOn);
        emitFullWake();
        return;
    }
    if (phase_ != Phase::asleep) return;
    // uptime() stops subtracting the running sleep as soon as the phase changes, so its length
    // moves into slept_ here.
    slept_ += time() - sleptAt_;
    phase_ = dark ? Phase::darkWake : Phase::awake;
    tell(systemWillPowerOn);
    tell(systemHasPoweredOn);
    if (dark) {
        emit_({{"event", "power.poweredOn"}});
        return;
    }
    tellDisplay(deviceHasPoweredOn);
    emitFullWake();
}

void SystemPower::emitFullWake() {
    emit_({{"event", "power.didWake"}});
    if (screensAsleep_) {
        screensAsleep_ = false;
        emit_({{"event", "screens.didWake"}});
    }
}

void SystemPower::setScreensAsleep(bool asleep) {
    // Waking the screens of a sleeping or dark-woken machine wakes it fully, and emitFullWake()
    // then reports the screens.
    if (!asleep && (phase_ == Phase::asleep || phase_ == Phase::darkWake)) return wake(false);
    if (asleep == screensAsleep_ || phase_ != Phase::awake) return;
    screensAsleep_ = asleep;
    emit_({{"event", asleep ? "screens.didSleep" : "screens.didWake"}});
}

// Processes' registrations go without a message. slept_ and bootUptime_ are reset together so that
// uptime() starts again from 0; the settings, the snapshot functions and lastSleep_ carry over.
void SystemPower::reboot() {
    registrations_.clear();
    interests_.clear();
    question_.reset();
    phase_ = Phase::awake;
    screensAsleep_ = false;
    slept_ = 0;
    bootUptime_ = toSeconds(clock_.uptime());
    bootTime_ = clock_.now();
    ++boots_;
    emit_({{"event", "power.rebooted"}});
}

// No timer runs here: the time-out takes effect only when this is called.
void SystemPower::settle() {
    if (question_ && time() - question_->askedAt >= allowanceTimeout_) answered(true);
}

void SystemPower::connectionClosed(int connection) {
    std::erase_if(interests_, [&](const auto& entry) { return entry.second == connection; });
    bool dropped = false;
    for (auto it = registrations_.begin(); it != registrations_.end();) {
        if (it->second != connection) {
            ++it;
            continue;
        }
        if (question_) dropped |= question_->waiting.erase(it->first) > 0;
        it = registrations_.erase(it);
    }
    // This waits until the loop is done, because answered() may ask a second question, which goes
    // to everything still in registrations_. dropped is true only if there was a question, so
    // question_ is set here.
    if (dropped && question_->waiting.empty()) answered(false);
}

// handled comes back false for an op that isn't one of these, which leaves it to the caller. A bad
// request throws RequestError instead.
json SystemPower::handle(int connection, const std::string& op, const json& request, bool& handled) {
    handled = true;
    if (op == "power.register") {
        // IORegisterForSystemPower: a root port of 0 is its failure.
        if (registrationFails_) return {{"rootPort", 0}};
        // A registration made while a question is open is not in its waiting set: it doesn't hold
        // that question up, but gets the next one.
        const auto id = nextID_++;
        registrations_[id] = connection;
        return {{"rootPort", id}, {"registration", id}};
    }
    if (op == "power.deregister") {
        const auto id = idField(request, "registration");
        if (!registrations_.erase(id)) throw RequestError("no power registration " + std::to_string(id), 0xE00002C2);
        // The registration is already erased, so a follow-up question doesn't wait for it.
        if (question_ && question_->waiting.erase(id) && question_->waiting.empty()) answered(false);
        return json::object();
    }
    if (op == "power.allow" || op == "power.cancel") {
        const auto id = idField(request, "registration");
        const auto argument = idField(request, "argument");
        if (!registrations_.contains(id)) throw RequestError("no power registration " + std::to_string(id), 0xE00002C2);
        // An answer to a question no longer asked is ignored, as the kernel does.
        if (!question_ || question_->argument != argument || !question_->waiting.contains(id)) return {{"answered", false}};
        // One cancel ends the idle question for everyone. Once the machine has said it will sleep,
        // a cancel counts as an answer like power.allow.
        if (op == "power.cancel" && question_->type == canSystemSleep) {
            question_.reset();
            phase_ = Phase::awake;
            tell(systemWillNotSleep);
            tellDisplay(deviceHasPoweredOn);
            return {{"answered", true}, {"vetoed", true}};
        }
        question_->waiting.erase(id);
        if (question_->waiting.empty()) answered(false);
        return {{"answered", true}};
    }
    if (op == "power.display.find") return {{"present", displayWrangler_}};
    if (op == "power.display.watch") {
        if (!displayWrangler_) throw RequestError("no IODisplayWrangler on this Mac", 0xE00002F0);
        const auto id = nextID_++;
        interests_[id] = connection;
        return {{"interest", id}};
    }
    if (op == "power.display.unwatch") {
        // Unlike power.deregister, an unknown id is accepted here.
        interests_.erase(idField(request, "interest"));
        return json::object();
    }
    if (op == "power.sleep") {
        sleep(request.value("idle", false));
        return stateJSON();
    }
    if (op == "power.wake") {
        wake(request.value("dark", false));
        return stateJSON();
    }
    if (op == "power.state") return stateJSON();
    if (op == "power.set") {
        configure(request.value("settings", json::object()));
        return stateJSON();
    }
    handled = false;
    return nullptr;
}

json SystemPower::stateJSON() const {
    // Boot time is split into whole seconds and the remaining microseconds: 1,500,000 µs becomes
    // sec 1 and usec 500,000.
    const auto boot = std::chrono::duration_cast<std::chrono::microseconds>(bootTime_.time_since_epoch()).count();
    json waiting = json::array();
    if (question_)
        for (auto id : question_->waiting) waiting.push_back(id);
    json registrations = json::array();
    for (const auto& [id, connection] : registrations_) registrations.push_back(id);
    return {{"phase", phaseName(phase_)},
            {"asleep", phase_ == Phase::asleep},
            {"darkWake", phase_ == Phase::darkWake},
            {"screensAsleep", screensAsleep_},
            {"uptime", uptime()},
            {"bootTime", {{"sec", boot / 1'000'000}, {"usec", boot % 1'000'000}}},
            {"boots", boots_},
            {"displayWrangler", displayWrangler_},
            {"registrationFails", registrationFails_},
            {"registrations", registrations},
            {"displayInterests", interests_.size()},
            {"waitingFor", waiting},
            {"question", question_ ? json(question_->type) : json(nullptr)},
            {"lastSleep", *lastSleep_}};
}

}  // namespace kelvory::simmac
