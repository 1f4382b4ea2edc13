// Sampling: when the 2-second timer runs, one sample or discovery at a time, the keys a
// sample reads, and taking the results on the main queue.
#include <unordered_set>

#include "fans/FanModel.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/TimerSource.hpp"

namespace kelvory {

namespace {

// Tiers are cumulative, so this relies on the order of the enumerators: asking for one tier also
// brings the sensors of those before it.
std::vector<SensorDescriptor> sensorsUpTo(const SensorCatalog& catalog, SensorDescriptor::Tier tier) {
    std::vector<SensorDescriptor> result;
    for (const auto& sensor : catalog.sensors())
        if (sensor.tier <= tier) result.push_back(sensor);
    return result;
}

}  // namespace

// The registration can change in System Settings while nobody is looking, so it is read again when
// a view appears. Each call needs a matching removeViewer().
void FanModel::addViewer() {
    ++viewers_;
    refreshRegistration();
    startTimer();
}

void FanModel::removeViewer() {
    // An extra call can't push the count below zero, which would swallow the next viewer.
    if (viewers_ > 0) --viewers_;
    startTimer();
}

// A viewer keeps the sampling going even when the model is inactive. The helper's part matters
// after control ends: passes must continue until no fan is held, the release is confirmed and no
// SMC error remains.
bool FanModel::needsTimer() const {
    if (viewers_ > 0) return true;
    if (!isActive_) return false;
    if (settings_.menuBar.enabled || wantsControl()) return true;
    if (helperStatus_ && helperStatus_->holdsAnyFan()) return true;
    return helperStatus_ && (helperStatus_->releaseUnconfirmed.value_or(false) || helperStatus_->smcError);
}

// Brings the timer in line with needsTimer(), stopping it as well as starting it. It may be called
// after any change, since a timer that already runs is left alone.
void FanModel::startTimer() {
    if (!needsTimer()) {
        if (timer_) timer_->cancel();
        timer_.reset();
        return;
    }
    if (timer_) return;
    // Readings from before the gap would distort a judgement that depends on how long a value
    // stays the same.
    sensorHealth_.reset();
    // The model owns the timer, so a strong reference in its callback would keep both alive for
    // ever.
    std::weak_ptr<FanModel> weak = weak_from_this();
    timer_ = TimerSource::repeating(environment_.mainQueue, 2.0, 0.2, [weak] {
        if (auto model = weak.lock()) model->tick();
    });
    // Takes the first sample now instead of after 2 s.
    tick();
}

// Allows one sample at a time: a timer shot that finds one under way is skipped, not queued. Until
// a catalog exists it also starts the discovery, and handleDiscovery comes back here once there is
// one.
void FanModel::tick() {
    if (sampleInFlight_) return;
    std::weak_ptr<FanModel> weak = weak_from_this();
    auto deliver = [weak](FanSampling::Sample sample) {
        if (auto model = weak.lock()) model->handleSample(std::move(sample));
    };
    if (catalog_) {
        sampleInFlight_ = true;
        environment_.sampler->sample(keysToRead(*catalog_), deliver);
        return;
    }
    if (isDiscovering_) return;
    sampleInFlight_ = true;
    // No sensor keys are known yet, but applySample still takes the fans from this sample, so they
    // needn't wait for the discovery.
    environment_.sampler->sample({}, deliver);
    startDiscovery();
}

// Without viewers only the summary tier is read. The sensors of the curves and of the menu bar are
// added whatever their tier, so a curve keeps its temperature when no view is open.
std::vector<SMCKey> FanModel::keysToRead(const SensorCatalog& catalog) const {
    using Tier = SensorDescriptor::Tier;
    const Tier tier = viewers_ == 0 ? Tier::summary : settings_.showAllSensors ? Tier::raw : Tier::detail;
    std::vector<SMCKey> keys;
    // Sensors can share keys. With A and B for one and B and C for the next, the list is A, B, C,
    // and each key is read once.
    std::unordered_set<SMCKey> seen;
    const auto add = [&](const SensorDescriptor& sensor) {
        for (const auto& key : sensor.keys)
            if (seen.insert(key).second) keys.push_back(key);
    };
    for (const auto& sensor : sensorsUpTo(catalog, tier)) add(sensor);
    std::vector<std::string> ids;
    for (const auto& [fan, mode] : settings_.configuration.modes)
        if (const auto* curve = mode.asSensorBased()) ids.push_back(curve->curve.sensorID);
    if (settings_.menuBar.sensorID) ids.push_back(*settings_.menuBar.sensorID);
    for (const auto& id : ids)
        if (auto sensor = catalog.sensor(id)) add(*sensor);
    return keys;
}

void FanModel::applySample(const FanSampling::Sample& sample) {
    assign(fans_, sample.fans);
    // The exclusions fetched below result from this update, so the order matters.
    auto believed = sensorHealth_.update(sample.temperatures, uptime(), sample.requested);
    assign(temperatures_, std::move(believed));
    assign(sensorExclusions_, sensorHealth_.exclusions());
    unlockFlag_ = sample.unlockFlag;
    // A sample without an error leaves an earlier one standing. takeDiscovery is what overwrites
    // it.
    if (sample.error) assign(readError_, sample.error);
    // waitForNextRead watches this value, so it is set once everything else from the sample is in
    // place.
    lastReadAt_ = wallNow();
}

// Runs after each sample from tick(). The flag is lowered first so the next tick isn't refused,
// and reconcile comes after applySample because it works on the new fans and temperatures.
void FanModel::handleSample(FanSampling::Sample sample) {
    sampleInFlight_ = false;
    applySample(sample);
    // While the helper isn't enabled, each sample looks again, so an approval given in System
    // Settings is noticed without a restart.
    if (registration_ != Registration::enabled) refreshRegistration();
    if (registration_ == Registration::enabled || registration_ == Registration::requiresApproval)
        assign(helperInstallError_, std::optional<std::string>());
    if (catalog_) reconcile(uptime());
    if (statusItem_) statusItem_->update(readoutText(), settings_.menuBar.twoLines);
    // The pass may have removed the last reason to sample, and this stops the timer then.
    startTimer();
}

void FanModel::startDiscovery() {
    if (isDiscovering_) return;
    assign(isDiscovering_, true);
    std::weak_ptr<FanModel> weak = weak_from_this();
    environment_.sampler->discover([weak](FanSampling::Discovery discovery) {
        if (auto model = weak.lock()) model->handleDiscovery(std::move(discovery));
    });
}

// Without a catalog there is no immediate retry. The next timer shot starts another discovery.
void FanModel::handleDiscovery(FanSampling::Discovery discovery) {
    takeDiscovery(std::move(discovery));
    if (catalog_) tick();
}

// Shared by the timer's path and readNow, which both use isDiscovering_ so that only one discovery
// runs.
void FanModel::takeDiscovery(FanSampling::Discovery discovery) {
    assign(isDiscovering_, false);
    assign(hardwareModel_, discovery.model);
    catalog_ = std::move(discovery.catalog);
    changed();
    // The groups come from the catalog, so a new one needs a new judge, and what the old one had
    // observed is lost.
    sensorHealth_ = SensorHealth(catalog_ ? catalog_->healthGroups() : std::vector<std::vector<SMCKey>>{},
                                 SensorHealth::standardStuckAfter, SensorHealth::standardHoldFor,
                                 SensorHealth::standardPlaceholders());
    assign(readError_, std::move(discovery.error));
}

// Builds the menu bar text from whichever of the two chosen values is available, on two lines or
// with a space between. With neither it is a dash, so the item never becomes empty.
std::string FanModel::readoutText() const {
    std::vector<std::string> parts;
    if (settings_.menuBar.sensorID)
        if (auto celsius = temperature(*settings_.menuBar.sensorID))
            parts.push_back(TemperatureUnits::formatShort(settings_.unit, *celsius));
    if (settings_.menuBar.fanIndex)
        for (const auto& fan : fans_)
            if (fan.index == *settings_.menuBar.fanIndex) {
                parts.push_back(RPMFormat::format(fan.actualRPM));
                break;
            }
    if (parts.empty()) return "\u2013";
    std::string text = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) text += (settings_.menuBar.twoLines ? "\n" : " ") + parts[i];
    return text;
}

// Uses the readings sensorHealth_ let through, not the raw sample.
std::optional<double> FanModel::temperature(std::string_view sensorID) const {
    if (!catalog_) return std::nullopt;
    auto sensor = catalog_->sensor(sensorID);
    if (!sensor) return std::nullopt;
    return sensor->celsius(temperatures_);
}

// --- Reads on request

Task<void> FanModel::readNow(SensorDescriptor::Tier tier) {
    auto self = shared_from_this();
    // Only the summary tier may reuse a read less than 3 s old, because the last sample may not
    // have included the keys of a wider tier.
    if (catalog_ && tier == SensorDescriptor::Tier::summary && lastReadAt_ &&
        toSeconds(wallNow() - *lastReadAt_) < 3.0)
        co_return;
    if (!catalog_) {
        if (!isDiscovering_) {
            assign(isDiscovering_, true);
            auto sampler = environment_.sampler;
            auto start = [sampler](Continuation<FanSampling::Discovery> continuation) {
                sampler->discover([continuation](FanSampling::Discovery discovery) mutable {
                    continuation.resume(std::move(discovery));
                });
            };
            auto discovery = co_await suspendUntil<FanSampling::Discovery>(start);
            takeDiscovery(std::move(discovery));
        } else {
            // Another caller's discovery is under way, so this waits for it for up to 50 times 0.1
            // s, or 5 s. After that it goes on with whatever catalog there is.
            for (int step = 0; step < 50 && isDiscovering_; ++step) co_await sleep(0.1, TimeBase::continuous);
        }
    }
    std::vector<SMCKey> keys;
    if (catalog_)
        for (const auto& sensor : sensorsUpTo(*catalog_, tier))
            for (const auto& key : sensor.keys)
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // Without the timer, reads come at irregular times, so each starts with a fresh history.
    if (!timer_) sensorHealth_.reset();
    auto sampler = environment_.sampler;
    auto start = [sampler, keys](Continuation<FanSampling::Sample> continuation) {
        sampler->sample(keys, [continuation](FanSampling::Sample sample) mutable { continuation.resume(std::move(sample)); });
    };
    auto sample = co_await suspendUntil<FanSampling::Sample>(start);
    // Takes the values without a reconcile pass, so a read on request sends nothing to the helper.
    applySample(sample);
}

// Polls until lastReadAt_ differs from previous or the time is up, and doesn't say which. An empty
// previous waits for the first read. The value is compared before the deadline, so a read that is
// already there counts even with a timeout of 0.
Task<void> FanModel::waitForNextRead(std::optional<WallTime> previous, double timeout) {
    auto self = shared_from_this();
    const auto deadline = environment_.dispatch->clock().continuous() + toNanoseconds(timeout);
    for (;;) {
        if (lastReadAt_ != previous) co_return;
        if (environment_.dispatch->clock().continuous() >= deadline) co_return;
        co_await sleep(0.05, TimeBase::continuous);
    }
}

}  // namespace kelvory
