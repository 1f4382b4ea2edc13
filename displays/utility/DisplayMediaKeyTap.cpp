/*
 * Turns media-key events from a session event tap into router decisions. start() creates the port
 * and source under lock_, then waits while a new thread puts the source on its run loop in
 * runTap(), and enables the tap last. From there handleEvent() decodes an event, copies the
 * context, asks the router, posts the decision to the main queue and returns either the event or
 * null. lock_ covers the port, source, run loop, context and router, which the main thread and the
 * tap thread share. stop() takes the port and loop out under that lock and shuts them down after
 * releasing it.
 */
#include "displays/utility/DisplayMediaKeyTap.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/ax/ProcessTrust.hpp"
#include "platform/cg/ActiveSessionTap.hpp"
#include "platform/cg/NSEvent.hpp"
#include "platform/cg/WindowList.hpp"

namespace kelvory {

namespace {

// These are the bit positions in eventMask: 1 << 10, 1 << 11 and 1 << 14 add up to 0x4C00. A type
// added to decode() needs its bit there too, or the tap never receives it.
constexpr CGEventType keyDown = 10, keyUp = 11, systemDefined = 14;
constexpr CGEventField keyboardEventAutorepeat = 8, keyboardEventKeycode = 9;

// Integers and fractions both count as numbers; a missing key or another JSON type gives none
// instead of throwing.
std::optional<double> number(const nlohmann::json& object, const char* key) {
    const auto at = object.find(key);
    if (at == object.end() || !at->is_number()) return std::nullopt;
    return at->get<double>();
}

}  // namespace

DisplayMediaKeyTap::DisplayMediaKeyTap(Environment environment, Handler handler)
    : environment_(std::move(environment)), handler_(std::move(handler)) {}

DisplayMediaKeyTap::~DisplayMediaKeyTap() = default;

std::shared_ptr<DisplayKeyTapControl> makeDisplayMediaKeyTap(std::shared_ptr<simmac::MachineAccess> machine, int pid,
                                                             DispatchEnvironment* dispatch, DispatchQueuePtr mainQueue,
                                                             DisplayKeyTapControl::Handler handler) {
    // Without a machine there are no event services, so start() later returns false before it
    // touches anything.
    auto events = machine ? std::make_unique<QuartzEventServices>(machine, pid) : nullptr;
    auto tap = std::make_shared<DisplayMediaKeyTap>(
        DisplayMediaKeyTap::Environment{.events = events.get(),
                    .dispatch = dispatch,
                    .mainQueue = std::move(mainQueue),
                    .isTrusted = [machine] { return machine && ProcessTrust::isProcessTrusted(*machine); },
                    .windowList = [machine]() -> std::optional<nlohmann::json> {
                        if (!machine) return std::nullopt;
                        return CGWindowListCopyWindowInfo(*machine, kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements);
                    },
                    .uptime = [dispatch] { return dispatch ? toSeconds(dispatch->clock().uptime()) : 0.0; }},
        std::move(handler));
    // environment_.events is a plain pointer to this object, so the tap has to own it for as long
    // as it lives. Moving the unique_ptr leaves the object at the same address.
    tap->ownEvents_ = std::move(events);
    return tap;
}

bool DisplayMediaKeyTap::isRunning() {
    std::lock_guard guard(lock_);
    return static_cast<bool>(port_);
}

void DisplayMediaKeyTap::setContext(DisplayKeyContext context) {
    std::lock_guard guard(lock_);
    context_ = std::move(context);
}

bool DisplayMediaKeyTap::start() {
    if (isRunning()) return true;
    if (!environment_.events || !environment_.dispatch) return false;
    if (!environment_.isTrusted || !environment_.isTrusted()) return false;
    // weak_from_this() works only when a shared_ptr owns the tap, as makeDisplayMediaKeyTap
    // arranges.
    auto tap = ActiveSessionTap::create(*environment_.events, eventMask, weak_from_this(), &DisplayMediaKeyTap::handleEvent);
    if (!tap) return false;
    const auto port = tap->port;
    {
        std::lock_guard guard(lock_);
        port_ = port;
        source_ = tap->source;
        // A new router carries no key state over from an earlier run.
        router_ = DisplayKeyRouter();
    }
    auto ready = environment_.dispatch->makeSemaphore(0);
    try {
        // The thread holds a strong reference, so the tap outlives its last owner until runTap()
        // returns. stop() is what ends the loop.
        RunLoop::detachThread(*environment_.dispatch, threadName, [self = shared_from_this(), ready] { self->runTap(ready); });
    } catch (const std::system_error&) {
        // No thread means nobody would serve the port, so it is undone here and isRunning() reads
        // false again.
        std::lock_guard guard(lock_);
        port_->invalidate();
        port_ = {};
        source_.reset();
        return false;
    }
    // Nothing is swallowed before the thread's loop carries the source.
    ready->wait();
    environment_.events->tapEnable(port, true);
    return true;
}

void DisplayMediaKeyTap::runTap(std::shared_ptr<Semaphore> ready) {
    auto loop = RunLoop::current();
    std::shared_ptr<RunLoopSource> source;
    {
        std::lock_guard guard(lock_);
        source = source_;
        // Adding the source and publishing runLoop_ under one lock means stop() either finds a
        // loop to stop or has already cleared source_, which the check below notices.
        if (loop && source) loop->addSource(source);
        runLoop_ = source ? loop : nullptr;
    }
    // Signalled before the early returns, because start() blocks on it even when there is no loop
    // or source.
    ready->signal();
    if (!loop) return;
    if (!source) {
        // Stopped before the thread began: its loop never runs.
        loop->stop();
        return;
    }
    loop->run([loop, source] { loop->removeSource(source); });
}

void DisplayMediaKeyTap::stop() {
    CFMachPortRef port;
    std::shared_ptr<RunLoop> loop;
    {
        std::lock_guard guard(lock_);
        // Exchanging the fields makes a second stop() find no port and return. The calls below run
        // without the lock, so a callback on the tap thread can still take it.
        port = std::exchange(port_, CFMachPortRef{});
        source_.reset();
        loop = std::exchange(runLoop_, nullptr);
    }
    if (!port) return;
    environment_.events->tapEnable(port, false);
    port->invalidate();
    if (loop) loop->stop();
}

std::optional<DisplayMediaKeyPress> DisplayMediaKeyTap::decode(CGEventType type, const CGEventRef& event) {
    if (!event) return std::nullopt;
    if (type == keyDown || type == keyUp)
        return decodeKeyEvent(type, event->integerValueField(keyboardEventKeycode), event->integerValueField(keyboardEventAutorepeat));
    if (type == systemDefined) {
        const auto ns = NSEvent::eventWithCGEvent(event);
        if (!ns) return std::nullopt;
        return decodeSystemDefined(ns->subtype(), ns->data1());
    }
    return std::nullopt;
}

DisplayKeyModifiers DisplayMediaKeyTap::modifiers(CGEventFlags flags) {
    DisplayKeyModifiers m;
    // The bits are independent: flags of 0x120000 give shift and command together.
    if (flags & 0x20000) m.bits |= DisplayKeyModifiers::shift;
    if (flags & 0x40000) m.bits |= DisplayKeyModifiers::control;
    if (flags & 0x80000) m.bits |= DisplayKeyModifiers::option;
    if (flags & 0x100000) m.bits |= DisplayKeyModifiers::command;
    return m;
}

std::optional<CGRect> DisplayMediaKeyTap::frontmostWindowBounds(const nlohmann::json& list) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& window : list) {
        // An entry that is no object ends the search, while a window with missing or odd fields is
        // merely skipped.
        if (!window.is_object()) return std::nullopt;
        const auto layer = window.find("kCGWindowLayer");
        if (layer == window.end() || !layer->is_number_integer() || layer->get<std::int64_t>() != 0) continue;
        const auto bounds = window.find("kCGWindowBounds");
        if (bounds == window.end() || !bounds->is_object()) continue;
        const auto x = number(*bounds, "X"), y = number(*bounds, "Y"), w = number(*bounds, "Width"), h = number(*bounds, "Height");
        if (!x || !y || !w || !h) continue;
        // Both sides must exceed 50: a 1440 × 24 strip in front is passed over and an 800 × 600
        // window behind it is taken.
        if (*w > 50 && *h > 50) return CGRect{{*x, *y}, {*w, *h}};
    }
    return std::nullopt;
}

CGEventRef DisplayMediaKeyTap::handleEvent(CGEventType type, CGEventRef event) {
    if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
        // The system switches a tap off after a slow callback, and the keys would stay unhandled
        // until it is enabled again. After stop() port_ is empty, so a stopped tap is not revived
        // here.
        CFMachPortRef port;
        {
            std::lock_guard guard(lock_);
            port = port_;
        }
        if (port) environment_.events->tapEnable(port, true);
        return event;
    }
    const auto press = decode(type, event);
    if (!press) return event;
    const auto held = modifiers(event->flags());
    DisplayKeyContext context;
    {
        std::lock_guard guard(lock_);
        // A copy lets the window list be read without holding the lock; the pointer and window
        // bounds go into the copy alone.
        context = context_;
    }
    const auto location = event->location();
    context.pointer = location;
    // The window list is fetched only when a brightness key goes down and its target depends on
    // the window, which spares other events the cost.
    if (press->isDown && isBrightnessKey(press->key) && context.target == DisplayBrightnessKeyTarget::frontmostWindow) {
        const auto list = environment_.windowList ? environment_.windowList() : std::nullopt;
        context.frontmostWindow = list ? frontmostWindowBounds(*list) : std::nullopt;
    }
    DisplayKeyDecision decision;
    {
        // start() replaces the router from the main thread, hence the lock around its use.
        std::lock_guard guard(lock_);
        // The copies of one press are paired by when they happened (system uptime), not by when
        // the tap sees them: a busy tap thread may see the second copy long after the first.
        const auto happened = event->timestamp();
        // Event timestamps are nanoseconds: 2500000000 becomes 2.5 seconds. A zero timestamp falls
        // back to the uptime function.
        const double now = happened != 0 ? static_cast<double>(happened) / 1e9 : environment_.uptime ? environment_.uptime() : 0;
        decision = router_.handle(*press, held, context, now);
    }
    if (environment_.mainQueue)
        environment_.mainQueue->async([handler = handler_, decision, press = *press, location] {
            if (handler) handler(decision, press, location);
        });
    // Null makes the active tap swallow the event. The handler is told in either case, and this
    // return does not wait for it.
    return decision.kind == DisplayKeyDecision::Kind::passThrough ? event : nullptr;
}

}  // namespace kelvory
