/*
 * Simulates the SMC as a table of typed keys behind a driver-like open, call and close, with a
 * small thermal and fan model that writes its results into the same table. The model has no thread
 * of its own: methods that need current values first call sync, which integrates the time passed
 * since the last step. Requests run through answer, where client writes reach applyWrite and may
 * change what the model does next. Methods that take mutex_ rely on helpers that don't take it, so
 * the helpers need the lock held by their caller. Faults and overrides change replies or freeze
 * keys without altering the model's rules.
 */
#include "simmac/smc/SMCDevice.hpp"

#include <algorithm>
#include <cmath>

#include "platform/iokit/IOReturnCodes.hpp"
#include "smc/SMCCodec.hpp"

namespace kelvory::simmac {

namespace {

using Config = SMCDeviceConfiguration;

constexpr TimeInterval maximumStep = 0.25;  // the model integrates in steps no longer than this
constexpr TimeInterval minimumStep = 0.002;  // nor shorter than this
constexpr int maximumSteps = 4000;          // beyond this a long jump takes coarser steps

int sizeOf(SMCDataType type) {
    if (type == SMCDataType::ui8 || type == SMCDataType::si8 || type == SMCDataType::flag) return 1;
    if (type == SMCDataType::flt || type == SMCDataType::ui32) return 4;
    if (type == SMCDataType::ui64) return 8;
    return 2;
}

// The limits may come in either order. A NaN value ends up at the lower limit, because the
// comparison in std::max is false for it.
double clampBetween(double value, double a, double b) {
    double lo = std::min(a, b), hi = std::max(a, b);
    return std::min(hi, std::max(lo, value));
}

// A value the type can't hold becomes zeros of the right length, so the key still enters the table
// with its proper size.
std::vector<std::uint8_t> encoded(double value, SMCDataType type, int size) {
    if (auto bytes = SMCCodec::encode(value, type, size)) return *bytes;
    return std::vector<std::uint8_t>(static_cast<std::size_t>(size), 0);
}

}  // namespace

SMCDevice::SMCDevice(SMCDeviceConfiguration configuration, const Clock* clock)
    : configuration_(std::move(configuration)), clock_(clock), load_(configuration_.load) {
    // The model starts at the present uptime; starting from zero would make the first sync
    // integrate all the time since boot. Without a clock, time moves only through tick.
    if (clock_) now_ = modelTime_ = toSeconds(clock_->uptime());
    // The SMC's fan keys have one digit for the fan.
    if (configuration_.fans.size() > FanKey::maximumFanCount) configuration_.fans.resize(FanKey::maximumFanCount);
    const auto& c = configuration_;
    auto add = [&](SMCKey key, SMCDataType type, double value, std::uint8_t attributes) {
        int size = sizeOf(type);
        table_.push_back(Key{key, type, encoded(value, type, size), attributes, std::nullopt});
    };

    // A configured count wins over the real number of fans, so the key can announce more or fewer
    // fans than the model runs.
    if (!c.fans.empty() || c.fanCount)
        add(SMCKey::fanCount, SMCDataType::ui8, c.fanCount.value_or(static_cast<int>(c.fans.size())), attributesReadOnly);
    if (c.unlockKey) add(SMCKey::fanUnlock, SMCDataType::ui8, 0, attributesReadWrite);

    // Temperatures start settled for the initial load: idle 40, full 90 and load 0.5 give 65. They
    // must be in the table before the fans are added, because automaticTarget reads them from
    // there.
    for (const auto& t : c.temperatureKeys) add(t.key, t.type, t.idle + load_ * (t.full - t.idle), attributesReadOnly);
    double fan0 = 0;
    for (int i = 0; i < static_cast<int>(c.fans.size()); ++i) {
        const auto& fan = c.fans[static_cast<std::size_t>(i)];
        double automatic = i == 0 ? automaticTarget(0, 0) : automaticTarget(i, fan0);
        // Fan 0 comes first, since the other fans and the wish keys derive their targets from its
        // value.
        if (i == 0) fan0 = automatic;
        add(FanKey::actual(i), fan.speedType, automatic, attributesReadOnly);
        if (fan.hasTargetKey) add(FanKey::target(i), fan.speedType, automatic, attributesReadWrite);
        add(FanKey::minimum(i), fan.speedType, fan.reportedMinimum.value_or(fan.minimum), attributesReadOnly);
        add(FanKey::maximum(i), fan.speedType, fan.reportedMaximum.value_or(fan.maximum), attributesReadOnly);
        add(FanKey::mode(i), SMCDataType::ui8, 0, attributesReadWrite);
        if (c.lowercaseModeKey) add(FanKey::modeLowercase(i), SMCDataType::ui8, 0, attributesReadWrite);
    }
    for (SMCKey key : c.wishKeys) add(key, SMCDataType::flt, fan0, attributesReadOnly);

    // The SMC lists its keys in key order.
    std::stable_sort(table_.begin(), table_.end(), [](const Key& a, const Key& b) { return a.key.code() < b.key.code(); });
}

// ---- the driver ----

bool SMCDevice::serviceAvailable() {
    std::lock_guard lock(mutex_);
    return !serviceMissing_;
}

IOReturn SMCDevice::open(std::uint32_t type, std::uint32_t& connection) {
    std::lock_guard lock(mutex_);
    if (serviceMissing_) return kIOReturnNoDevice;
    if (openResult_ != kIOReturnSuccess) return openResult_;
    // Type 0 is the only one accepted, and it is checked after the forced failures, which
    // therefore show for any type.
    if (type != 0) return kIOReturnBadArgument;
    connection = nextConnection_++;
    // When the counter wraps round it skips 0, so 0 is not handed out as a connection.
    if (nextConnection_ == 0) nextConnection_ = 1;
    connections_.insert(connection);
    ++opens_;
    return kIOReturnSuccess;
}

void SMCDevice::close(std::uint32_t connection) {
    std::lock_guard lock(mutex_);
    // Closing an unknown or already closed connection does nothing and isn't counted.
    if (connections_.erase(connection) > 0) ++closes_;
}

IOReturn SMCDevice::call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                         std::vector<std::uint8_t>& output) {
    std::lock_guard lock(mutex_);
    sync();
    // Cleared before any check, so every failure leaves the output empty.
    output.clear();
    if (!connections_.contains(connection)) return kIOReturnNotOpen;
    if (selector != SMCParamBlock::userClientSelector) return kIOReturnBadArgument;
    auto request = SMCParamBlock::decoding(input);
    if (!request) return kIOReturnBadArgument;
    // Only requests that decode are counted, and they are counted before the forced result, so
    // calls made to fail still show in the counters.
    ++calls_;
    ++commands_[request->command];
    if (callResult_ != kIOReturnSuccess) return callResult_;
    auto bytes = answer(*request).encoded();
    output.assign(bytes.begin(), bytes.end());
    // Drops the last byte of the encoded block, so the call succeeds with an answer one byte too
    // short.
    if (shortAnswers_) output.pop_back();
    return kIOReturnSuccess;
}

SMCParamBlock SMCDevice::handle(const SMCParamBlock& request) {
    std::lock_guard lock(mutex_);
    sync();
    return answer(request);
}

SMCParamBlock SMCDevice::answer(const SMCParamBlock& request) {
    SMCParamBlock out;
    out.key = request.key;
    SMCKey key(request.key);
    auto result = [&](SMCResult r) {
        out.result = static_cast<std::uint8_t>(r);
        return out;
    };
    // "#KEY" answers the table's length unless the table holds it.
    std::optional<Key> virtualCount;
    // The pointer leads into table_ or to virtualCount above, so it holds only during this call
    // and while the table doesn't change. The count is written high byte first: 300 keys give 0,
    // 0, 1, 0x2C.
    auto lookup = [&]() -> const Key* {
        if (auto* e = find(key)) return e;
        if (key == SMCKey::keyCount) {
            auto n = static_cast<std::uint32_t>(table_.size());
            virtualCount = Key{key, SMCDataType::ui32,
                               {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                               attributesReadOnly, std::nullopt};
            return &*virtualCount;
        }
        return nullptr;
    };

    switch (request.command) {
    case static_cast<std::uint8_t>(SMCParamBlock::Command::readKeyInfo): {
        // Faults are looked up before the key, here as in reads and writes, so one can be planted
        // on a key the table doesn't hold.
        if (auto f = fault(infoFaults_, key)) return out.result = *f, out;
        const Key* e = lookup();
        if (!e) return result(SMCResult::keyNotFound);
        out.dataSize = static_cast<std::uint32_t>(e->reportedSize.value_or(static_cast<int>(e->bytes.size())));
        out.dataType = e->type.code();
        out.dataAttributes = e->attributes;
        return out;
    }
    case static_cast<std::uint8_t>(SMCParamBlock::Command::readBytes): {
        if (auto f = fault(readFaults_, key)) {
            log(Operation::Kind::read, key, {}, *f, "client");
            return out.result = *f, out;
        }
        const Key* e = lookup();
        if (!e) {
            log(Operation::Kind::read, key, {}, static_cast<std::uint8_t>(SMCResult::keyNotFound), "client");
            return result(SMCResult::keyNotFound);
        }
        // The size must match exactly unless a false size was set for the key. Then any size is
        // accepted, or a client that goes by the size it was told would only ever get a mismatch.
        if (request.dataSize != e->bytes.size() && !e->reportedSize) {
            log(Operation::Kind::read, key, {}, static_cast<std::uint8_t>(SMCResult::keySizeMismatch), "client");
            return result(SMCResult::keySizeMismatch);
        }
        std::copy_n(e->bytes.begin(), std::min<std::size_t>(e->bytes.size(), out.bytes.size()), out.bytes.begin());
        out.dataSize = request.dataSize;
        log(Operation::Kind::read, key, e->bytes, 0, "client");
        return out;
    }
    case static_cast<std::uint8_t>(SMCParamBlock::Command::writeBytes): {
        std::vector<std::uint8_t> written(request.bytes.begin(),
                                          request.bytes.begin() + std::min<std::uint32_t>(request.dataSize, 32));
        auto refuse = [&](std::uint8_t r) {
            log(Operation::Kind::write, key, written, r, "client");
            out.result = r;
            return out;
        };
        // The order decides which error a client sees: planted fault, missing key, wrong size,
        // then no write permission. The key count may exist only virtually, so it counts as not
        // writable rather than not found.
        if (auto f = fault(writeFaults_, key)) return refuse(*f);
        Key* e = find(key);
        if (!e) {
            auto r = key == SMCKey::keyCount ? SMCResult::keyNotWritable : SMCResult::keyNotFound;
            return refuse(static_cast<std::uint8_t>(r));
        }
        if (request.dataSize != e->bytes.size()) return refuse(static_cast<std::uint8_t>(SMCResult::keySizeMismatch));
        if (!(e->attributes & 0x40)) return refuse(static_cast<std::uint8_t>(SMCResult::keyNotWritable));
        // Logged with the bytes the client asked for, before they take effect. applyWrite may drop
        // a mode change, and the client still gets success; only reading the key back shows it.
        log(Operation::Kind::write, key, written, 0, "client");
        applyWrite(*e, written);
        return out;
    }
    case static_cast<std::uint8_t>(SMCParamBlock::Command::readIndex): {
        // Indexes run from 0 to one below the table's length, in table order.
        if (request.data32 >= table_.size()) return result(SMCResult::keyIndexRangeError);
        out.key = table_[request.data32].key.code();
        return out;
    }
    default: return result(SMCResult::badCommand);
    }
}

// ---- writes and their effect on the model ----

std::optional<int> SMCDevice::fanOfModeKey(SMCKey key) const {
    for (int i = 0; i < static_cast<int>(configuration_.fans.size()); ++i)
        if (key == FanKey::mode(i) || key == FanKey::modeLowercase(i)) return i;
    return std::nullopt;
}

// Mode keys go through setMode, which keeps both spellings alike, instead of being copied. The
// plain copy below needs bytes no longer than the entry; both callers check that the sizes are
// equal.
void SMCDevice::applyWrite(Key& entry, const std::vector<std::uint8_t>& bytes) {
    if (auto fan = fanOfModeKey(entry.key); fan && !bytes.empty()) {
        std::uint8_t wanted = bytes[0];
        bool manual = isManual(*fan);
        if (wanted == 1) {
            // A takeover that isn't allowed yet is dropped without an error, so a client has to
            // write 1 again later.
            if (!manual && takeoverAllowed()) setMode(*fan, 1);
        } else if (wanted == 0) {
            if (!(manual && zeroModeIgnored_.contains(*fan))) setMode(*fan, 0);
        } else {
            // Other values are stored as they are; isManual is false for them, so the fan follows
            // the automatic target.
            setMode(*fan, wanted);
        }
        return;
    }
    std::copy(bytes.begin(), bytes.end(), entry.bytes.begin());
    if (entry.key == SMCKey::fanUnlock && !bytes.empty()) {
        if (bytes[0] == 1) {
            // Writing 1 again keeps the first time, so repeated unlocks don't restart the wait.
            if (!unlockedSince_) unlockedSince_ = now_;
        } else {
            unlockedSince_.reset();
            // Only 0 hands the fans back. Any other value but 1 ends the unlock and leaves manual
            // fans manual.
            if (bytes[0] == 0 && configuration_.unlockCleared == Config::UnlockCleared::fansReturn)
                for (int i = 0; i < static_cast<int>(configuration_.fans.size()); ++i)
                    if (isManual(i)) setMode(i, 0);
        }
    }
}

bool SMCDevice::takeoverAllowed() {
    switch (configuration_.takeover) {
    case Config::Takeover::immediate: return true;
    case Config::Takeover::never: return false;
    case Config::Takeover::afterUnlock: {
        auto* unlock = find(SMCKey::fanUnlock);
        if (!unlock || unlock->bytes.empty() || unlock->bytes[0] != 1 || !unlockedSince_) return false;
        // Both the flag and the wait are needed: unlocked at 10 s with a wait of 3 s, takeovers
        // succeed from 13 s on.
        return now_ - *unlockedSince_ >= configuration_.unlockSeconds;
    }
    }
    return false;
}

bool SMCDevice::isManual(int fan) {
    // The first spelling present with bytes decides; the second is looked at only when the first
    // is missing or empty.
    for (SMCKey key : {FanKey::mode(fan), FanKey::modeLowercase(fan)})
        if (auto* e = find(key); e && !e->bytes.empty()) return e->bytes[0] == 1;
    return false;
}

void SMCDevice::setMode(int fan, std::uint8_t value) {
    // Writes the bytes directly, so a mode key changes even while it is frozen against store.
    for (SMCKey key : {FanKey::mode(fan), FanKey::modeLowercase(fan)})
        if (auto* e = find(key); e && !e->bytes.empty()) e->bytes[0] = value;
}

// ---- time and the model ----

void SMCDevice::sync() {
    if (clock_) advance(toSeconds(clock_->uptime()));
}

void SMCDevice::tick(TimeInterval now) {
    std::lock_guard lock(mutex_);
    advance(now);
}

TimeInterval SMCDevice::now() {
    std::lock_guard lock(mutex_);
    sync();
    return now_;
}

void SMCDevice::advance(TimeInterval to) {
    // Time never runs backwards; an earlier, equal or non-finite time is ignored.
    if (!std::isfinite(to) || to <= now_) return;
    // Reads closer together than the shortest step see the model as it was: a busy reader
    // costs no integration, and the time passed is taken up by the next step.
    if (to - modelTime_ < minimumStep) {
        // Only now_ moves here. modelTime_ stays behind, which is how the skipped time reaches the
        // next step.
        now_ = to;
        return;
    }
    TimeInterval total = to - modelTime_;
    // One second gives 4 steps of 0.25 s and 0.3 s gives 2 of 0.15 s. The cap is reached at 1000
    // s, so a jump of 2000 s takes 4000 steps of 0.5 s.
    int steps = static_cast<int>(std::min<double>(std::ceil(total / maximumStep), maximumSteps));
    TimeInterval dt = total / std::max(steps, 1);
    // now_ may have run ahead of the model, so it goes back and advances with each step; step uses
    // it to stamp the unlock time.
    now_ = modelTime_;
    for (int n = 0; n < steps; ++n) {
        now_ += dt;
        step(dt);
    }
    // Set to the exact time, so rounding from the repeated additions doesn't build up.
    now_ = modelTime_ = to;
}

std::optional<double> SMCDevice::read(SMCKey key) {
    auto* e = find(key);
    if (!e) return std::nullopt;
    auto value = SMCCodec::decode(e->type, e->bytes);
    // Infinite and NaN values count as unreadable, which keeps bytes put in from outside from
    // spreading through the model.
    if (value && !std::isfinite(*value)) return std::nullopt;
    return value;
}

void SMCDevice::store(SMCKey key, double value) {
    auto* e = find(key);
    // This is the only place where freezing takes effect: the model can't change a frozen key, but
    // client writes, set and setNumber still can.
    if (!e || frozen_.contains(key.code())) return;
    if (auto bytes = SMCCodec::encode(value, e->type, static_cast<int>(e->bytes.size()))) e->bytes = *bytes;
}

// Works from the table's bytes, so a sensor that is frozen or overridden drives the fans with the
// value it shows. Without a readable control sensor the start temperature is returned, which gives
// the minimum speed.
double SMCDevice::controlTemperature() {
    std::optional<double> hottest;
    for (const auto& t : configuration_.temperatureKeys)
        if (t.control)
            if (auto v = read(t.key)) hottest = std::max(hottest.value_or(*v), *v);
    return hottest.value_or(configuration_.automaticStartCelsius);
}

double SMCDevice::automaticTarget(int fan, double fan0) {
    const auto& f = configuration_.fans[static_cast<std::size_t>(fan)];
    if (fan == 0) {
        const auto& c = configuration_;
        // With start 50, full 90 and a temperature of 70 the share is 0.5, so a fan from 1200 to
        // 5200 gets 3200. If start and full are equal the division gives an infinity or NaN, which
        // the clamp turns into 0 or 1.
        double share = (controlTemperature() - c.automaticStartCelsius) / (c.automaticFullCelsius - c.automaticStartCelsius);
        share = clampBetween(share, 0, 1);
        return f.minimum + share * (f.maximum - f.minimum);
    }
    // Other fans follow fan 0 by their ratio, within their own configured limits: 1.1 times 3200
    // is 3520.
    return clampBetween(f.ratio * fan0, f.minimum, f.maximum);
}

void SMCDevice::step(TimeInterval dt) {
    const auto& c = configuration_;
    phase_ += dt;

    // The fraction of the remaining gap closed in this step, about 63% when dt equals
    // temperatureSeconds. The exponential makes two half steps equal one whole step towards a
    // fixed goal, so the step length hardly matters.
    double follow = 1 - std::exp(-dt / c.temperatureSeconds);
    for (std::size_t j = 0; j < c.temperatureKeys.size(); ++j) {
        const auto& t = c.temperatureKeys[j];
        auto current = read(t.key);
        if (!current) continue;
        // A small wobble per sensor, so readings move as real ones do.
        double wobble = 0.3 * std::sin(phase_ * (0.6 + 0.11 * static_cast<double>(j)) + static_cast<double>(j));
        double goal = t.idle + load_ * (t.full - t.idle) + wobble;
        store(t.key, *current + (goal - *current) * follow);
    }

    auto* unlock = find(SMCKey::fanUnlock);
    bool unlocked = unlock && !unlock->bytes.empty() && unlock->bytes[0] == 1;
    // The flag is checked again in each step because set, setNumber and remove can change it
    // without passing through applyWrite.
    if (!unlocked) unlockedSince_.reset();
    else if (!unlockedSince_) unlockedSince_ = now_;

    if (c.fans.empty()) return;
    double fan0 = automaticTarget(0, 0);
    for (SMCKey key : c.wishKeys) store(key, fan0);
    for (int i = 0; i < static_cast<int>(c.fans.size()); ++i) {
        const auto& fan = c.fans[static_cast<std::size_t>(i)];
        double automatic = i == 0 ? fan0 : automaticTarget(i, fan0);
        double goal = automatic;
        if (isManual(i)) {
            // A manual fan without a readable target key keeps the automatic goal.
            if (auto written = read(FanKey::target(i))) goal = *written;
        } else {
            // In automatic mode the model overwrites the target key, so a target written before
            // the takeover lasts only until the next step.
            store(FanKey::target(i), automatic);
        }
        // The fan can't spin faster than it is built for, nor backwards.
        goal = clampBetween(goal, 0, fan.maximum);
        auto actual = read(FanKey::actual(i)).value_or(0);
        // The speed changes by at most this much in a step: 1000 RPM per second over 0.25 s takes
        // a fan from 2000 to 2250 on its way to 3000. Within reach of the goal it lands on it
        // exactly, so it doesn't swing around it.
        double reach = c.rampRPMPerSecond * dt;
        store(FanKey::actual(i), std::abs(goal - actual) <= reach ? goal : actual + (goal > actual ? reach : -reach));
    }
}

// ---- load, table and switches ----

void SMCDevice::setLoad(double load) {
    std::lock_guard lock(mutex_);
    // Runs first, so that the time already passed is integrated with the old load.
    sync();
    if (std::isfinite(load)) load_ = clampBetween(load, 0, 1);
}

double SMCDevice::load() {
    std::lock_guard lock(mutex_);
    return load_;
}

// The pointer is valid only until table_ grows or shrinks, so it must not be kept across set or
// remove.
SMCDevice::Key* SMCDevice::find(SMCKey key) {
    auto it = std::find_if(table_.begin(), table_.end(), [&](const Key& e) { return e.key == key; });
    return it == table_.end() ? nullptr : &*it;
}

std::vector<SMCDevice::Key> SMCDevice::keys() {
    std::lock_guard lock(mutex_);
    sync();
    return table_;
}

std::optional<SMCDevice::Key> SMCDevice::key(SMCKey key) {
    std::lock_guard lock(mutex_);
    sync();
    if (auto* e = find(key)) return *e;
    return std::nullopt;
}

// Puts bytes in directly, with no permission check, no log entry and no effect through applyWrite.
// An existing key keeps its attributes and its reported size.
void SMCDevice::set(SMCKey key, SMCDataType type, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    sync();
    if (auto* e = find(key)) {
        e->type = type;
        e->bytes = std::move(bytes);
    } else {
        // New keys go to the end and the table isn't sorted again, so they come last when a client
        // lists keys by index.
        table_.push_back(Key{key, type, std::move(bytes), attributesReadWrite, std::nullopt});
    }
}

bool SMCDevice::setNumber(SMCKey key, double value) {
    std::lock_guard lock(mutex_);
    sync();
    auto* e = find(key);
    if (!e) return false;
    auto bytes = SMCCodec::encode(value, e->type, static_cast<int>(e->bytes.size()));
    if (!bytes) return false;
    e->bytes = *bytes;
    return true;
}

std::optional<double> SMCDevice::number(SMCKey key) {
    std::lock_guard lock(mutex_);
    sync();
    auto* e = find(key);
    if (!e) return std::nullopt;
    // Unlike read, this passes on values that aren't finite.
    return SMCCodec::decode(e->type, e->bytes);
}

void SMCDevice::remove(SMCKey key) {
    std::lock_guard lock(mutex_);
    // The model goes on without the key, since read and store skip missing ones. Faults and
    // freezes are kept by key code and apply again if the key returns.
    std::erase_if(table_, [&](const Key& e) { return e.key == key; });
}

void SMCDevice::setReportedSize(SMCKey key, int size) {
    std::lock_guard lock(mutex_);
    // Changes only what key info announces; the bytes keep their length. It also switches off the
    // size check for reads of this key.
    if (auto* e = find(key)) e->reportedSize = size;
}

void SMCDevice::setAttributes(SMCKey key, std::uint8_t attributes) {
    std::lock_guard lock(mutex_);
    if (auto* e = find(key)) e->attributes = attributes;
}

void SMCDevice::setServiceMissing(bool missing) {
    std::lock_guard lock(mutex_);
    serviceMissing_ = missing;
}

void SMCDevice::setOpenResult(IOReturn result) {
    std::lock_guard lock(mutex_);
    openResult_ = result;
}

void SMCDevice::setCallResult(IOReturn result) {
    std::lock_guard lock(mutex_);
    callResult_ = result;
}

void SMCDevice::setShortAnswers(bool on) {
    std::lock_guard lock(mutex_);
    shortAnswers_ = on;
}

void SMCDevice::failRead(SMCKey key, std::uint8_t result, bool once) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier read fault on the key. Without "once" it stays until clearFaults.
    readFaults_[key.code()] = {result, once};
}

void SMCDevice::failKeyInfo(SMCKey key, std::uint8_t result, bool once) {
    std::lock_guard lock(mutex_);
    infoFaults_[key.code()] = {result, once};
}

void SMCDevice::failWrite(SMCKey key, std::uint8_t result, bool once) {
    std::lock_guard lock(mutex_);
    writeFaults_[key.code()] = {result, once};
}

void SMCDevice::clearFaults(SMCKey key) {
    std::lock_guard lock(mutex_);
    readFaults_.erase(key.code());
    infoFaults_.erase(key.code());
    writeFaults_.erase(key.code());
}

std::optional<std::uint8_t> SMCDevice::fault(std::map<std::uint32_t, Fault>& faults, SMCKey key) {
    auto it = faults.find(key.code());
    if (it == faults.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    std::uint8_t result = it->second.result;
    if (it->second.once) faults.erase(it);
    return result;
}

void SMCDevice::setZeroModeIgnored(int fan, bool ignored) {
    std::lock_guard lock(mutex_);
    if (ignored) zeroModeIgnored_.insert(fan);
    else zeroModeIgnored_.erase(fan);
}

void SMCDevice::setStuck(SMCKey key, bool stuck) {
    std::lock_guard lock(mutex_);
    // Brings the key up to the present first, so it freezes at its current value and not at that
    // of the last step.
    sync();
    if (stuck) frozen_.insert(key.code());
    else frozen_.erase(key.code());
}

void SMCDevice::setPlaceholder(SMCKey key, double value) {
    std::lock_guard lock(mutex_);
    sync();
    // Thawed for a moment because store refuses frozen keys. If the value can't be encoded, the
    // key freezes with its old bytes.
    frozen_.erase(key.code());
    store(key, value);
    frozen_.insert(key.code());
}

void SMCDevice::setReportedLimits(int fan, double minimum, double maximum) {
    std::lock_guard lock(mutex_);
    sync();
    if (fan < 0 || fan >= static_cast<int>(configuration_.fans.size())) return;
    // Only the keys change; the model keeps to the configured limits, so the reported and real
    // ranges can differ.
    store(FanKey::minimum(fan), minimum);
    store(FanKey::maximum(fan), maximum);
}

void SMCDevice::takeBack(int fan) {
    std::lock_guard lock(mutex_);
    sync();
    if (fan < 0 || fan >= static_cast<int>(configuration_.fans.size()) || !isManual(fan)) return;
    // Calls setMode directly, so the fan returns to automatic even if it ignores mode 0 from
    // clients.
    setMode(fan, 0);
    for (SMCKey key : {FanKey::mode(fan), FanKey::modeLowercase(fan)})
        if (find(key)) log(Operation::Kind::write, key, {0}, 0, "macOS");
}

bool SMCDevice::writeAsOther(SMCKey key, std::span<const std::uint8_t> bytes, const std::string& writer) {
    std::lock_guard lock(mutex_);
    sync();
    auto* e = find(key);
    // Another writer passes over planted faults and write permission, but the size must match, and
    // the takeover rules still apply through applyWrite.
    if (!e || bytes.size() != e->bytes.size()) return false;
    std::vector<std::uint8_t> written(bytes.begin(), bytes.end());
    log(Operation::Kind::write, key, written, 0, writer);
    applyWrite(*e, written);
    return true;
}

// ---- views ----

SMCDevice::FanState SMCDevice::fanState(int i) {
    const auto& fan = configuration_.fans[static_cast<std::size_t>(i)];
    FanState s;
    s.index = i;
    s.actual = read(FanKey::actual(i)).value_or(0);
    s.target = read(FanKey::target(i));
    // These limits come from the configuration, not from the keys, so they stay true when the
    // reported limits are changed.
    s.minimum = fan.minimum;
    s.maximum = fan.maximum;
    for (SMCKey key : {FanKey::mode(i), FanKey::modeLowercase(i)})
        if (auto* e = find(key); e && !e->bytes.empty()) {
            s.mode = e->bytes[0];
            break;
        }
    s.manual = isManual(i);
    double fan0 = automaticTarget(0, 0);
    s.automaticTarget = i == 0 ? fan0 : automaticTarget(i, fan0);
    return s;
}

std::vector<SMCDevice::FanState> SMCDevice::fans() {
    std::lock_guard lock(mutex_);
    sync();
    std::vector<FanState> out;
    for (int i = 0; i < static_cast<int>(configuration_.fans.size()); ++i) out.push_back(fanState(i));
    return out;
}

std::optional<std::uint8_t> SMCDevice::unlockFlag() {
    std::lock_guard lock(mutex_);
    sync();
    if (auto* e = find(SMCKey::fanUnlock); e && !e->bytes.empty()) return e->bytes[0];
    return std::nullopt;
}

std::map<SMCKey, double> SMCDevice::temperatures() {
    std::lock_guard lock(mutex_);
    sync();
    std::map<SMCKey, double> out;
    for (const auto& t : configuration_.temperatureKeys)
        if (auto v = read(t.key)) out.emplace(t.key, *v);
    return out;
}

// Entries are stamped with now_, so callers sync before they log.
void SMCDevice::log(Operation::Kind kind, SMCKey key, std::vector<std::uint8_t> bytes, std::uint8_t result,
                    const std::string& writer) {
    // Oldest entries go in chunks so a long-running machine keeps a bounded log cheaply.
    if (log_.size() >= operationLogLimit) log_.erase(log_.begin(), log_.begin() + operationLogLimit / 4);
    log_.push_back(Operation{now_, kind, key, std::move(bytes), result, writer});
}

std::vector<SMCDevice::Operation> SMCDevice::operations() {
    std::lock_guard lock(mutex_);
    return log_;
}

void SMCDevice::clearOperations() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

int SMCDevice::opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SMCDevice::closes() {
    std::lock_guard lock(mutex_);
    return closes_;
}

int SMCDevice::callCount() {
    std::lock_guard lock(mutex_);
    return calls_;
}

int SMCDevice::commandCount(SMCParamBlock::Command command) {
    std::lock_guard lock(mutex_);
    // Commands are counted in call alone, so requests made through handle don't appear here.
    auto it = commands_.find(static_cast<std::uint8_t>(command));
    return it == commands_.end() ? 0 : it->second;
}

}  // namespace kelvory::simmac
