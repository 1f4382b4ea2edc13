/*
 * Keeps Carbon-style event handlers and hot keys for one application target and turns the
 * machine's hot key messages into events. A message arrives through the subscription, hops to the
 * main queue, is matched to a registered hot key and then runs through the handlers that accept
 * its class and kind. Registering and unregistering hot keys are requests to the machine, while
 * handlers live only in the shared state. That state has no lock, so the manager's calls belong on
 * the thread that serves the main queue.
 */
#include "platform/carbon/CarbonEvents.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

// Has no content; only its address matters, as the identity callers pass back.
struct OpaqueEventTarget {};

// Held by shared pointer, so a running chain keeps a handler alive after it has been removed from
// the list.
struct OpaqueEventHandler {
    EventTargetRef target;
    EventHandlerUPP proc;
    std::vector<EventTypeSpec> types;
    void* userData;
    bool removed = false;

    // One matching pair of class and kind is enough. A handler installed with no types matches
    // nothing.
    bool handles(const CarbonEvent& event) const {
        return std::any_of(types.begin(), types.end(), [&](const EventTypeSpec& t) {
            return t.eventClass == event.eventClass() && t.eventKind == event.kind();
        });
    }
};

// Where a handler stands in the chain an event runs through.
struct OpaqueEventHandlerCall {
    // A snapshot taken when the event is sent, so handlers installed during the run do not join
    // it.
    std::vector<std::shared_ptr<OpaqueEventHandler>> chain;
    std::size_t next = 0;
    // Set by CallNextEventHandler, and read by runChain once the handler returns.
    bool passedOn = false;
};

// Joins the machine's reference, used in requests, to the id the caller chose, which handlers
// receive.
struct OpaqueEventHotKey {
    int ref;
    EventHotKeyID id;
};

struct CarbonEventManager::State {
    std::shared_ptr<simmac::MachineAccess> machine;
    DispatchQueuePtr mainQueue;
    OpaqueEventTarget applicationTarget;
    std::vector<std::shared_ptr<OpaqueEventHandler>> handlers;  // in the order they were installed
    std::map<int, std::unique_ptr<OpaqueEventHotKey>> hotKeys;  // by the system's reference
    simmac::Subscription presses;

    // Tries handlers from call.next on until one gives a status other than eventNotHandledErr.
    // With a chain of C, B, A, handler C gets a record whose next is 1. If C passes the event on,
    // B and A run inside C's call; if C just declines, this loop moves on to B.
    OSStatus runChain(OpaqueEventHandlerCall& call, EventRef event) {
        while (call.next < call.chain.size()) {
            // Moves the position before the call, so a nested run starts after this handler and
            // cannot re-enter it.
            const auto handler = call.chain[call.next++];
            if (handler->removed) continue;
            // A record of its own for each handler, living on the stack, so the call reference is
            // valid only while the handler runs.
            OpaqueEventHandlerCall own{call.chain, call.next, false};
            const OSStatus status = handler->proc(&own, event, handler->userData);
            // A handler that called the next one has run the rest of the chain itself.
            if (own.passedOn) return status;
            if (status != eventNotHandledErr) return status;
        }
        return eventNotHandledErr;
    }

    void deliver(const json& raw) {
        const auto message = hotKeyMessageFrom(raw);
        if (!message) return;
        auto at = hotKeys.find(message->ref);
        if (at == hotKeys.end()) return;  // not ours, or unregistered since
        CarbonEvent event(kEventClassKeyboard, message->pressed ? kEventHotKeyPressed : kEventHotKeyReleased);
        const EventHotKeyID id = at->second->id;
        // The bytes are copied into the event, so a handler can unregister this hot key and still
        // read its id.
        event.setParameter(kEventParamDirectObject, typeEventHotKeyID, &id, sizeof id);
        send(&event, &applicationTarget);
    }

    OSStatus send(EventRef event, EventTargetRef target) {
        OpaqueEventHandlerCall call;
        // Walks backwards so that the handler installed last is asked first.
        for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
            if ((*it)->target == target && (*it)->handles(*event)) call.chain.push_back(*it);
        return runChain(call, event);
    }
};

namespace {

// A reference is a whole number from 1 to INT32_MAX.
std::optional<int> referenceIn(const json& object) {
    if (!object.is_object()) return std::nullopt;
    const auto ref = object.find("ref");
    if (ref == object.end()) return std::nullopt;
    // The JSON library stores parsed non-negative integers as unsigned, whereas integers built in
    // code may be signed, so both forms are read. The range is checked before narrowing:
    // 4294967297 would otherwise become 1.
    if (ref->is_number_unsigned()) {
        const auto value = ref->get<std::uint64_t>();
        if (value == 0 || value > INT32_MAX) return std::nullopt;
        return static_cast<int>(value);
    }
    // Refuses text and also fractions, including a number written as 5.0.
    if (!ref->is_number_integer()) return std::nullopt;
    const auto value = ref->get<std::int64_t>();
    if (value <= 0 || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<int> hotKeyReferenceFromReply(const json& reply) { return referenceIn(reply); }

std::optional<HotKeyMessage> hotKeyMessageFrom(const json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto name = message.find("event");
    if (name == message.end() || !name->is_string()) return std::nullopt;
    const bool pressed = *name == "hotkey.pressed";
    // The subscription pattern can match other hotkey events, so names besides these two are
    // dropped.
    if (!pressed && *name != "hotkey.released") return std::nullopt;
    const auto ref = referenceIn(message);
    if (!ref) return std::nullopt;
    return HotKeyMessage{*ref, pressed};
}

// Copies the bytes, so the caller's data need not outlive the call. Setting a name again replaces
// its earlier value.
void CarbonEvent::setParameter(EventParamName name, EventParamType type, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    parameters_[name] = Parameter{type, std::vector<std::uint8_t>(bytes, bytes + size)};
}

// Types must match exactly; nothing is converted. The three outputs are optional, so passing null
// data with actualSize asks for the size alone.
OSStatus GetEventParameter(const CarbonEvent* event, EventParamName name, EventParamType desiredType, EventParamType* actualType,
                           std::size_t bufferSize, std::size_t* actualSize, void* data) {
    if (!event) return paramErr;
    auto at = event->parameters_.find(name);
    if (at == event->parameters_.end()) return eventParameterNotFoundErr;
    if (at->second.type != desiredType) return errAECoercionFail;
    if (actualType) *actualType = at->second.type;
    if (actualSize) *actualSize = at->second.bytes.size();
    // Copies no more than fits and still returns noErr. With 8 stored bytes and a buffer of 4,
    // four are copied while actualSize reports 8.
    if (data) std::memcpy(data, at->second.bytes.data(), std::min(bufferSize, at->second.bytes.size()));
    return noErr;
}

CarbonEventManager::CarbonEventManager(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr mainQueue)
    : state_(std::make_shared<State>()) {
    state_->machine = std::move(machine);
    state_->mainQueue = std::move(mainQueue);
    // The callback holds the state weakly. The state owns the subscription, so a strong hold could
    // keep both alive after the manager is gone.
    std::weak_ptr<State> weak = state_;
    auto queue = state_->mainQueue;
    // Presses arrive on the connection's thread; Carbon hands them to the main thread.
    state_->presses = state_->machine->subscribe("hotkey.*", [weak, queue](const json& message) {
        queue->async([weak, message] {
            // Work still queued when the state is destroyed finds nothing here and does nothing.
            if (auto state = weak.lock()) state->deliver(message);
        });
    });
}

CarbonEventManager::~CarbonEventManager() {
    // Ends the subscription before the keys are given back, so no new presses are queued
    // meanwhile. Failures to unregister are ignored, as a destructor has no one to tell.
    state_->presses.reset();
    for (const auto& [ref, hotKey] : state_->hotKeys) (void)state_->machine->request({{"op", "hotkey.unregister"}, {"ref", ref}});
}

EventTargetRef CarbonEventManager::GetApplicationEventTarget() { return &state_->applicationTarget; }

OSStatus CarbonEventManager::InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, std::size_t numTypes,
                                                 const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) {
    if (outRef) *outRef = nullptr;
    // A null list is accepted when numTypes is 0.
    if (target != &state_->applicationTarget || !handler || (numTypes > 0 && !list)) return paramErr;
    auto installed = std::make_shared<OpaqueEventHandler>(
        OpaqueEventHandler{target, handler, std::vector<EventTypeSpec>(list, list + numTypes), userData});
    state_->handlers.push_back(installed);
    // The caller gets a plain pointer that it does not own; it stays valid until the handler is
    // removed or the manager destroyed.
    if (outRef) *outRef = installed.get();
    return noErr;
}

OSStatus CarbonEventManager::RemoveEventHandler(EventHandlerRef handler) {
    auto& handlers = state_->handlers;
    // Compares addresses without reading through the argument, so an unknown reference simply
    // gives paramErr.
    auto at = std::find_if(handlers.begin(), handlers.end(), [&](const auto& h) { return h.get() == handler; });
    if (!handler || at == handlers.end()) return paramErr;
    (*at)->removed = true;  // a chain that is running skips it from now on
    handlers.erase(at);
    return noErr;
}

// Meant to be called from inside a handler with the record it was given; it runs the later
// handlers and returns their status.
OSStatus CarbonEventManager::CallNextEventHandler(EventHandlerCallRef call, EventRef event) {
    if (!call || !event) return paramErr;
    call->passedOn = true;
    return state_->runChain(*call, event);
}

// Runs the handlers at once on the calling thread, unlike hot key messages, which go through the
// main queue.
OSStatus CarbonEventManager::SendEventToEventTarget(EventRef event, EventTargetRef target) {
    if (!event || target != &state_->applicationTarget) return paramErr;
    return state_->send(event, target);
}

OSStatus CarbonEventManager::RegisterEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID hotKeyID,
                                                 EventTargetRef target, OptionBits, EventHotKeyRef* outRef) {
    if (!outRef) return paramErr;
    *outRef = nullptr;
    if (target != &state_->applicationTarget) return paramErr;
    const auto reply = state_->machine->request(
        {{"op", "hotkey.register"}, {"keyCode", keyCode}, {"modifiers", modifiers}, {"signature", hotKeyID.signature}, {"id", hotKeyID.id}});
    // A failure without a code of its own becomes eventInternalErr, because returning 0 would read
    // as noErr.
    if (!reply) return reply.error().code != 0 ? reply.error().code : eventInternalErr;
    const auto given = hotKeyReferenceFromReply(*reply);
    // A reference already in the map is refused, since overwriting it would destroy a hot key the
    // caller still holds.
    if (!given || state_->hotKeys.contains(*given)) return eventInternalErr;
    const int ref = *given;
    auto hotKey = std::make_unique<OpaqueEventHotKey>(OpaqueEventHotKey{ref, hotKeyID});
    *outRef = hotKey.get();
    state_->hotKeys[ref] = std::move(hotKey);
    return noErr;
}

OSStatus CarbonEventManager::UnregisterEventHotKey(EventHotKeyRef hotKey) {
    if (!hotKey) return eventHotKeyInvalidErr;
    auto at = state_->hotKeys.find(hotKey->ref);
    if (at == state_->hotKeys.end() || at->second.get() != hotKey) return eventHotKeyInvalidErr;
    // Copied first, because the erase below destroys the object hotKey points to.
    const int ref = hotKey->ref;
    // Forgotten before the machine is asked, so presses already queued are dropped by deliver even
    // if the request fails.
    state_->hotKeys.erase(at);
    const auto reply = state_->machine->request({{"op", "hotkey.unregister"}, {"ref", ref}});
    if (!reply) return reply.error().code != 0 ? reply.error().code : eventInternalErr;
    return noErr;
}

}  // namespace kelvory
