/*
 * Carries input events one at a time past the event taps, then on to the monitors and the delivery
 * hook. enter stamps an event and queues it; pump shows the front event to each matching tap in
 * turn and parks it at a tap that may change or drop it. An answer, a timeout found by settle, or
 * the removal or disabling of that tap frees the event and pumps again. Events behind the front
 * one wait, which keeps their order. Pointer, button and flag state changes in finish, after the
 * taps, so a dropped event leaves no trace in it.
 */
#include "simmac/EventPipeline.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr std::size_t kLogLength = 1000;
// Events waiting behind a tap; beyond this the newest are lost, as a full event queue loses them.
constexpr std::size_t kQueueLength = 10000;

// Modifier changes count as keyboard input, so secure entry hides them from taps as well.
bool isKeyboardType(std::uint32_t type) {
    return type == cgtype::keyDown || type == cgtype::keyUp || type == cgtype::flagsChanged;
}

// Types not listed here neither get deltas in enter nor move the pointer in finish.
bool isPointerType(std::uint32_t type) {
    switch (type) {
    case cgtype::leftMouseDown: case cgtype::leftMouseUp: case cgtype::rightMouseDown: case cgtype::rightMouseUp:
    case cgtype::mouseMoved: case cgtype::leftMouseDragged: case cgtype::rightMouseDragged:
    case cgtype::otherMouseDown: case cgtype::otherMouseUp: case cgtype::otherMouseDragged:
        return true;
    default:
        return false;
    }
}

const char* locationName(int location) {
    return location == cgtap::hid ? "hid" : location == cgtap::session ? "session" : "annotatedSession";
}

}  // namespace

// now and uptime are called without a test, so both must be set. The other hooks are tested before
// use and may be empty.
EventPipeline::EventPipeline(Hooks hooks) : hooks_(std::move(hooks)) {}
EventPipeline::~EventPipeline() = default;

const EventPipeline::Tap& EventPipeline::addTap(int connection, int pid, int location, bool head, bool listenOnly, std::uint64_t mask) {
    Tap tap{.id = nextTap_++, .connection = connection, .pid = pid, .location = location, .head = head, .listenOnly = listenOnly, .mask = mask};
    // taps_ stays sorted by location, and nextTap relies on that order. Among taps of the same
    // location a head tap goes in front and a tail tap behind: with A and B at session, a new head
    // gives new, A, B and a new tail gives A, B, new.
    auto at = head ? std::find_if(taps_.begin(), taps_.end(), [&](const Tap& t) { return t.location >= location; })
                   : std::find_if(taps_.begin(), taps_.end(), [&](const Tap& t) { return t.location > location; });
    return *taps_.insert(at, tap);
}

EventPipeline::Tap* EventPipeline::tap(int id) {
    auto at = std::find_if(taps_.begin(), taps_.end(), [&](const Tap& t) { return t.id == id; });
    return at == taps_.end() ? nullptr : &*at;
}

void EventPipeline::removeTap(int id) {
    std::erase_if(taps_, [&](const Tap& t) { return t.id == id; });
    // waitingOn must name a tap that exists. If it kept a removed id, disable would return early
    // without freeing the event, and the loop in settle would never end.
    if (!queue_.empty() && queue_.front().waitingOn == id) {
        queue_.front().waitingOn = 0;
        pump();
    }
}

void EventPipeline::setEnabled(int id, bool enabled) {
    // Enabling a tap does not show it again an event it has already seen, since the visited set
    // stays with the event.
    if (auto* t = tap(id)) t->enabled = enabled;
    // A disabled tap no longer holds the event it was shown.
    if (!enabled && !queue_.empty() && queue_.front().waitingOn == id) {
        queue_.front().waitingOn = 0;
        pump();
    }
}

void EventPipeline::disable(int id, std::uint32_t notice) {
    auto* t = tap(id);
    if (!t) return;
    // Switched off before the notice goes out, so the tap is already disabled while the push hook
    // runs. The notice bypasses the queue and asks for no reply; the setEnabled call at the end
    // then frees a parked event and pumps.
    t->enabled = false;
    InFlight note;
    note.event.type = notice;
    note.event.x = pointerX_;
    note.event.y = pointerY_;
    note.event.timestamp = static_cast<std::uint64_t>(std::max(0.0, hooks_.uptime()) * 1e9);
    push(*t, note, false);
    setEnabled(id, false);
}

// Returns the sequence number in every case, also for an event that is suppressed or lost. pump
// runs before the return, so the event may already have been delivered by then. A poster of 0
// means the hardware.
std::uint64_t EventPipeline::enter(InputEvent event, int location, int poster, double suppressionInterval) {
    InFlight entry;
    entry.seq = nextSeq_++;
    entry.location = std::clamp(location, cgtap::hid, cgtap::annotatedSession);
    entry.poster = poster;
    // A timestamp of 0 means unset. Uptime in seconds becomes nanoseconds: 2.5 gives 2500000000.
    if (event.timestamp == 0) event.timestamp = static_cast<std::uint64_t>(std::max(0.0, hooks_.uptime()) * 1e9);
    if (poster != 0) {
        event.setIntegerField(cgfield::eventSourceUnixProcessID, poster);
        // The later end wins, so a short interval can't cut a longer one. A post at 10 with
        // interval 2 suppresses until 12; one at 11 with 0.25 would end at 11.25 and leaves 12 in
        // place.
        if (suppressionInterval > 0) suppressedUntil_ = std::max(suppressedUntil_, hooks_.now() + suppressionInterval);
    } else {
        event.setIntegerField(cgfield::eventSourceUnixProcessID, 0);
        if (isPointerType(event.type)) {
            // The devices move the pointer by deltas; a detached cursor stays where it is.
            if (!event.fields.contains(cgfield::mouseEventDeltaX)) event.setDoubleField(cgfield::mouseEventDeltaX, event.x - pointerX_);
            if (!event.fields.contains(cgfield::mouseEventDeltaY)) event.setDoubleField(cgfield::mouseEventDeltaY, event.y - pointerY_);
            if (!associated_) {
                event.x = pointerX_;
                event.y = pointerY_;
            }
        }
    }
    entry.event = std::move(event);
    // Only hardware events are suppressed. They are logged but never reach finish, so they change
    // neither the pointer nor the buttons.
    if (poster == 0 && hooks_.now() < suppressedUntil_) {
        record(entry, "suppressed", 0);
        return entry.seq;
    }
    if (queue_.size() >= kQueueLength) {
        record(entry, "lost", 0);
        return entry.seq;
    }
    const auto seq = entry.seq;
    queue_.push_back(std::move(entry));
    pump();
    return seq;
}

const EventPipeline::Tap* EventPipeline::nextTap(const InFlight& event) const {
    // Secure keyboard entry keeps the keyboard from every tap.
    if (secureInput_ && isKeyboardType(event.event.type)) return nullptr;
    // The scan starts from the front each time and skips taps already visited, so a tap added or
    // enabled while the event waits can still see it. An event that enters at session passes by
    // the hid taps. The mask is tested against the current type, which an earlier tap may have
    // changed.
    for (const auto& t : taps_) {
        if (t.location < event.location || !t.enabled || event.visited.contains(t.id)) continue;
        if (!(t.mask & maskBit(event.event.type))) continue;
        return &t;
    }
    return nullptr;
}

void EventPipeline::push(const Tap& tap, const InFlight& event, bool reply) {
    if (!hooks_.push) return;
    hooks_.push(tap.connection, {{"event", "tap.event"}, {"tap", tap.id}, {"seq", event.seq}, {"reply", reply}, {"cgEvent", event.event.toJSON()}});
}

void EventPipeline::pump() {
    // A hook may call back into this class. The nested pump returns at once, and the outer loop
    // picks up the new state when it reads the front of the queue again.
    if (pumping_) return;
    pumping_ = true;
    while (!queue_.empty() && queue_.front().waitingOn == 0) {
        auto& head = queue_.front();
        const Tap* t = nextTap(head);
        if (!t) {
            // Hot keys are tried once no tap is left to ask, so a tap can drop a key before it
            // triggers one. Secure entry skips the taps but not this step.
            const bool hotKey = isKeyboardType(head.event.type) && hooks_.hotKey && hooks_.hotKey(head.event);
            finish(head, hotKey ? "hotKey" : "delivered", 0);
            queue_.pop_front();
            continue;
        }
        head.visited.insert(t->id);
        head.seenBy.push_back(t->id);
        const_cast<Tap*>(t)->seen++;
        if (t->listenOnly) {
            push(*t, head, false);
            continue;
        }
        // Set before the push, so that an answer given from inside the hook finds the event
        // waiting. Such an answer may pop the event, so head must not be used after the push.
        head.waitingOn = t->id;
        head.deadline = hooks_.now() + switches_.tapTimeout;
        push(*t, head, true);
    }
    pumping_ = false;
}

bool EventPipeline::answer(int connection, int tapId, std::uint64_t seq, bool drop, std::optional<InputEvent> changed) {
    auto* t = tap(tapId);
    if (!t) throw std::invalid_argument("no event tap " + std::to_string(tapId));
    if (t->connection != connection) throw std::invalid_argument("event tap " + std::to_string(tapId) + " belongs to another connection");
    // Expired waits are settled first, so an answer that arrives at or after the deadline returns
    // false and its change or drop is ignored.
    settle();
    if (queue_.empty() || queue_.front().waitingOn != tapId || queue_.front().seq != seq) return false;
    auto& head = queue_.front();
    // Cleared before pump, which stops at an event that still waits. The event then goes on to the
    // remaining taps, which see the changed version.
    head.waitingOn = 0;
    if (drop) {
        t->dropped++;
        record(head, "dropped", tapId);
        queue_.pop_front();
    } else if (changed) {
        // A tap may change what it passes, but not when the event happened.
        changed->timestamp = head.event.timestamp;
        head.event = std::move(*changed);
    }
    pump();
    return true;
}

void EventPipeline::settle() {
    // A freed event can park again at the next tap with a new deadline, hence the loop. Each round
    // switches one tap off, so it ends even with a tapTimeout of 0.
    while (!queue_.empty() && queue_.front().waitingOn != 0 && hooks_.now() >= queue_.front().deadline) {
        const int id = queue_.front().waitingOn;
        if (auto* t = tap(id)) t->timeouts++;
        disable(id, cgtype::tapDisabledByTimeout);  // the event goes on unchanged
    }
}

// The class runs no timer of its own; this is the time from which settle would free the front
// event.
std::optional<double> EventPipeline::nextDeadline() const {
    if (queue_.empty() || queue_.front().waitingOn == 0) return std::nullopt;
    return queue_.front().deadline;
}

void EventPipeline::finish(InFlight& entry, const std::string& outcome, int droppedBy) {
    const auto& e = entry.event;
    const double now = hooks_.uptime();
    // Idle time counts from when an event leaves the taps, not from its own timestamp.
    lastEvent_[e.type] = now;
    switch (e.type) {
    case cgtype::flagsChanged:
        flags_ = e.flags;
        break;
    case cgtype::leftMouseDown: buttons_ |= 1u; break;
    case cgtype::leftMouseUp: buttons_ &= ~1u; break;
    case cgtype::rightMouseDown: buttons_ |= 2u; break;
    case cgtype::rightMouseUp: buttons_ &= ~2u; break;
    case cgtype::otherMouseDown:
    case cgtype::otherMouseUp: {
        // Bits 0 and 1 belong to the left and right buttons, and a shift of 32 or more would be
        // undefined. Button 4 sets bit 4, 0 is treated as 2, and 40 as 31.
        const auto button = std::clamp<std::int64_t>(e.integerField(cgfield::mouseEventButtonNumber), 2, 31);
        if (e.type == cgtype::otherMouseDown) buttons_ |= 1u << button;
        else buttons_ &= ~(1u << button);
        break;
    }
    default:
        break;
    }
    if (isPointerType(e.type)) {
        // A posted event moves the pointer even while the cursor is detached, because enter pins
        // hardware events alone.
        pointerX_ = e.x;
        pointerY_ = e.y;
    }
    record(entry, outcome, droppedBy);
    // A hot key has still updated the state and the log above; it just goes to no monitor and no
    // application.
    if (outcome == "hotKey") return;
    deliverToMonitors(e);
    if (hooks_.deliver) hooks_.deliver(e);
}

void EventPipeline::record(const InFlight& entry, const std::string& outcome, int droppedBy) {
    json line = {{"seq", entry.seq},
                 {"origin", entry.poster == 0 ? json("hardware") : json(entry.poster)},
                 {"location", locationName(entry.location)},
                 {"outcome", outcome},
                 {"seenBy", entry.seenBy},
                 {"cgEvent", entry.event.toJSON()}};
    // 0 stands for no tap, here as in waitingOn, so no tap may be given the id 0.
    if (droppedBy) line["droppedBy"] = droppedBy;
    log_.push_back(std::move(line));
    while (log_.size() > kLogLength) log_.pop_front();
}

void EventPipeline::deliverToMonitors(const InputEvent& e) {
    if (monitors_.empty() || !hooks_.push) return;
    const int target = hooks_.frontmost ? hooks_.frontmost() : 0;
    const bool keyboard = isKeyboardType(e.type);
    json frame;
    for (const auto& [id, m] : monitors_) {
        if (!(m.mask & maskBit(e.type))) continue;
        // A global monitor sees what goes to other applications (keys only with Accessibility
        // and never under secure keyboard entry); a local one what goes to its own.
        if (m.global && (m.pid == target || (keyboard && (secureInput_ || !hooks_.trusted || !hooks_.trusted(m.pid))))) continue;
        if (!m.global && m.pid != target) continue;
        // Built for the first monitor that matches and shared by the rest, so an event nobody
        // watches costs no conversion.
        if (frame.is_null()) frame = e.toJSON();
        hooks_.push(m.connection, {{"event", "monitor.event"}, {"monitor", id}, {"cgEvent", frame}});
    }
}

const EventPipeline::Monitor& EventPipeline::addMonitor(int connection, int pid, bool global, std::uint64_t mask) {
    const int id = nextMonitor_++;
    return monitors_[id] = Monitor{id, connection, pid, global, mask};
}

void EventPipeline::removeMonitor(int connection, int id) {
    auto at = monitors_.find(id);
    // Another connection's monitor is left alone without an error, whereas answer throws for a tap
    // that isn't the caller's.
    if (at != monitors_.end() && at->second.connection == connection) monitors_.erase(at);
}

void EventPipeline::removeConnection(int connection) {
    std::erase_if(monitors_, [&](const auto& entry) { return entry.second.connection == connection; });
    // The ids are collected first because removeTap changes taps_. An event freed from one tap may
    // park at another tap of the same connection, whose own removal then frees it. The monitors
    // are already gone, so these events aren't pushed to them.
    std::vector<int> gone;
    for (const auto& t : taps_)
        if (t.connection == connection) gone.push_back(t.id);
    for (int id : gone) removeTap(id);
}

void EventPipeline::setAssociated(bool associated, int pid) {
    associated_ = associated;
    if (associated) detachedBy_.reset();
    else detachedBy_ = pid;
}

void EventPipeline::showCursor(int pid) {
    auto at = hides_.find(pid);
    // A count of 2 needs two calls before the entry goes. A call without an entry does nothing, so
    // shows can't be saved up against later hides.
    if (at != hides_.end() && --at->second <= 0) hides_.erase(at);
}

void EventPipeline::processEnded(int pid) {
    hides_.erase(pid);
    // Without this the cursor would stay detached after the process that detached it last has
    // ended.
    if (detachedBy_ == pid) setAssociated(true);
}

// No event is queued, so taps, monitors and idle times don't notice the move.
void EventPipeline::warp(double x, double y) {
    pointerX_ = x;
    pointerY_ = y;
}

double EventPipeline::secondsSinceLastEvent(std::uint32_t type) const {
    const double now = hooks_.uptime();
    if (type == cgtype::tapDisabledByUserInput) {  // kCGAnyInputEventType
        double latest = -1;
        for (const auto& [t, at] : lastEvent_) latest = std::max(latest, at);
        // With nothing recorded the answer is the whole uptime: at uptime 50, a last event at 47
        // gives 3, and none gives 50.
        return latest < 0 ? now : now - latest;
    }
    auto at = lastEvent_.find(type);
    return at == lastEvent_.end() ? now : now - at->second;
}

// Listed in the order in which an event meets them.
json EventPipeline::tapsJSON() const {
    json list = json::array();
    for (const auto& t : taps_)
        list.push_back({{"tap", t.id}, {"pid", t.pid}, {"location", locationName(t.location)}, {"placement", t.head ? "head" : "tail"},
                        {"options", t.listenOnly ? "listenOnly" : "default"}, {"mask", t.mask}, {"enabled", t.enabled},
                        {"seen", t.seen}, {"dropped", t.dropped}, {"timeouts", t.timeouts}});
    return list;
}

json EventPipeline::monitorsJSON() const {
    json list = json::array();
    for (const auto& [id, m] : monitors_)
        list.push_back({{"monitor", id}, {"pid", m.pid}, {"kind", m.global ? "global" : "local"}, {"mask", m.mask}});
    return list;
}

json EventPipeline::eventsJSON(std::size_t last) const {
    json list = json::array();
    // Tested before subtracting because the sizes are unsigned: 5 entries with last 10 start at 0,
    // and 1000 with last 20 start at 980.
    const std::size_t from = log_.size() > last ? log_.size() - last : 0;
    for (std::size_t i = from; i < log_.size(); ++i) list.push_back(log_[i]);
    return list;
}

json EventPipeline::stateJSON() const {
    json since = json::object();
    // JSON keys are strings, so the numeric event type is written as text.
    for (const auto& [type, at] : lastEvent_) since[std::to_string(type)] = hooks_.uptime() - at;
    return {{"pointer", {pointerX_, pointerY_}}, {"associated", associated_}, {"cursorHidden", cursorHidden()},
            {"flags", flags_}, {"buttons", buttons_}, {"secureInput", secureInput_}, {"secondsSince", since},
            {"waiting", queue_.size()}};
}

// addTap and enter don't consult refuseTaps or refusePosting; they accept what they are given even
// when these are set.
json EventPipeline::switchesJSON() const {
    const auto& s = switches_;
    return {{"refuseTaps", s.refuseTaps}, {"failEventCreation", s.failEventCreation}, {"refusePosting", s.refusePosting},
            {"failMonitors", s.failMonitors}, {"warpError", s.warpError}, {"associateError", s.associateError},
            {"cursorError", s.cursorError}, {"tapTimeout", s.tapTimeout}};
}

}  // namespace kelvory::simmac
