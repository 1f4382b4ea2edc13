/*
 * Puts the sleep-disable keeper on a serial queue of its own and gives it time, a log and client
 * requests. Each operation goes through the queue, so the keeper and the timer need no lock. After
 * start, a handled request, a lost client or a tick, updateTimer compares the timer with the
 * keeper's pending work, so it ticks only while there is something to do. Stopping is the one
 * operation that waits for its result.
 */
#include "fan-helper/power/SleepDisableService.hpp"

#include <unistd.h>

#include "fan-control/FanHoldRecord.hpp"
#include "fan-control/SleepDisableRecordStore.hpp"
#include "fan-helper/power/IOKitSleepSetting.hpp"
#include "fan-helper/records/FanHelperIdentity.hpp"
#include "platform/iokit/SimulatedHost.hpp"

namespace kelvory {

SleepDisableService::SleepDisableService(DispatchEnvironment& dispatch, Parts parts)
    : dispatch_(dispatch), queue_(dispatch.makeSerialQueue(queueLabel)), log_(FanHelperIdentity::helperLabel, "sleep"),
      events_(std::move(parts.events)),
      keeper_(std::make_unique<SleepDisableKeeper>(std::move(parts.setting), std::move(parts.store))) {
    // Replaced only when one is given, so the keeper's own default stays otherwise.
    if (parts.bootTime) keeper_->bootTime = std::move(parts.bootTime);
}

std::shared_ptr<SleepDisableService> SleepDisableService::make(DispatchEnvironment& dispatch, Parts parts) {
    std::shared_ptr<SleepDisableService> service(new SleepDisableService(dispatch, std::move(parts)));
    // The service owns the keeper and the keeper owns this callback, so a strong capture would
    // keep the service alive forever. It's set here and not in the constructor because a weak
    // pointer needs the shared one to exist first.
    std::weak_ptr<SleepDisableService> weak = service;
    service->keeper_->record = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->recordEvent(text);
    };
    return service;
}

SleepDisableService::~SleepDisableService() {
    if (timer_) timer_->cancel();
}

std::shared_ptr<SleepDisableService> SleepDisableService::standard(DispatchEnvironment& dispatch,
                                                                  std::shared_ptr<simmac::MachineAccess> machine) {
    const uid_t owner = ::geteuid();
    DynamicLoader loader(machine);
    Parts parts;
    parts.setting = IOKitSleepSetting::open(loader);
    // The record sits in the same folder as the fan hold record, under its own file name.
    parts.store = std::make_shared<FileSleepDisableRecordStore>(FileFanHoldRecordStore::defaultDirectory(),
                                                                std::string(FileSleepDisableRecordStore::defaultFileName), owner);
    parts.events = std::make_shared<FanEventLog>(FanEventLog::standard(owner, [] { return std::chrono::system_clock::now(); }));
    parts.bootTime = [machine] { return readBootTime(machine.get()); };
    return make(dispatch, std::move(parts));
}

void SleepDisableService::start() {
    queue_->async([self = shared_from_this()] {
        self->keeper_->start();
        self->updateTimer();
    });
}

void SleepDisableService::setSleepDisabled(std::string body, std::uint64_t client, std::function<void(std::string)> reply) {
    queue_->async([self = shared_from_this(), body = std::move(body), client, reply = std::move(reply)] {
        self->handle(body, client, reply);
    });
}

void SleepDisableService::handle(const std::string& body, std::uint64_t client,
                                 const std::function<void(std::string)>& reply) {
    auto request = SleepDisableRequest::decode(body);
    // An unreadable body and another protocol version get the same answer: the version error with
    // the current state. The keeper isn't asked to change anything.
    if (!request || request->protocolVersion != sleepDisableProtocolVersion) {
        reply(SleepDisableReply::encode(sleepDisableProtocolVersion, keeper_->currentState(), false, versionError));
        return;
    }
    auto result = keeper_->handle(request->on, request->appInstance, client, now());
    // Runs before the reply, so by the time the client hears back the timer already matches what
    // its request left pending.
    updateTimer();
    reply(result.encode());
}

void SleepDisableService::clientGone(std::uint64_t client) {
    queue_->async([self = shared_from_this(), client] {
        self->keeper_->clientGone(client);
        self->updateTimer();
    });
}

// Waits for work already queued and then for the keeper, so the caller may exit right after. Must
// not be called from the service's own queue, which would wait for itself.
bool SleepDisableService::stop(const std::string& reason) {
    return queue_->sync([&] {
        const bool nothingSet = keeper_->stop(reason);
        if (timer_) std::exchange(timer_, nullptr)->cancel();
        return nothingSet;
    });
}

void SleepDisableService::updateTimer() {
    // The stopping check keeps a request or lost client still queued behind stop from starting the
    // timer again.
    if (!keeper_->hasPendingWork() || keeper_->isStopping()) {
        if (timer_) std::exchange(timer_, nullptr)->cancel();
        return;
    }
    // A running timer is left alone. Scheduling it anew on each request would push the next tick
    // back every time, and frequent requests could hold it off.
    if (timer_) return;
    timer_ = TimerSource::make(queue_);
    timer_->schedule(tickInterval, tickInterval, tickLeeway);
    // The timer holds the service weakly: a released service stops ticking.
    timer_->setEventHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->timerFired();
    });
    timer_->resume();
}

// The tick may finish the last pending work, in which case updateTimer cancels the very timer that
// fired.
void SleepDisableService::timerFired() {
    keeper_->tick(now());
    updateTimer();
}

void SleepDisableService::recordEvent(const std::string& text) {
    // A failed append is reported but doesn't lose the event, which goes to the system log either
    // way. Without an event log, that is its only place.
    if (events_ && !events_->append(text)) log_.error("event log: %{public}s", events_->statusText());
    log_.notice("event: %{public}s", text);
}

}  // namespace kelvory
