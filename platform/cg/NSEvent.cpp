/*
 * Wraps Quartz events in an AppKit-style view, reads the current pointer, button and modifier
 * state, and runs event monitors. Adding a monitor registers it with the machine and files its
 * handler under the returned token. Pushed frames are decoded on the delivering thread, then
 * handed to the main queue, where the handler is looked up again and called. The handler table is
 * shared between those threads under one mutex.
 */
#include "platform/cg/NSEvent.hpp"

#include <map>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/cg/TapWire.hpp"
#include "simmac/KeyNames.hpp"

namespace kelvory {

using nlohmann::json;

std::string NSEvent::charactersIgnoringModifiers() const {
    auto typed = simmac::charactersOfKey(keyCode(), 0);
    // Return, Tab, Escape and Delete type control characters, which a shortcut shows by name.
    if (typed.size() != 1 || typed[0] < ' ' || typed[0] > '~') return {};
    return typed;
}

std::optional<NSEvent> NSEvent::eventWithCGEvent(const CGEventRef& event) {
    if (!event) return std::nullopt;
    const auto type = event->type();
    // AppKit knows the Quartz types from 1 to 34 (and a few beyond); null and the tap notices it does not.
    if (type == 0 || type > 40) return std::nullopt;
    return NSEvent(event);
}

CGPoint NSEvent::mouseLocation(simmac::MachineAccess& machine) {
    auto reply = machine.request({{"op", "pointer.location"}});
    // Indexing a missing key of this non-const object inserts null, so an absent pair simply fails
    // the array test.
    if (!reply || !reply->is_object() || !(*reply)["appKit"].is_array() || (*reply)["appKit"].size() != 2) return {};
    const auto& p = (*reply)["appKit"];
    if (!p[0].is_number() || !p[1].is_number()) return {};
    return {p[0].get<double>(), p[1].get<double>()};
}

std::uint32_t NSEvent::pressedMouseButtons(simmac::MachineAccess& machine) {
    auto reply = machine.request({{"op", "session.state"}});
    if (!reply || !reply->is_object() || !(*reply)["buttons"].is_number_unsigned()) return 0;
    return (*reply)["buttons"].get<std::uint32_t>();
}

NSEventModifierFlags NSEvent::currentModifierFlags(simmac::MachineAccess& machine) {
    auto reply = machine.request({{"op", "session.state"}});
    if (!reply || !reply->is_object() || !(*reply)["flags"].is_number_unsigned()) return 0;
    // Keeps bits 16 to 31 only: 0x20102 becomes 0x20000.
    return (*reply)["flags"].get<std::uint64_t>() & 0xFFFF0000u;
}

// State shared by the monitors object, the subscription callback and blocks waiting on the main
// queue. The last two hold it weakly, so neither keeps it alive once its owner is gone.
struct NSEventMonitors::Shared {
    std::shared_ptr<simmac::MachineAccess> machine;
    DispatchQueuePtr main;
    std::recursive_mutex mutex;  // held while a monitor is installed, so its first events find it
    std::map<Token, std::variant<GlobalHandler, LocalHandler>> handlers;
    simmac::Subscription events;

    void receive(const json& frame) {
        auto push = TapWire::decodeMonitorPush(frame);
        if (!push) return;  // a frame that cannot be read reaches no handler
        {
            // Waits for an add in progress, and drops frames for unknown monitors before they cost
            // a trip to the main queue.
            std::lock_guard lock(mutex);
            if (!handlers.contains(push->monitor)) return;
        }
        main->async([weak = std::weak_ptr<Shared>(shared_from()), push = std::move(*push)] {
            auto self = weak.lock();
            if (!self) return;
            std::variant<GlobalHandler, LocalHandler> handler;
            {
                std::lock_guard lock(self->mutex);
                auto at = self->handlers.find(push.monitor);
                if (at == self->handlers.end()) return;  // removed meanwhile
                // The handler is copied so that it runs without the lock. It can then remove its
                // own monitor without destroying the function being executed.
                handler = at->second;
            }
            auto event = NSEvent::eventWithCGEvent(std::make_shared<kelvory::CGEvent>(push.event));
            if (!event) return;
            if (auto* global = std::get_if<GlobalHandler>(&handler)) (*global)(*event);
            else (void)std::get<LocalHandler>(handler)(*event);
        });
    }

    // Set by the constructor right after creation; receive needs it to give queued blocks a weak
    // reference.
    std::weak_ptr<Shared> self;
    std::shared_ptr<Shared> shared_from() { return self.lock(); }

    std::optional<Token> add(const char* kind, NSEventMask mask, std::variant<GlobalHandler, LocalHandler> handler) {
        // The lock spans both the request and the insertion, so a frame arriving on another thread
        // between the two waits until the token is in the table.
        std::lock_guard lock(mutex);
        auto reply = machine->request({{"op", "monitor.add"}, {"kind", kind}, {"mask", mask}});
        if (!reply || !reply->is_object() || !(*reply)["monitor"].is_number_integer()) return std::nullopt;
        const Token token = (*reply)["monitor"].get<Token>();
        handlers[token] = std::move(handler);
        return token;
    }
};

NSEventMonitors::NSEventMonitors(std::shared_ptr<simmac::MachineAccess> machine, DispatchQueuePtr mainQueue)
    : shared_(std::make_shared<Shared>()) {
    shared_->machine = std::move(machine);
    shared_->main = std::move(mainQueue);
    shared_->self = shared_;
    std::weak_ptr<Shared> weak = shared_;
    // Subscribing comes last because a frame may arrive at once, and receive needs the queue and
    // the self reference in place.
    shared_->events = shared_->machine->subscribe("monitor.event", [weak](const json& frame) {
        if (auto shared = weak.lock()) shared->receive(frame);
    });
}

// Ended explicitly, since a receive in progress may hold Shared a little longer than this object
// lives.
NSEventMonitors::~NSEventMonitors() { shared_->events.reset(); }

std::optional<NSEventMonitors::Token> NSEventMonitors::addGlobalMonitorForEventsMatchingMask(NSEventMask mask, GlobalHandler handler) {
    if (!handler) return std::nullopt;
    return shared_->add("global", mask, std::move(handler));
}

std::optional<NSEventMonitors::Token> NSEventMonitors::addLocalMonitorForEventsMatchingMask(NSEventMask mask, LocalHandler handler) {
    if (!handler) return std::nullopt;
    return shared_->add("local", mask, std::move(handler));
}

void NSEventMonitors::removeMonitor(Token token) {
    {
        std::lock_guard lock(shared_->mutex);
        // Erasing first means that events already queued find no handler. An unknown or already
        // removed token sends no request.
        if (!shared_->handlers.erase(token)) return;
    }
    (void)shared_->machine->request({{"op", "monitor.remove"}, {"monitor", token}});
}

}  // namespace kelvory
