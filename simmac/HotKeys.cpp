/*
 * Keeps one list of key combinations, with at most one entry for a key code and its masked
 * modifiers; owner 0 marks the system's entries. Both configure and outside callers put entries in
 * through add, which asks holder first and refuses a taken combination. Entries leave by ref
 * through remove, by combination through release, or by process through processEnded.
 */
#include "simmac/HotKeys.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"

namespace kelvory::simmac {

using nlohmann::json;

namespace {

// A missing field throws only if required, but a present one of the wrong kind throws either way.
std::uint32_t wholeField(const json& entry, const char* name, std::uint32_t fallback, bool required) {
    auto at = entry.find(name);
    if (at == entry.end()) {
        if (required) throw RequestError(std::string("hotKeys: a system hot key needs “") + name + "”");
        return fallback;
    }
    // The signed read also catches unsigned values too big for 64 signed bits, as they wrap to
    // negatives: 18446744073709551615 reads as -1.
    if (!at->is_number_integer() || at->get<std::int64_t>() < 0 || at->get<std::int64_t>() > UINT32_MAX)
        throw RequestError(std::string("hotKeys: “") + name + "” is a whole number");
    return at->get<std::uint32_t>();
}

}  // namespace

std::string HotKeys::fourCharacterText(std::uint32_t code) {
    std::string text;
    // Highest byte first, so 0x4B564B41 gives 'KVKA'.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

void HotKeys::configure(const json& section) {
    std::vector<Registration> kept;
    for (const auto& r : registrations_)
        if (r.owner != 0) kept.push_back(r);
    // What processes hold survives with its refs; a null section just clears the system's entries.
    registrations_ = std::move(kept);
    if (section.is_null()) return;
    if (!section.is_object()) throw RequestError("hotKeys is an object with a list “system”");
    auto system = section.find("system");
    if (system == section.end()) return;
    if (!system->is_array()) throw RequestError("hotKeys: “system” is a list of hot keys");
    for (const auto& entry : *system) {
        if (!entry.is_object()) throw RequestError("hotKeys: a system hot key is an object");
        const auto name = entry.value("name", json("")).is_string() ? entry.value("name", std::string()) : std::string();
        // This throws with kExistsError when a process or an earlier entry already has the
        // combination.
        add(0, wholeField(entry, "keyCode", 0, true), wholeField(entry, "modifiers", 0, false), 0, 0, name);
    }
}

const HotKeys::Registration* HotKeys::holder(std::uint32_t keyCode, std::uint32_t modifiers) const {
    // Both sides are masked with 0x1B00, so for one key 0x0500 and 0x0100 match: each leaves
    // 0x0100.
    for (const auto& r : registrations_)
        if (r.keyCode == keyCode && (r.modifiers & kModifierMask) == (modifiers & kModifierMask)) return &r;
    return nullptr;
}

const HotKeys::Registration& HotKeys::add(int owner, std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t signature,
                                          std::uint32_t id, const std::string& name) {
    if (holder(keyCode, modifiers)) throw RequestError("the hot key is already registered", kExistsError);
    registrations_.push_back({nextRef_++, owner, keyCode, modifiers, signature, id, name});
    // The reference points into the vector, so it holds only until the list next changes.
    return registrations_.back();
}

void HotKeys::remove(int owner, int ref) {
    // Owner 0 matches nothing here; the system's entries go through release.
    auto at = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const Registration& r) { return r.ref == ref && r.owner == owner && owner != 0; });
    if (at == registrations_.end()) throw RequestError("no such hot key", kInvalidError);
    registrations_.erase(at);
}

bool HotKeys::release(std::uint32_t keyCode, std::uint32_t modifiers) {
    const auto* held = holder(keyCode, modifiers);
    if (!held || held->owner != 0) return false;
    // The ref is copied out because erase_if moves the entries that held points into.
    const int ref = held->ref;
    std::erase_if(registrations_, [&](const Registration& r) { return r.ref == ref; });
    return true;
}

void HotKeys::processEnded(int pid) {
    // Pid 0 would match the system's own entries.
    if (pid != 0) std::erase_if(registrations_, [&](const Registration& r) { return r.owner == pid; });
}

json HotKeys::toJSON() const {
    json list = json::array();
    for (const auto& r : registrations_) {
        json entry = {{"ref", r.ref}, {"keyCode", r.keyCode}, {"modifiers", r.modifiers}};
        if (r.owner == 0) {
            entry["owner"] = "system";
            entry["name"] = r.name;
        } else {
            entry["owner"] = r.owner;
            entry["signature"] = fourCharacterText(r.signature);
            entry["id"] = r.id;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace kelvory::simmac
