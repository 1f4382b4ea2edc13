// The machine's hot-key requests: registering and unregistering a combination, the system's
// own combinations, and pressing one, which goes to its holder as a pressed and a released event.
#include <nlohmann/json.hpp>

#include "simmac/HotKeys.hpp"
#include "simmac/InputEvent.hpp"
#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// Reads a field as an unsigned 32-bit number. A missing optional field counts as 0, but one that
// is present must pass the same check as a required one.
std::uint32_t whole(const json& request, const char* name, bool required = true) {
    auto at = request.find(name);
    if (at == request.end()) {
        if (required) throw RequestError(std::string("missing number “") + name + "”");
        return 0;
    }
    // Sign and range are tested in 64 bits before narrowing: -1 and 4294967296 are refused here,
    // where a plain cast would turn them into 4294967295 and 0.
    if (!at->is_number_integer() || at->get<std::int64_t>() < 0 || at->get<std::int64_t>() > UINT32_MAX)
        throw RequestError(std::string("“") + name + "” is a whole number");
    return at->get<std::uint32_t>();
}

// Press and release carry the same fields, so the owner can pair them by ref.
json hotKeyEvent(const HotKeys::Registration& held, const char* event) {
    return {{"event", event},         {"owner", held.owner}, {"ref", held.ref},
            {"signature", held.signature}, {"id", held.id},      {"keyCode", held.keyCode},
            {"modifiers", held.modifiers}};
}

// The Carbon modifier bits of a key event's flags.
std::uint32_t carbonModifiers(std::uint64_t flags) {
    // Command and Shift together give 0x0100 | 0x0200 = 0x0300. Other flags are left out, so
    // events that differ only in those look up the same combination.
    std::uint32_t modifiers = 0;
    if (flags & cgflag::command) modifiers |= 0x0100;
    if (flags & cgflag::shift) modifiers |= 0x0200;
    if (flags & cgflag::alternate) modifiers |= 0x0800;
    if (flags & cgflag::control) modifiers |= 0x1000;
    return modifiers;
}

// Null when the ref is no longer registered, as when a hot key was unregistered while its key was
// down.
const HotKeys::Registration* registration(const HotKeys& hotKeys, int ref) {
    for (const auto& r : hotKeys.registrations())
        if (r.ref == ref) return &r;
    return nullptr;
}

}  // namespace

// Returns true when a hot key takes the event. typedHotKeys_ maps each key code taken on its press
// to the ref that took it, so that repeats and the release need no second match of modifiers.
bool Machine::takeHotKey(const InputEvent& event) {
    if (event.type != cgtype::keyDown && event.type != cgtype::keyUp) return false;
    const auto keyCode = static_cast<std::uint32_t>(event.integerField(cgfield::keyboardEventKeycode));
    auto typed = typedHotKeys_.find(keyCode);
    // The repeats and the release belong to the hot key the press was, whatever the modifiers do meanwhile.
    if (event.type == cgtype::keyUp) {
        if (typed == typedHotKeys_.end()) return false;
        // A system combination (owner 0) or one unregistered since the press gets no event, yet
        // its release is still taken.
        if (const auto* held = registration(*hotKeys_, typed->second); held && held->owner != 0)
            emit(hotKeyEvent(*held, "hotkey.released"));
        typedHotKeys_.erase(typed);
        return true;
    }
    // A repeat is taken without a second pressed event, and it never starts a hot key by itself.
    if (event.integerField(cgfield::keyboardEventAutorepeat) != 0) return typed != typedHotKeys_.end();
    if (typed != typedHotKeys_.end()) typedHotKeys_.erase(typed);  // a tap took its release
    const auto* held = hotKeys_->holder(keyCode, carbonModifiers(event.flags));
    if (!held) return false;
    // System combinations are remembered too, so their repeats and release are taken like the
    // press.
    typedHotKeys_[keyCode] = held->ref;
    if (held->owner != 0) emit(hotKeyEvent(*held, "hotkey.pressed"));
    return true;
}

// An empty result means the op isn't one of these, either by its prefix or by its name.
std::optional<json> Machine::handleHotKeys(const ClientInfo& caller, const std::string& op, const json& request) {
    if (!op.starts_with("hotkey.")) return std::nullopt;
    if (op == "hotkey.register") {
        // Owner 0 marks the system's own combinations, so a caller without a real pid can't be let
        // in as an owner.
        if (caller.pid <= 0) throw RequestError("a hot key needs a process to deliver to", HotKeys::kInvalidError);
        const auto& added = hotKeys_->add(caller.pid, whole(request, "keyCode"), whole(request, "modifiers", false),
                                          whole(request, "signature", false), whole(request, "id", false));
        return json{{"ref", added.ref}};
    }
    if (op == "hotkey.unregister") {
        auto ref = request.find("ref");
        if (ref == request.end() || !ref->is_number_integer()) throw RequestError("no such hot key", HotKeys::kInvalidError);
        hotKeys_->remove(caller.pid, ref->get<int>());
        return json::object();
    }
    if (op == "hotkey.hold") {
        const auto name = request.contains("name") && request["name"].is_string() ? request["name"].get<std::string>() : "";
        // Held under owner 0: takeHotKey then takes the key and sends no event.
        hotKeys_->add(0, whole(request, "keyCode"), whole(request, "modifiers", false), 0, 0, name);
        return hotKeys_->toJSON();
    }
    if (op == "hotkey.release") {
        if (!hotKeys_->release(whole(request, "keyCode"), whole(request, "modifiers", false)))
            throw RequestError("the system holds no such hot key");
        return hotKeys_->toJSON();
    }
    if (op == "hotkey.press") {
        // This looks up the holder directly and makes no key event, so typedHotKeys_ is neither
        // read nor changed.
        const auto* held = hotKeys_->holder(whole(request, "keyCode"), whole(request, "modifiers", false));
        if (!held) return json{{"delivered", false}};
        if (held->owner == 0) return json{{"delivered", false}, {"owner", "system"}, {"name", held->name}};
        emit(hotKeyEvent(*held, "hotkey.pressed"));
        emit(hotKeyEvent(*held, "hotkey.released"));
        return json{{"delivered", true}, {"owner", held->owner}};
    }
    if (op == "hotkey.list") return hotKeys_->toJSON();
    return std::nullopt;
}

}  // namespace kelvory::simmac
