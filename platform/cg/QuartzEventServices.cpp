/*
 * Implements event taps, posting, event creation and session queries as JSON requests to the
 * simulated machine. Tap events come back as pushed frames: Shared finds the tap by its number,
 * the tap queues the event on its source's run loop, and the callback runs there. For an active
 * tap the callback's result is then sent back as a verdict. Shared holds the tap table, the cached
 * event creation switch and the wire error tally, and taps refer to it weakly so that a port may
 * outlive the service.
 */
#include "platform/cg/QuartzEventServices.hpp"

#include <unistd.h>

#include <atomic>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/cg/TapWire.hpp"

namespace kelvory {

using nlohmann::json;

struct QuartzEventServices::Shared {
    std::shared_ptr<simmac::MachineAccess> machine;
    int pid = 0;
    // Held while a tap is made and registered, so a push for it waits for its registration
    // (recursive: an in-process machine hands pushes out on the requesting thread).
    std::recursive_mutex tapsMutex;
    // Weak, so the table does not keep a port alive: a tap whose port the caller lets go of
    // receives no further events.
    std::map<int, std::weak_ptr<CGEventTap>> taps;
    // The input switches are asked for when an event is first made, then followed by their events.
    std::atomic<bool> failEventCreation{false};
    // False until the switch has been asked for once or a switch event has arrived.
    std::atomic<bool> switchesKnown{false};
    // Counts switch events, so that eventCreationFails can tell whether one arrived while its own
    // request was under way.
    std::atomic<unsigned> switchEvents{0};
    mutable std::mutex errorsMutex;
    WireErrors errors;
    simmac::Subscription tapEvents;
    simmac::Subscription configured;

    void noteWireError(const std::string& error) {
        std::lock_guard lock(errorsMutex);
        errors.count++;
        errors.last = error;
    }

    // A push for one of this process's taps; one for a tap that is gone is dropped at once.
    void receive(const json& frame) {
        auto push = TapWire::decodeTapPush(frame);
        if (!push) return noteWireError(push.error());
        std::shared_ptr<CGEventTap> tap;
        {
            // The lock covers the lookup alone. Delivery happens after it is released, so the
            // tap's own mutex is not taken while the table is locked.
            std::lock_guard lock(tapsMutex);
            auto at = taps.find(push->tap);
            if (at != taps.end()) {
                tap = at->second.lock();
                if (!tap) taps.erase(at);
            }
        }
        if (tap) tap->deliver(std::move(*push));
    }

    // Drops the error detail, leaving none for a failed request. A reply need not be an object, so
    // callers check its shape before reading fields. Code that wants the error text, such as
    // handle, asks the machine directly.
    std::optional<json> ask(const json& request) {
        auto reply = machine->request(request);
        if (!reply) return std::nullopt;
        return std::move(*reply);
    }

    bool eventCreationFails() {
        if (!switchesKnown) {
            // If the counter is 3 here and 4 after the reply, the reply is ignored and the value
            // set by the event stands.
            const unsigned seen = switchEvents;
            auto config = ask({{"op", "input.config"}});
            // A switch event that came meanwhile is newer than this answer.
            if (config && config->is_object() && seen == switchEvents) failEventCreation = config->value("failEventCreation", false);
            // Set even when the request failed. The switch then keeps its current value, initially
            // false, and is not asked for again; a later switch event can still change it.
            switchesKnown = true;
        }
        return failEventCreation;
    }
};

QuartzEventServices::QuartzEventServices(std::shared_ptr<simmac::MachineAccess> machine, int pid) : shared_(std::make_shared<Shared>()) {
    shared_->machine = std::move(machine);
    shared_->pid = pid ? pid : static_cast<int>(::getpid());
    // The callbacks take a weak reference because a strong one would keep Shared alive for as long
    // as the machine keeps the callback.
    std::weak_ptr<Shared> weak = shared_;
    shared_->tapEvents = shared_->machine->subscribe("tap.event", [weak](const json& frame) {
        if (auto shared = weak.lock()) shared->receive(frame);
    });
    shared_->configured = shared_->machine->subscribe("input.configured", [weak](const json& event) {
        auto shared = weak.lock();
        if (!shared) return;
        const auto switches = event.value("switches", json::object());
        if (!switches.is_object()) return;
        // The value is stored before switchesKnown is set, so a thread that sees the flag also
        // sees the value. An event without this switch turns it off.
        shared->failEventCreation = switches.value("failEventCreation", false);
        ++shared->switchEvents;
        shared->switchesKnown = true;
    });
}

QuartzEventServices::~QuartzEventServices() {
    // Taps still held by callers lose their link to Shared once it goes: invalidating one then
    // works locally, and no verdict is sent.
    shared_->tapEvents.reset();
    shared_->configured.reset();
}

// ---- taps

CFMachPortRef QuartzEventServices::tapCreate(CGEventTapLocation location, CGEventTapPlacement placement, CGEventTapOptions options,
                                             CGEventMask mask, CGEventTapCallBack callback, void* userInfo) {
    if (!callback) return nullptr;
    // Taken before the request, because the machine may push an event for the new tap before its
    // number is in the table.
    std::lock_guard lock(shared_->tapsMutex);
    auto reply = shared_->ask({{"op", "tap.create"}, {"location", location}, {"placement", static_cast<int>(placement)},
                               {"options", static_cast<int>(options)}, {"mask", mask}});
    // Indexing a missing key inserts null, so a reply without a tap number ends here as a refusal.
    if (!reply || !reply->is_object() || !(*reply)["tap"].is_number_integer()) return nullptr;
    auto tap = std::make_shared<CGEventTap>(shared_, (*reply)["tap"].get<int>(), options == kCGEventTapOptionListenOnly,
                                            std::move(callback), userInfo);
    // Ports of taps that went away without being invalidated leave the table here.
    std::erase_if(shared_->taps, [](const auto& entry) { return entry.second.expired(); });
    shared_->taps[tap->id()] = tap;
    return tap;
}

void QuartzEventServices::tapEnable(const CFMachPortRef& tap, bool enable) {
    // Null and invalidated ports are ignored without a request.
    if (!tap || !tap->isValid()) return;
    (void)shared_->ask({{"op", "tap.enable"}, {"tap", tap->id()}, {"enabled", enable}});
}

bool QuartzEventServices::tapIsEnabled(const CFMachPortRef& tap) {
    if (!tap || !tap->isValid()) return false;
    auto reply = shared_->ask({{"op", "tap.isEnabled"}, {"tap", tap->id()}});
    return reply && reply->is_object() && reply->value("enabled", false);
}

CGEventTap::CGEventTap(std::weak_ptr<QuartzEventServices::Shared> shared, int id, bool listenOnly, CGEventTapCallBack callback, void* userInfo)
    : shared_(std::move(shared)), id_(id), listenOnly_(listenOnly), callback_(std::move(callback)), userInfo_(userInfo) {}

std::shared_ptr<RunLoopSource> CGEventTap::createRunLoopSource() {
    std::lock_guard lock(mutex_);
    if (!valid_) return nullptr;
    // One source per port: repeated calls return the same object until the port is invalidated.
    if (!source_) source_ = std::make_shared<RunLoopSource>();
    return source_;
}

// Shuts the tap down in steps, holding at most one of the two mutexes at a time. The source is
// moved out under the tap's lock and invalidated after it, then the table entry goes, and last the
// machine is told.
void CGEventTap::invalidate() {
    std::shared_ptr<RunLoopSource> source;
    {
        std::lock_guard lock(mutex_);
        // Makes a second call harmless, so the removal request goes out at most once.
        if (!valid_) return;
        valid_ = false;
        source = std::move(source_);
    }
    if (source) source->invalidate();
    auto shared = shared_.lock();
    if (!shared) return;
    {
        std::lock_guard lock(shared->tapsMutex);
        shared->taps.erase(id_);
    }
    (void)shared->ask({{"op", "tap.remove"}, {"tap", id_}});
}

bool CGEventTap::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void CGEventTap::deliver(TapWire::TapPush push) {
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard lock(mutex_);
        // Without a source no one could run the callback, so the event is dropped instead of being
        // stored for later.
        if (!valid_ || !source_) return;  // nothing serves the tap: an active one times out, as on a Mac
        loop = source_->loop();
    }
    if (!loop) return;
    // The block owns the tap, so it stays alive until the event has been handled even if the
    // caller drops the port meanwhile.
    loop->perform([self = shared_from_this(), push = std::move(push)] { self->handle(push); });
}

void CGEventTap::handle(const TapWire::TapPush& push) {
    // Checked again because the port may have been invalidated while the block was waiting on the
    // loop.
    if (!isValid()) return;
    auto event = std::make_shared<CGEvent>(push.event);
    // Called without any lock held, so the callback may disable or invalidate its own tap.
    auto result = callback_(this, push.event.type, event, userInfo_);
    // A listen-only tap still gets its callback, but whatever that returns is ignored.
    if (!push.reply || listenOnly_) return;
    auto shared = shared_.lock();
    if (!shared) return;
    const bool drop = !result;
    // Three outcomes follow. No event means drop; the same event unedited passes on with no record
    // attached; an edited or different event sends its record as the replacement. Returning a new
    // event counts as changed even if its contents are equal.
    const bool changed = result && (result != event || result->changed());
    auto reply = shared->machine->request(TapWire::encodeVerdict(id_, push.seq, drop, changed ? &result->record() : nullptr));
    // Asked of the machine directly, not through ask, because the error message is recorded here.
    if (!reply) shared->noteWireError("the verdict was not taken: " + reply.error().message);
}

// ---- posting and events

bool QuartzEventServices::post(CGEventTapLocation location, const CGEventRef& event) {
    if (!event) return false;
    const json request = {{"op", "event.post"}, {"location", location}, {"cgEvent", event->record().toJSON()},
                          {"suppressionInterval", event->suppressionInterval()}};
    auto reply = shared_->ask(request);
    // True only if the reply says so; a failed request or an absent field counts as not posted.
    return reply && reply->is_object() && reply->value("posted", false);
}

CGEventRef QuartzEventServices::create(const CGEventSourceRef& source) {
    // Also guards the mouse and keyboard variants, which start from this method and pass its null
    // on.
    if (shared_->eventCreationFails()) return nullptr;
    auto event = std::make_shared<CGEvent>();
    auto& record = event->mutableRecord();
    // A new event starts at the current pointer position, which costs a request. If that fails the
    // position is 0, 0.
    const auto where = pointerLocation();
    record.x = where.x;
    record.y = where.y;
    if (source) {
        record.setIntegerField(simmac::cgfield::eventSourceUserData, source->userData);
        record.setIntegerField(simmac::cgfield::eventSourceStateID, source->stateID);
        event->setSuppressionInterval(source->localEventsSuppressionInterval);
    }
    // Filling in the record is not an edit. Clearing the mark last lets handle recognise later
    // changes if a callback returns this event.
    event->markUnchanged();
    return event;
}

CGEventRef QuartzEventServices::createMouseEvent(const CGEventSourceRef& source, CGEventType type, CGPoint location, CGMouseButton button) {
    auto event = create(source);
    if (!event) return nullptr;
    auto& record = event->mutableRecord();
    record.type = type;
    // Replaces the pointer position set by create with the caller's.
    record.x = location.x;
    record.y = location.y;
    record.setIntegerField(simmac::cgfield::mouseEventButtonNumber, button);
    // Needed again, since the record was written to after create cleared the mark.
    event->markUnchanged();
    return event;
}

CGEventRef QuartzEventServices::createKeyboardEvent(const CGEventSourceRef& source, CGKeyCode key, bool keyDown) {
    auto event = create(source);
    if (!event) return nullptr;
    // The position stays the one create read from the pointer.
    auto& record = event->mutableRecord();
    record.type = keyDown ? simmac::cgtype::keyDown : simmac::cgtype::keyUp;
    record.setIntegerField(simmac::cgfield::keyboardEventKeycode, key);
    event->markUnchanged();
    return event;
}

CGEventSourceRef QuartzEventServices::sourceCreate(CGEventSourceStateID state) {
    // Sources depend on the same switch as events, so both fail together.
    if (shared_->eventCreationFails()) return nullptr;
    auto source = std::make_shared<CGEventSource>();
    source->stateID = state;
    return source;
}

CGEventFlags QuartzEventServices::sourceFlagsState(CGEventSourceStateID state) {
    // The private state answers 0 without a request; the other states share one combined session
    // reading.
    if (state == kCGEventSourceStatePrivate) return 0;
    auto reply = shared_->ask({{"op", "session.state"}});
    return reply && reply->is_object() && (*reply)["flags"].is_number_unsigned() ? (*reply)["flags"].get<CGEventFlags>() : 0;
}

bool QuartzEventServices::sourceButtonState(CGEventSourceStateID state, CGMouseButton button) {
    // The range keeps the shift below within 32 bits. With buttons at 5, binary 101, buttons 0 and
    // 2 are down and button 1 is up.
    if (state == kCGEventSourceStatePrivate || button < 0 || button > 31) return false;
    auto reply = shared_->ask({{"op", "session.state"}});
    if (!reply || !reply->is_object() || !(*reply)["buttons"].is_number_unsigned()) return false;
    return ((*reply)["buttons"].get<std::uint32_t>() >> button) & 1;
}

double QuartzEventServices::sourceSecondsSinceLastEventType(CGEventSourceStateID state, CGEventType type) {
    auto reply = shared_->ask({{"op", "session.secondsSince"}, {"type", type}});
    // With no usable time the machine's uptime stands in, as if no such event had happened since
    // it started. If that cannot be read either, the result is 0.
    if (state == kCGEventSourceStatePrivate || !reply || !reply->is_object() || !(*reply)["seconds"].is_number()) {
        auto machine = shared_->ask({{"op", "machine"}});
        return machine && machine->is_object() ? machine->value("uptime", 0.0) : 0.0;
    }
    return (*reply)["seconds"].get<double>();
}

// ---- pointer, cursor, secure input

CGPoint QuartzEventServices::pointerLocation() {
    auto reply = shared_->ask({{"op", "pointer.location"}});
    if (!reply || !reply->is_object() || !(*reply)["x"].is_number() || !(*reply)["y"].is_number()) return {};
    return {(*reply)["x"].get<double>(), (*reply)["y"].get<double>()};
}

namespace {

// Shared by the pointer and cursor calls: the number in the reply is handed on as it is, and a
// reply without one becomes a general failure.
CGError errorOf(const std::optional<json>& reply) {
    if (!reply || !reply->is_object() || !(*reply)["error"].is_number_integer()) return kCGErrorFailure;
    return (*reply)["error"].get<CGError>();
}

}  // namespace

CGError QuartzEventServices::warpMouseCursorPosition(CGPoint point) {
    return errorOf(shared_->ask({{"op", "pointer.warp"}, {"x", point.x}, {"y", point.y}}));
}

CGError QuartzEventServices::associateMouseAndMouseCursorPosition(bool connected) {
    return errorOf(shared_->ask({{"op", "pointer.associate"}, {"associated", connected}}));
}

CGError QuartzEventServices::displayHideCursor(CGDirectDisplayID display) {
    return errorOf(shared_->ask({{"op", "cursor.hide"}, {"display", display}}));
}

CGError QuartzEventServices::displayShowCursor(CGDirectDisplayID display) {
    return errorOf(shared_->ask({{"op", "cursor.show"}, {"display", display}}));
}

bool QuartzEventServices::isSecureEventInputEnabled() {
    auto reply = shared_->ask({{"op", "secureInput.get"}});
    // No answer reads as off, so callers cannot tell it from a session without secure input.
    return reply && reply->is_object() && reply->value("on", false);
}

QuartzEventServices::WireErrors QuartzEventServices::wireErrors() const {
    // Returns a copy made under the lock, so the count and the last message belong together.
    std::lock_guard lock(shared_->errorsMutex);
    return shared_->errors;
}

}  // namespace kelvory
