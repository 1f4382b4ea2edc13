/*
 * Translates between key names, key codes and the characters a key types, and parses chords such
 * as "cmd+shift+a". Three fixed tables hold ordinary keys, modifier keys and auxiliary buttons,
 * with names in lower case, so input is lowered before a lookup. KeyChord::parse tries each part
 * against the modifiers, then the prefixed forms, then the ordinary names. Its flags can be passed
 * on to charactersOfKey to find the text of the key.
 */
#include "simmac/KeyNames.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "simmac/InputEvent.hpp"

namespace kelvory::simmac {

namespace {

// Each code appears once, so the reverse search in keyNameOfCode has a single answer; a second
// name for a code would make the alphabetically first one win.
const std::map<std::string, std::uint16_t>& keyCodes() {
    static const std::map<std::string, std::uint16_t> codes = {
        {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8}, {"v", 9},
        {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"1", 18}, {"2", 19},
        {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"=", 24}, {"9", 25}, {"7", 26}, {"-", 27}, {"8", 28},
        {"0", 29}, {"]", 30}, {"o", 31}, {"u", 32}, {"[", 33}, {"i", 34}, {"p", 35}, {"return", 36}, {"l", 37},
        {"j", 38}, {"'", 39}, {"k", 40}, {";", 41}, {"\\", 42}, {",", 43}, {"/", 44}, {"n", 45}, {"m", 46},
        {".", 47}, {"tab", 48}, {"space", 49}, {"`", 50}, {"delete", 51}, {"escape", 53}, {"f17", 64},
        {"f18", 79}, {"f19", 80}, {"f20", 90}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f3", 99}, {"f8", 100},
        {"f9", 101}, {"f11", 103}, {"f13", 105}, {"f16", 106}, {"f14", 107}, {"f10", 109}, {"f12", 111},
        {"f15", 113}, {"help", 114}, {"home", 115}, {"pageup", 116}, {"forwarddelete", 117}, {"f4", 118},
        {"end", 119}, {"f2", 120}, {"pagedown", 121}, {"f1", 122}, {"left", 123}, {"right", 124},
        {"down", 125}, {"up", 126}, {"brightness-up", 144}, {"brightness-down", 145},
    };
    return codes;
}

// Each entry pairs the modifier's own key code with its flags: the general bit plus the bit for
// that side of the keyboard. Caps Lock and fn have just one bit. These names are not in
// keyCodes(), so keyCodeNamed finds none of them.
const std::map<std::string, KeyChord::Modifier>& modifierKeys() {
    using namespace cgflag;
    static const std::map<std::string, KeyChord::Modifier> modifiers = {
        {"cmd", {55, command | leftCommand}},      {"rcmd", {54, command | rightCommand}},
        {"shift", {56, shift | leftShift}},        {"rshift", {60, shift | rightShift}},
        {"opt", {58, alternate | leftAlternate}},  {"ropt", {61, alternate | rightAlternate}},
        {"ctrl", {59, control | leftControl}},     {"rctrl", {62, control | rightControl}},
        {"caps", {57, alphaShift}},                {"fn", {63, secondaryFn}},
    };
    return modifiers;
}

// The auxiliary control buttons' key types.
const std::map<std::string, int>& auxKeys() {
    // These numbers are separate from key codes: brightness-up is 2 here but 144 in keyCodes().
    static const std::map<std::string, int> keys = {
        {"volume-up", 0}, {"volume-down", 1}, {"brightness-up", 2}, {"brightness-down", 3}, {"mute", 7},
    };
    return keys;
}

std::string lowered(std::string text) {
    // The unsigned char parameter matters for non-ASCII text, as std::tolower is undefined for
    // negative values other than EOF.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::optional<std::uint16_t> keyCodeNamed(const std::string& name) {
    auto at = keyCodes().find(lowered(name));
    if (at == keyCodes().end()) return std::nullopt;
    return at->second;
}

std::optional<std::string> keyNameOfCode(std::uint16_t code) {
    for (const auto& [name, named] : keyCodes())
        if (named == code) return name;
    return std::nullopt;
}

// Gives empty text for unknown codes and for keys that type nothing, such as arrows and function
// keys. Only Shift and Caps Lock count among the flags.
std::string charactersOfKey(std::uint16_t code, std::uint64_t flags) {
    auto name = keyNameOfCode(code);
    if (!name) return {};
    if (*name == "return") return "\r";
    if (*name == "tab") return "\t";
    if (*name == "escape") return "\x1b";
    if (*name == "space") return " ";
    if (*name == "delete") return "\x7f";
    // The names left that are longer than one character belong to keys without text; a
    // one-character name is itself the unshifted character.
    if (name->size() != 1) return {};
    const char c = (*name)[0];
    const bool shifted = flags & cgflag::shift;
    // Shift and Caps Lock together still give a capital. Caps Lock affects letters alone.
    if (c >= 'a' && c <= 'z') return std::string(1, shifted || (flags & cgflag::alphaShift) ? static_cast<char>(c - 'a' + 'A') : c);
    if (!shifted) return *name;
    // The two strings match position by position and must stay the same length: "=" is at index 11
    // in the first, and index 11 in the second is "+".
    static const std::string plain = "1234567890-=[]\\;',./`", upper = "!@#$%^&*()_+{}|:\"<>?~";
    const auto at = plain.find(c);
    return at == std::string::npos ? *name : std::string(1, upper[at]);
}

// For "cmd+shift" this gives 0x100008 | 0x20002 = 0x12000A.
std::uint64_t KeyChord::flags() const {
    std::uint64_t all = 0;
    for (const auto& m : modifiers) all |= m.flags;
    return all;
}

std::expected<KeyChord, std::string> KeyChord::parse(const std::string& text) {
    if (text.empty()) return std::unexpected("an empty key");
    // Split on "+"; an empty part (a leading, trailing or doubled "+") names nothing.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        // The plus sign itself cannot be written as a key: "cmd++" splits into "cmd" and two empty
        // parts and is refused. "shift+=" names that key press instead.
        parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    KeyChord chord;
    for (const auto& raw : parts) {
        if (raw.empty()) return std::unexpected("“" + text + "” has an empty part");
        const auto part = lowered(raw);
        // This runs before the modifier lookup, so nothing may follow the key: "shift+b+cmd" fails
        // at "cmd".
        if (chord.keyCode || chord.auxKey) return std::unexpected("“" + text + "” names more than one key; modifiers come first");
        if (auto m = modifierKeys().find(part); m != modifierKeys().end()) {
            chord.modifiers.push_back(m->second);
            continue;
        }
        if (part.starts_with("code:")) {
            const auto digits = part.substr(5);
            // The length and digit tests come first so that std::stoi cannot throw. Codes above
            // 127, such as 144, are reachable by name but not by number.
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > 127)
                return std::unexpected("“" + raw + "”: a key code is a number from 0 to 127");
            chord.keyCode = static_cast<std::uint16_t>(std::stoi(digits));
            continue;
        }
        if (part.starts_with("media:")) {
            // A media key as a keyboard sends it: the auxiliary button, and for the brightness
            // keys also their key code, both for one press.
            auto a = auxKeys().find(part.substr(6));
            if (a == auxKeys().end()) return std::unexpected("“" + raw + "”: media keys are volume-up, volume-down, brightness-up, brightness-down and mute");
            chord.auxKey = a->second;
            if (a->first == "brightness-up") chord.keyCode = 144;
            if (a->first == "brightness-down") chord.keyCode = 145;
            continue;
        }
        // Sets the auxiliary button alone: "aux:brightness-up" gives button 2 with no key code,
        // "media:brightness-up" gives both, and plain "brightness-up" gives only key code 144.
        if (part.starts_with("aux:")) {
            auto a = auxKeys().find(part.substr(4));
            if (a == auxKeys().end()) return std::unexpected("“" + raw + "”: auxiliary keys are volume-up, volume-down, brightness-up, brightness-down and mute");
            chord.auxKey = a->second;
            continue;
        }
        auto code = keyCodeNamed(part);
        if (!code) return std::unexpected("no key named “" + raw + "” (use code:N for a key code)");
        chord.keyCode = *code;
    }
    // Modifiers alone are a valid chord: "shift" arrives here with no key set.
    return chord;
}

}  // namespace kelvory::simmac
