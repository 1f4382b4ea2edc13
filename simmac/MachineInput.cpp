// The machine's input requests: the event pipeline (taps, posting, monitors), the pointer,
// cursor and session state, what the `simmac` tool types and clicks, and the private
// frameworks' symbol table.
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "simmac/MachineJSON.hpp"
#include "simmac/EventPipeline.hpp"
#include "simmac/KeyNames.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

constexpr std::int64_t kEscapeKeyCode = 53;

// These numbers have no default: a missing, non-numeric or non-finite value is refused before it
// can reach the pointer's position.
double number(const json& request, const char* name) {
    auto at = request.find(name);
    if (at == request.end() || !at->is_number() || !std::isfinite(at->get<double>()))
        throw RequestError(std::string("missing number “") + name + "”");
    return at->get<double>();
}

int tapField(const json& request) {
    auto at = request.find("tap");
    if (at == request.end() || !at->is_number_integer()) throw RequestError("missing integer “tap”");
    return at->get<int>();
}

// A mask uses all 64 bits, so an unsigned value is read as such, and a negative one is converted
// bit for bit: -1 and 18446744073709551615 give the same mask. A fraction such as 1.0 is refused.
std::uint64_t maskField(const json& request) {
    auto at = request.find("mask");
    if (at == request.end()) throw RequestError("missing event mask “mask”");
    if (at->is_number_unsigned()) return at->get<std::uint64_t>();
    if (at->is_number_integer()) return static_cast<std::uint64_t>(at->get<std::int64_t>());  // ~0 as -1
    throw RequestError("the event mask is a whole number");
}

// Takes a number or a name and falls back to the HID location when the field is absent. A number
// out of range matches none of the names either, so it ends at the throw.
int locationField(const json& request) {
    const json value = request.value("location", json(cgtap::hid));
    if (value.is_number_integer() && value.get<int>() >= cgtap::hid && value.get<int>() <= cgtap::annotatedSession) return value.get<int>();
    if (value == "hid") return cgtap::hid;
    if (value == "session") return cgtap::session;
    if (value == "annotatedSession") return cgtap::annotatedSession;
    throw RequestError("a tap location is 0 (HID), 1 (session) or 2 (annotated session)");
}

// Turns a parse failure into a RequestError that carries the parser's own reason, so callers get a
// usable event or don't return at all.
InputEvent eventField(const json& request) {
    auto at = request.find("cgEvent");
    if (at == request.end()) throw RequestError("missing event “cgEvent”");
    auto event = InputEvent::fromJSON(*at);
    if (!event) throw RequestError("bad event: " + event.error());
    return std::move(*event);
}

}  // namespace

// Permissions belong to an executable's path, so the pid is first traced to a connection and its
// client's path. The first connection with that pid decides; a process with no connection counts
// as not trusted.
bool Machine::trustedForAccessibility(int pid) {
    for (const auto& [id, connection] : connections_)
        if (connection.client.pid == pid) return permissionsFor(connection.client.executablePath).accessibility;
    return false;
}

// Creates the pipeline and ties it to the machine through its hooks. The other input methods
// dereference input_, so this has to run before them. The hooks capture this, so the machine has
// to stay at its address for as long as the pipeline may call them.
void Machine::installInput() {
    EventPipeline::Hooks hooks;
    hooks.push = [this](int connection, const json& event) {
        if (connectionSink_) connectionSink_(connection, event);
    };
    hooks.now = [this] { return time(); };
    hooks.uptime = [this] { return uptime(); };
    // The pipeline gets 0 when no application is frontmost.
    hooks.frontmost = [this] { return windows_.frontmost().value_or(0); };
    hooks.trusted = [this](int pid) { return trustedForAccessibility(pid); };
    // An open menu tracks the keyboard first: Escape closes it, and no application sees that key.
    hooks.hotKey = [this](const InputEvent& event) {
        // The menu is tested before takeHotKey, so an Escape that closes a menu doesn't also set
        // off a hot key registered on Escape.
        if (event.type == cgtype::keyDown && event.integerField(cgfield::keyboardEventKeycode) == kEscapeKeyCode &&
            openMenu_->is_object()) {
            closeMenu(json(nullptr));
            return true;
        }
        return takeHotKey(event);
    };
    hooks.deliver = [this](const InputEvent& event) { routeInput(event); };
    input_ = std::make_unique<EventPipeline>(std::move(hooks));
}

void Machine::settleInput() { input_->settle(); }

std::optional<double> Machine::nextInputDeadline() const { return input_->nextDeadline(); }

// Answers one input request for a connection. This function itself only ever clears handled, for
// an op it doesn't know, so the caller has to pass it in as true. Malformed requests throw
// RequestError, while refusals that the platform reports through a return value come back as
// ordinary results.
json Machine::handleInput(int connection, const std::string& op, const json& request, bool& handled) {
    const auto& caller = connections_.at(connection).client;
    if (op.starts_with("private.")) return privateSymbols_.handle(caller, op, request, handled);
    auto& in = *input_;
    const auto& permissions = permissionsFor(caller.executablePath);

    // ---- taps
    if (op == "tap.create") {
        // Only 1 or “listenOnly” makes a listening tap; any other value, or none, asks for an
        // active one, which needs the stronger permission. The placement below is stricter and
        // refuses values it doesn't know.
        const bool listenOnly = request.value("options", json(0)) == 1 || request.value("options", json(0)) == "listenOnly";
        const auto placement = request.value("placement", json(0));
        const bool head = placement == 0 || placement == "head";
        if (!head && placement != 1 && placement != "tail") throw RequestError("a tap placement is 0 (head) or 1 (tail)");
        const int location = locationField(request);
        const auto mask = maskField(request);
        // An active tap needs Accessibility; one that only listens, listen-event access or Accessibility.
        const bool allowed = listenOnly ? permissions.listenEvent || permissions.accessibility : permissions.accessibility;
        // Lack of permission is a null tap with a reason, as the platform's call returns no port.
        // Location and mask were read earlier, so a malformed request throws even for a caller
        // without access.
        if (!allowed) return {{"tap", nullptr}, {"reason", listenOnly ? "no listen-event access" : "no Accessibility"}};
        if (in.switches().refuseTaps) return {{"tap", nullptr}, {"reason", "refused"}};
        const auto& tap = in.addTap(connection, caller.pid, location, head, listenOnly, mask);
        emit({{"event", "input.tapsChanged"}});
        return {{"tap", tap.id}};
    }
    if (op == "tap.reply") {
        const int tap = tapField(request);
        auto seq = request.find("seq");
        // The sign is tested only for signed values: an unsigned number above the signed 64-bit
        // maximum would look negative when read as int64.
        if (seq == request.end() || !seq->is_number_integer() || (!seq->is_number_unsigned() && seq->get<std::int64_t>() < 0))
            throw RequestError("missing event number “seq”");
        const auto verdict = request.value("verdict", json(nullptr));
        if (verdict != "pass" && verdict != "drop") throw RequestError("a tap's verdict is “pass” or “drop”");
        std::optional<InputEvent> changed;
        // A tap may send back an altered event with its verdict. It is parsed before the answer is
        // given, so a bad event throws while the pipeline has not yet received a verdict.
        if (request.contains("cgEvent")) changed = eventField(request);
        try {
            return {{"accepted", in.answer(connection, tap, seq->get<std::uint64_t>(), verdict == "drop", std::move(changed))}};
        } catch (const std::invalid_argument& e) {
            // Passed on as a RequestError, so the client sees it as an error in its request.
            throw RequestError(e.what());
        }
    }
    if (op == "tap.enable" || op == "tap.isEnabled" || op == "tap.remove" || op == "tap.disable") {
        const int id = tapField(request);
        auto* tap = in.tap(id);
        if (!tap) {
            // An invalidated port: the platform answers as for a tap that is off.
            if (op == "tap.isEnabled" || op == "tap.remove") return {{"tap", id}, {"enabled", false}};
            throw RequestError("no event tap " + std::to_string(id));
        }
        if (op == "tap.isEnabled") return {{"tap", id}, {"enabled", tap->enabled}};
        if (op == "tap.disable") {
            // The system switching a tap off: a time-out or the user's input.
            const bool userInput = request.value("reason", "userInput") == "userInput";
            // This comes before the ownership test because it plays the system's part, so any
            // caller may do it. With no reason given it counts as user input; any reason other
            // than “userInput” counts as a time-out.
            in.disable(id, userInput ? cgtype::tapDisabledByUserInput : cgtype::tapDisabledByTimeout);
            return {{"tap", id}, {"enabled", false}};
        }
        // Ownership goes by process, not by connection: a second connection of the same process
        // may enable or remove the tap.
        if (tap->pid != caller.pid) throw RequestError("event tap " + std::to_string(id) + " belongs to another process");
        if (op == "tap.remove") {
            in.removeTap(id);
            emit({{"event", "input.tapsChanged"}});
            return {{"tap", id}, {"enabled", false}};
        }
        // tap.enable works both ways: “enabled”: false switches the tap off, and leaving the field
        // out switches it on.
        const bool enable = request.value("enabled", true);
        in.setEnabled(id, enable);
        return {{"tap", id}, {"enabled", enable}};
    }
    if (op == "taps") return {{"taps", in.tapsJSON()}, {"monitors", in.monitorsJSON()}};
    if (op == "events") {
        const auto last = wholeValue(request, "last", 20);
        // A negative count becomes 0 before the cast, which would otherwise turn -1 into a huge
        // size.
        return in.eventsJSON(last < 0 ? 0 : static_cast<std::size_t>(last));
    }

    // ---- posting
    if (op == "event.post") {
        auto event = eventField(request);
        // Either permission is enough to post. The event has been parsed by now, so a bad one
        // throws whatever the caller's access.
        if (!(permissions.postEvent || permissions.accessibility)) return {{"posted", false}, {"reason", "no post-event access"}};
        if (in.switches().refusePosting) return {{"posted", false}, {"reason", "refused"}};
        const double suppression = request.value("suppressionInterval", 0.0);
        // Posted events enter with the caller's pid and at the location it chose, unlike the
        // device events further down, which enter at the HID location with pid 0.
        const auto seq = in.enter(std::move(event), locationField(request), caller.pid, std::isfinite(suppression) ? suppression : 0.0);
        return {{"posted", true}, {"seq", seq}};
    }

    // ---- monitors
    if (op == "monitor.add") {
        const auto kind = request.value("kind", "global");
        if (kind != "global" && kind != "local") throw RequestError("a monitor is “global” or “local”");
        // A failed monitor is a null id, not an error.
        if (in.switches().failMonitors) return {{"monitor", nullptr}};
        return {{"monitor", in.addMonitor(connection, caller.pid, kind == "global", maskField(request)).id}};
    }
    if (op == "monitor.remove") {
        auto at = request.find("monitor");
        if (at == request.end() || !at->is_number_integer()) throw RequestError("missing integer “monitor”");
        in.removeMonitor(connection, at->get<int>());
        return json::object();
    }

    // ---- pointer, cursor, session
    if (op == "pointer.location") {
        // AppKit counts y up from the bottom of the primary screen.
        const double top = screens_.front().frame.maxY();
        // With a primary screen whose maxY is 900, a pointer at y 100 is at 800 for AppKit; x is
        // the same in both.
        return {{"x", in.pointerX()}, {"y", in.pointerY()}, {"appKit", {in.pointerX(), top - in.pointerY()}}};
    }
    if (op == "pointer.warp") {
        const double x = number(request, "x"), y = number(request, "y");
        // A configured error code is returned as the call's status and the pointer stays where it
        // is. The coordinates are read first, so a missing one throws even then.
        if (in.switches().warpError) return {{"error", in.switches().warpError}};
        in.warp(x, y);
        return {{"error", 0}};
    }
    if (op == "pointer.associate") {
        if (in.switches().associateError) return {{"error", in.switches().associateError}};
        in.setAssociated(request.value("associated", true), caller.pid);
        return {{"error", 0}};
    }
    if (op == "cursor.hide" || op == "cursor.show") {
        if (in.switches().cursorError) return {{"error", in.switches().cursorError}};
        // Hiding and showing are passed on with the caller's pid; “hidden” is read afterwards and
        // so reports the state after this call.
        op == "cursor.hide" ? in.hideCursor(caller.pid) : in.showCursor(caller.pid);
        return {{"error", 0}, {"hidden", in.cursorHidden()}};
    }
    if (op == "session.state") return in.stateJSON();
    if (op == "session.secondsSince") {
        auto type = request.find("type");
        // The upper bound is the largest 32-bit value, so the narrowing below loses nothing.
        if (type == request.end() || !type->is_number_integer() || type->get<std::int64_t>() < 0 || type->get<std::int64_t>() > 0xFFFFFFFF)
            throw RequestError("missing event type “type”");
        return {{"seconds", in.secondsSinceLastEvent(type->get<std::uint32_t>())}};
    }
    if (op == "secureInput.get") return {{"on", in.secureInput()}};
    if (op == "secureInput.set") {
        in.setSecureInput(request.value("on", false));
        // Sent on each set, even when the value stays the same.
        emit({{"event", "input.secureInputChanged"}, {"on", in.secureInput()}});
        return {{"on", in.secureInput()}};
    }
    if (op == "input.config") return in.switchesJSON();
    if (op == "input.configure") {
        // A reference into the pipeline, so each switch takes effect as its key is read. Keys not
        // named in the request keep their values.
        auto& s = in.switches();
        for (const auto& [key, value] : request.items()) {
            // These two belong to the request itself and are not switches.
            if (key == "op" || key == "id") continue;
            if (key == "refuseTaps") s.refuseTaps = value.get<bool>();
            else if (key == "failEventCreation") s.failEventCreation = value.get<bool>();
            else if (key == "refusePosting") s.refusePosting = value.get<bool>();
            else if (key == "failMonitors") s.failMonitors = value.get<bool>();
            else if (key == "warpError") s.warpError = wholeInt(value, "warpError");
            else if (key == "associateError") s.associateError = wholeInt(value, "associateError");
            else if (key == "cursorError") s.cursorError = wholeInt(value, "cursorError");
            else if (key == "tapTimeout") {
                // Written as “not above 0” so that NaN, which fails every comparison, is refused
                // too.
                if (!value.is_number() || !(value.get<double>() > 0)) throw RequestError("tapTimeout is a number of seconds above 0");
                s.tapTimeout = value.get<double>();
            } else throw RequestError("unknown input switch “" + key + "”");
        }
        auto switches = in.switchesJSON();
        emit({{"event", "input.configured"}, {"switches", switches}});
        return switches;
    }

    // ---- the devices: what the tool's user does
    if (!op.starts_with("input.")) {
        handled = false;
        return nullptr;
    }
    json seqs = json::array();
    // Device events enter at the HID location with pid 0 and without a permission check, since
    // they stand for the user's hardware. The sequence numbers collect in order and form the
    // reply.
    auto hardware = [&](InputEvent e) { seqs.push_back(in.enter(std::move(e), cgtap::hid, 0)); };
    const int subtype = request.value("trackpad", false) ? 3 : 0;
    // Builds an event with the modifier flags the pipeline holds at that moment, so a click or
    // scroll carries the modifiers that are down. The caller adds the click, button or scroll
    // fields.
    auto pointerEvent = [&](std::uint32_t type, double x, double y) {
        InputEvent e;
        e.type = type;
        e.x = x;
        e.y = y;
        e.flags = in.flags();
        e.setIntegerField(cgfield::mouseEventSubtype, subtype);
        return e;
    };
    if (op == "input.pointer") {
        const double x = number(request, "x"), y = number(request, "y");
        // A move with a button down is a drag. With several down, left wins over right and right
        // over the other button.
        const auto type = in.buttonDown(0) ? cgtype::leftMouseDragged : in.buttonDown(1) ? cgtype::rightMouseDragged
                        : in.buttonDown(2) ? cgtype::otherMouseDragged : cgtype::mouseMoved;
        hardware(pointerEvent(type, x, y));
    } else if (op == "input.click") {
        const auto button = request.value("button", "left");
        std::uint32_t down = cgtype::leftMouseDown, up = cgtype::leftMouseUp;
        int number = 0;
        if (button == "right") down = cgtype::rightMouseDown, up = cgtype::rightMouseUp, number = 1;
        else if (button == "other") down = cgtype::otherMouseDown, up = cgtype::otherMouseUp, number = 2;
        else if (button != "left") throw RequestError("a button is left, right or other");
        // Without coordinates the click lands where the pointer is. Giving just one of x and y is
        // an error, because both are then read as required.
        double x = in.pointerX(), y = in.pointerY();
        if (request.contains("x") || request.contains("y")) {
            // The local button number hides the helper of the same name, hence the full
            // qualification.
            x = ::kelvory::simmac::number(request, "x");
            y = ::kelvory::simmac::number(request, "y");
            // The pointer travels first, so that the move is seen before the press at the new
            // place; no move is sent when it is already there.
            if (x != in.pointerX() || y != in.pointerY()) hardware(pointerEvent(cgtype::mouseMoved, x, y));
        }
        const auto phase = request.value("phase", "click");
        if (phase != "click" && phase != "down" && phase != "up") throw RequestError("a click's phase is click, down or up");
        // A count of 0 or less becomes 1, and 10 becomes 3.
        const int count = std::clamp(wholeValue(request, "count", 1), 1, 3);
        // A whole click of count N is N presses; a lone press or release is the Nth of a series,
        // as the second press of a double click carries click state 2.
        for (int c = phase == "click" ? 1 : count; c <= count; ++c) {
            // With count 2, a whole click sends down 1, up 1, down 2, up 2. Phase “down” starts
            // the loop at 2 and skips the release, so it sends a single press with click state 2.
            for (auto type : {down, up}) {
                if ((phase == "down" && type == up) || (phase == "up" && type == down)) continue;
                auto e = pointerEvent(type, x, y);
                e.setIntegerField(cgfield::mouseEventClickState, c);
                e.setIntegerField(cgfield::mouseEventButtonNumber, number);
                hardware(std::move(e));
            }
        }
    } else if (op == "input.scroll") {
        auto e = pointerEvent(cgtype::scrollWheel, in.pointerX(), in.pointerY());
        const double dy = request.value("dy", 0.0), dx = request.value("dx", 0.0);
        // This must come before the casts below: clamp lets NaN through, and converting NaN to an
        // integer is undefined.
        if (!std::isfinite(dy) || !std::isfinite(dx)) throw RequestError("scroll deltas are numbers");
        // The line deltas are whole numbers and drop the fraction, while the point deltas keep it
        // at ten points a line: dy 2.5 gives 2 lines and 25 points, dy 0.4 gives 0 lines and 4
        // points.
        e.setIntegerField(cgfield::scrollWheelEventDeltaAxis1, static_cast<std::int64_t>(std::clamp(dy, -1e6, 1e6)));
        e.setIntegerField(cgfield::scrollWheelEventDeltaAxis2, static_cast<std::int64_t>(std::clamp(dx, -1e6, 1e6)));
        e.setDoubleField(cgfield::scrollWheelEventPointDeltaAxis1, dy * 10);
        e.setDoubleField(cgfield::scrollWheelEventPointDeltaAxis2, dx * 10);
        e.setIntegerField(cgfield::scrollWheelEventIsContinuous, request.value("continuous", false) ? 1 : 0);
        hardware(std::move(e));
    } else if (op == "input.key") {
        const auto text = request.value("key", "");
        // A chord has a list of modifiers and may have a key code, an auxiliary key or neither;
        // with neither, only the modifier changes are sent.
        auto chord = KeyChord::parse(text);
        if (!chord) throw RequestError(chord.error());
        const auto phase = request.value("phase", "press");
        if (phase != "press" && phase != "down" && phase != "up") throw RequestError("a key's phase is press, down or up");
        const int repeats = std::clamp(wholeValue(request, "repeat", 0), 0, 100);
        // A running copy of the flags. The two builders below capture it by reference, so each
        // event carries the modifiers as they stand when it is built.
        std::uint64_t flags = in.flags();
        auto keyEvent = [&](std::uint32_t type, std::uint16_t code) {
            InputEvent e;
            e.type = type;
            e.x = in.pointerX();
            e.y = in.pointerY();
            e.flags = flags;
            e.setIntegerField(cgfield::keyboardEventKeycode, code);
            e.setIntegerField(cgfield::keyboardEventAutorepeat, 0);
            return e;
        };
        // Builds the system-defined event for an auxiliary key. data1 holds the key from bit 16
        // up, the state in bits 8 to 15 and the repeat mark in bit 0: key 2 gives 0x20A00 pressed,
        // 0x20A01 repeated and 0x20B00 released. It dereferences auxKey, so call it only when the
        // chord has one.
        auto auxEvent = [&](bool down, bool repeat) {
            InputEvent e;
            e.type = cgtype::systemDefined;
            e.x = in.pointerX();
            e.y = in.pointerY();
            e.flags = flags;
            e.subtype = 8;
            e.data1 = (static_cast<std::int64_t>(*chord->auxKey) << 16) | ((down ? 0x0A : 0x0B) << 8) | (repeat ? 1 : 0);
            return e;
        };
        if (phase != "up") {
            for (const auto& m : chord->modifiers) {
                // The flag is set before the event is built, so a modifier's own event already
                // shows it as down. For Command then Shift, the first event carries Command, the
                // second both, and the key press that follows has both too.
                flags |= m.flags;
                hardware(keyEvent(cgtype::flagsChanged, m.keyCode));
            }
            if (chord->keyCode) {
                hardware(keyEvent(cgtype::keyDown, *chord->keyCode));
                // Repeats belong to the held key, so they follow the press, also with phase
                // “down”; phase “up” sends none.
                for (int r = 0; r < repeats; ++r) {
                    auto e = keyEvent(cgtype::keyDown, *chord->keyCode);
                    e.setIntegerField(cgfield::keyboardEventAutorepeat, 1);
                    hardware(std::move(e));
                }
            }
            if (chord->auxKey) {
                hardware(auxEvent(true, false));
                for (int r = 0; r < repeats; ++r) hardware(auxEvent(true, true));
            }
        }
        if (phase != "down") {
            // The key goes up while the modifiers are still in flags, then the modifiers follow in
            // reverse order, as a hand lets go of a chord. With phase “up” the flags start from
            // what the pipeline holds, not from the chord.
            if (chord->keyCode) hardware(keyEvent(cgtype::keyUp, *chord->keyCode));
            if (chord->auxKey) hardware(auxEvent(false, false));
            for (auto m = chord->modifiers.rbegin(); m != chord->modifiers.rend(); ++m) {
                // A key of one side leaves the other side's bit and the shared flag while that one is down.
                flags &= ~m->flags;
                using namespace cgflag;
                // If left Command goes up while right Command is down, the clearing above removes
                // the shared command flag with the left bit; the right bit is still set, so the
                // shared flag is put back here. The three lines below do the same for the other
                // modifiers.
                if (flags & (leftCommand | rightCommand)) flags |= command;
                if (flags & (leftShift | rightShift)) flags |= shift;
                if (flags & (leftAlternate | rightAlternate)) flags |= alternate;
                if (flags & (leftControl | rightControl)) flags |= control;
                // Built after the flags are cleared, so the event shows the state without the
                // released key.
                hardware(keyEvent(cgtype::flagsChanged, m->keyCode));
            }
        }
    } else if (op == "input.event") {
        // A ready-made event enters as hardware just as it was sent, without the pointer position
        // or flags being filled in here.
        hardware(eventField(request));
    } else {
        handled = false;
        return nullptr;
    }
    // One sequence number for each event entered, in order: a plain key press with two modifiers
    // gives six.
    return {{"events", seqs}};
}

}  // namespace kelvory::simmac
