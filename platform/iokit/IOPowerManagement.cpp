/*
 * Makes a process's power-management calls work against the simulated machine: calls that need the
 * machine become JSON requests with an "op", and its messages come back as callbacks on a dispatch
 * queue. A message goes from the subscription made in listen through readPowerMessage to
 * Listener::deliver, then to the port's post, and from the queue to the client's callback. Handles
 * are looked up in maps guarded by mutex_, so an unknown one is refused or ignored. Requests are
 * sent without holding mutex_, and where both locks are needed, mutex_ is taken before a port's
 * own mutex.
 */
#include "platform/iokit/IOPowerManagement.hpp"

#include <atomic>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/iokit/IOReturnCodes.hpp"
#include "simmac/MachineAccess.hpp"

namespace kelvory {

using nlohmann::json;

struct IONotificationPort {
    std::mutex mutex;
    DispatchQueuePtr queue;
    bool destroyed = false;

    // The lock is held until the work is queued, so nothing more is queued once
    // notificationPortDestroy has returned. Work queued earlier stays in the queue, and the
    // listener's own checks decide whether it still calls anyone.
    void post(Work work) {
        std::lock_guard lock(mutex);
        if (destroyed || !queue) return;
        queue->async(std::move(work));
    }
};

// Who is called for one registration or interest, for as long as it lives.
struct IOPowerManagement::Listener {
    // Cleared by Object::end on one thread and read without a lock on others, hence atomic.
    std::atomic<bool> alive{true};
    void* refcon = nullptr;
    IOServiceInterestCallback callback = nullptr;
    // Handed back to the callback; it stays 0 for a system power registration, which has no
    // service handle.
    io_service_t service = 0;
    // Weak, because the client may destroy the port first; deliver then drops the message.
    std::weak_ptr<IONotificationPort> port;
    simmac::Subscription subscription;

    void deliver(std::uint32_t type, std::int64_t argument) {
        auto target = port.lock();
        if (!target) return;
        // The work holds only a weak reference and tests alive again on the queue, because the
        // registration can end between posting and running.
        target->post([self = weakSelf, type, argument] {
            auto listener = self.lock();
            if (!listener || !listener->alive) return;
            // The argument travels as a number in the pointer's bits, not as an address. A client
            // hands the same number back as notificationID to allow or cancel a power change.
            listener->callback(listener->refcon, listener->service, type,
                               reinterpret_cast<void*>(static_cast<std::intptr_t>(argument)));
        });
    }
    // Must be set right after make_shared and before subscribing; while it is empty, deliver posts
    // work that finds no listener and calls nobody.
    std::weak_ptr<Listener> weakSelf;
};

// What a handle in objects_ stands for. A service has no listener and keeps id 0, so end does
// nothing for it.
struct IOPowerManagement::Object {
    enum class Kind { notifier, service, interest } kind = Kind::service;
    std::int64_t id = 0;  // the registration or the interest
    std::shared_ptr<Listener> listener;

    void end() {
        if (!listener) return;
        // The flag goes down before the subscription ends, so a message already under way is
        // dropped as well.
        listener->alive = false;
        listener->subscription.reset();
    }
};

std::optional<std::int64_t> replyWholeNumber(const json& reply, std::string_view name) {
    if (!reply.is_object()) return std::nullopt;
    const auto at = reply.find(name);
    if (at == reply.end()) return std::nullopt;
    // This test comes first because is_number_integer is also true for unsigned values.
    // 9223372036854775808, one above INT64_MAX, is refused here instead of turning negative in the
    // cast.
    if (at->is_number_unsigned()) {
        const auto value = at->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // Signed values pass from here on; a floating-point 5.0 or a text "5" gives none.
    if (!at->is_number_integer()) return std::nullopt;
    return at->get<std::int64_t>();
}

std::optional<PowerMessage> readPowerMessage(const json& message, std::string_view key) {
    const auto id = replyWholeNumber(message, key);
    const auto type = replyWholeNumber(message, "type");
    // The comparison is made in 64 bits, so 0xE0000280 (3758097024) passes while 4294967296 and -1
    // are refused before the narrowing cast.
    if (!id || !type || *type < 0 || *type > UINT32_MAX) return std::nullopt;
    PowerMessage read{*id, static_cast<std::uint32_t>(*type), 0};
    // A missing argument reads as 0, but one that is present and malformed rejects the whole
    // message.
    if (message.contains("argument")) {
        const auto argument = replyWholeNumber(message, "argument");
        if (!argument) return std::nullopt;
        read.argument = *argument;
    }
    return read;
}

namespace {

// Subscribes `listener` to the machine's messages of one registration or interest.
simmac::Subscription listen(simmac::MachineAccess& machine, const char* event, const char* key, std::int64_t id,
                            const std::shared_ptr<IOPowerManagement::Listener>& listener) {
    // The listener owns the subscription, so a strong reference in the subscribed function could
    // form a cycle that keeps both alive.
    std::weak_ptr<IOPowerManagement::Listener> weak = listener;
    return machine.subscribe(event, [weak, key = std::string(key), id](const json& message) {
        auto target = weak.lock();
        if (!target || !target->alive) return;
        const auto read = readPowerMessage(message, key);
        // The subscription is made by event name alone, so a message carrying another
        // registration's or interest's id is filtered out here.
        if (!read || read->id != id) return;
        target->deliver(read->type, read->argument);
    });
}

}  // namespace

IOPowerManagement::IOPowerManagement(std::shared_ptr<simmac::MachineAccess> machine) : machine_(std::move(machine)) {}

// Ends listeners and closes ports locally; no deregister or unwatch request is sent to the
// machine.
IOPowerManagement::~IOPowerManagement() {
    std::lock_guard lock(mutex_);
    for (auto& [handle, object] : objects_) object->end();
    for (auto& [raw, port] : ports_) {
        std::lock_guard portLock(port->mutex);
        port->destroyed = true;
    }
}

// Takes mutex_ itself, so a caller must not hold it. Handles count up from 0x2003 and a released
// one is not handed out again at once, so a stale handle does not find the next object.
io_object_t IOPowerManagement::addObject(std::shared_ptr<Object> object) {
    std::lock_guard lock(mutex_);
    const auto handle = nextObject_++;
    objects_[handle] = std::move(object);
    return handle;
}

IONotificationPortRef IOPowerManagement::notificationPortCreate() {
    auto port = std::make_shared<IONotificationPort>();
    std::lock_guard lock(mutex_);
    // The port's address is both its handle and its key; this entry keeps the port alive until it
    // is destroyed.
    ports_[port.get()] = port;
    return port.get();
}

void IOPowerManagement::notificationPortSetDispatchQueue(IONotificationPortRef port, DispatchQueuePtr queue) {
    std::lock_guard lock(mutex_);
    auto at = ports_.find(port);
    if (at == ports_.end()) return;
    std::lock_guard portLock(at->second->mutex);
    at->second->queue = std::move(queue);
}

void IOPowerManagement::notificationPortDestroy(IONotificationPortRef port) {
    std::lock_guard lock(mutex_);
    auto at = ports_.find(port);
    if (at == ports_.end()) return;
    {
        // This inner scope releases the port's mutex before the erase below, which may free the
        // port and the mutex with it.
        std::lock_guard portLock(at->second->mutex);
        at->second->destroyed = true;
        at->second->queue.reset();
    }
    ports_.erase(at);
}

io_connect_t IOPowerManagement::registerForSystemPower(void* refcon, IONotificationPortRef* port,
                                                       IOServiceInterestCallback callback, io_object_t* notifier) {
    // The outputs are cleared first, so every failure return leaves them null and 0.
    if (port) *port = nullptr;
    if (notifier) *notifier = 0;
    if (!machine_ || !callback) return 0;
    auto reply = machine_->request({{"op", "power.register"}});
    if (!reply) return 0;
    const auto given = replyWholeNumber(*reply, "registration");
    const auto root = replyWholeNumber(*reply, "rootPort");
    // A root port of 0 is refused because 0 is this call's failure result; the upper bound keeps
    // the cast from cutting the number.
    if (!given || !root || *root <= 0 || *root > UINT32_MAX) return 0;
    const auto registration = *given;
    const auto rootPort = static_cast<io_connect_t>(*root);

    // The new port has no queue yet, so messages are dropped until the client calls
    // notificationPortSetDispatchQueue.
    auto madePort = notificationPortCreate();
    auto listener = std::make_shared<Listener>();
    listener->weakSelf = listener;
    listener->refcon = refcon;
    listener->callback = callback;
    {
        std::lock_guard lock(mutex_);
        listener->port = ports_.at(madePort);
    }
    // Subscribing comes after the listener's fields are filled in, since a message may need them
    // from then on.
    listener->subscription = listen(*machine_, "power.message", "registration", registration, listener);
    auto object = std::make_shared<Object>();
    object->kind = Object::Kind::notifier;
    object->id = registration;
    object->listener = listener;
    const auto handle = addObject(object);
    {
        std::lock_guard lock(mutex_);
        // Allow and cancel find the registration through this entry. Deregistering leaves it in
        // place; serviceClose removes it.
        rootPorts_[rootPort] = registration;
    }
    if (port) *port = madePort;
    if (notifier) *notifier = handle;
    return rootPort;
}

IOReturn IOPowerManagement::deregisterForSystemPower(io_object_t* notifier) {
    if (!notifier) return kIOReturnBadArgument;
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(mutex_);
        auto at = objects_.find(*notifier);
        if (at == objects_.end() || at->second->kind != Object::Kind::notifier) return kIOReturnBadArgument;
        object = at->second;
        // Removing the handle under the lock means that a second call with it finds nothing and
        // gets kIOReturnBadArgument.
        objects_.erase(at);
    }
    // Callbacks are cut off before the machine is told. The port stays for the client to destroy.
    object->end();
    *notifier = 0;
    auto reply = machine_->request({{"op", "power.deregister"}, {"registration", object->id}});
    return reply ? kIOReturnSuccess : kIOReturnBadArgument;
}

// Translates the root port into the registration the machine knows: if port 7 was stored with
// registration 3, the request carries 3. The reply's content is not read, only whether there was
// one.
IOReturn IOPowerManagement::answerPowerChange(const char* op, io_connect_t kernelPort, std::intptr_t notificationID) {
    std::int64_t registration = 0;
    {
        std::lock_guard lock(mutex_);
        auto at = rootPorts_.find(kernelPort);
        if (at == rootPorts_.end()) return kIOReturnBadArgument;
        registration = at->second;
    }
    auto reply = machine_->request(
        {{"op", op}, {"registration", registration}, {"argument", static_cast<std::int64_t>(notificationID)}});
    return reply ? kIOReturnSuccess : kIOReturnIPCError;
}

IOReturn IOPowerManagement::allowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
    return answerPowerChange("power.allow", kernelPort, notificationID);
}

IOReturn IOPowerManagement::cancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
    return answerPowerChange("power.cancel", kernelPort, notificationID);
}

// Forgets the root port locally and sends nothing to the machine; later allow or cancel calls on
// it get kIOReturnBadArgument.
IOReturn IOPowerManagement::serviceClose(io_connect_t connect) {
    std::lock_guard lock(mutex_);
    return rootPorts_.erase(connect) ? kIOReturnSuccess : kIOReturnBadArgument;
}

io_service_t IOPowerManagement::serviceGetMatchingService(const char* className) {
    if (!machine_ || !className || std::strcmp(className, "IODisplayWrangler") != 0) return 0;
    auto reply = machine_->request({{"op", "power.display.find"}});
    if (!reply || !reply->is_object()) return 0;
    const auto present = reply->find("present");
    if (present == reply->end() || !present->is_boolean() || !present->get<bool>()) return 0;
    // A default Object is of kind service. Each successful call makes a new handle, to be given
    // back with objectRelease.
    return addObject(std::make_shared<Object>());
}

IOReturn IOPowerManagement::serviceAddInterestNotification(IONotificationPortRef port, io_service_t service,
                                                           const char* interestType, IOServiceInterestCallback callback,
                                                           void* refcon, io_object_t* notification) {
    if (notification) *notification = 0;
    if (!callback || !interestType || std::strcmp(interestType, "IOGeneralInterest") != 0) return kIOReturnBadArgument;
    std::shared_ptr<IONotificationPort> target;
    {
        std::lock_guard lock(mutex_);
        auto at = objects_.find(service);
        if (at == objects_.end() || at->second->kind != Object::Kind::service) return kIOReturnBadArgument;
        auto portAt = ports_.find(port);
        if (portAt == ports_.end()) return kIOReturnBadArgument;
        // The strong reference keeps the port alive through the unlocked request; the listener
        // then gets only a weak one.
        target = portAt->second;
    }
    auto reply = machine_->request({{"op", "power.display.watch"}});
    // The machine's own non-zero error code is passed on; a code of 0 would read as success, so it
    // becomes an IPC error.
    if (!reply) return reply.error().code != 0 ? static_cast<IOReturn>(reply.error().code) : kIOReturnIPCError;
    const auto given = replyWholeNumber(*reply, "interest");
    if (!given) return kIOReturnIPCError;
    const auto interest = *given;
    auto listener = std::make_shared<Listener>();
    listener->weakSelf = listener;
    listener->refcon = refcon;
    listener->callback = callback;
    listener->service = service;
    listener->port = target;
    listener->subscription = listen(*machine_, "power.display", "interest", interest, listener);
    auto object = std::make_shared<Object>();
    object->kind = Object::Kind::interest;
    object->id = interest;
    object->listener = listener;
    const auto handle = addObject(object);
    if (notification) *notification = handle;
    return kIOReturnSuccess;
}

IOReturn IOPowerManagement::objectRelease(io_object_t handle) {
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(mutex_);
        auto at = objects_.find(handle);
        if (at == objects_.end()) return kIOReturnBadArgument;
        object = at->second;
        objects_.erase(at);
    }
    object->end();
    // Only an interest sends an unwatch. Its result is ignored, since the handle is already gone
    // either way.
    if (object->kind == Object::Kind::interest) (void)machine_->request({{"op", "power.display.unwatch"}, {"interest", object->id}});
    return kIOReturnSuccess;
}

std::size_t IOPowerManagement::liveObjects() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

std::size_t IOPowerManagement::livePorts() const {
    std::lock_guard lock(mutex_);
    return ports_.size();
}

}  // namespace kelvory
