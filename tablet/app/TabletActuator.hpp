#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/DispatchQueue.hpp"
#include "tablet/pipeline/ActuationGate.hpp"

namespace kelvory {

class Clock;

// MultitouchSupport's actuator functions. Only a binding that found all four exists.
class TabletActuatorAPI {
public:
    using Handle = std::int64_t;
    virtual ~TabletActuatorAPI() = default;
    // MTActuatorCreateFromDeviceID: none for a null actuator.
    virtual std::optional<Handle> create(std::uint64_t deviceID) = 0;
    virtual std::int32_t open(Handle actuator) = 0;
    virtual void close(Handle actuator) = 0;
    // MTActuatorActuate(actuator, actuation, 0, strength, 0): 0 on success.
    virtual std::int32_t actuate(Handle actuator, std::int32_t actuation, float strength) = 0;
    // Releases what create made.
    virtual void release(Handle actuator) = 0;
};

// The trackpad's haptic actuator: every framework call runs on its own serial queue, and
// every actuation is timed in its gate. One grain tick at a time: a tick arriving while the
// previous one plays is counted as a busy drop, never queued behind it.
class TabletActuator : public std::enable_shared_from_this<TabletActuator> {
public:
    struct State {
        bool isOpen = false;
        bool openFailed = false;
        ActuationGate gate;
    };

    TabletActuator(std::uint64_t deviceID, std::shared_ptr<TabletActuatorAPI> api, DispatchQueuePtr queue,
                   const Clock& clock);

    std::uint64_t deviceID() const { return deviceID_; }
    const DispatchQueuePtr& queue() const { return queue_; }

    // A copy of the shared state, taken under its lock.
    State state() const;
    bool openFailed() const { return state().openFailed; }
    // Runs `change` under the state's lock (the session clears the running record this way).
    void withState(const std::function<void(State&)>& change);

    // Any thread.
    void tick(std::int32_t actuation, float strength);
    // A cue's actuation, retried once after reopening; the outcome is handed to `done` on the queue.
    void actuateCue(std::int32_t actuation, std::function<void(bool)> done);
    // Closes, and forgets a failed open so the next use tries again.
    void reset();

private:
    std::optional<TabletActuatorAPI::Handle> open();  // queue only
    void close();                                      // queue only
    void tickOnQueue(std::int32_t actuation, float strength);

    std::uint64_t deviceID_;
    std::shared_ptr<TabletActuatorAPI> api_;
    DispatchQueuePtr queue_;
    const Clock& clock_;
    mutable std::mutex lock_;
    State state_;
    std::optional<TabletActuatorAPI::Handle> handle_;  // queue only
    bool tried_ = false;                               // queue only
};

}  // namespace kelvory
