/*
 * Gives a keyboard shortcut its readable text and its Carbon modifier mask, and converts it to and
 * from JSON. The text joins the modifier symbols with a key name taken from two fixed tables or,
 * failing those, from the label saved with the shortcut. Reading JSON is strict: one missing or
 * unfit field rejects the whole shortcut.
 */
#include "keepawake/KeepAwakeShortcut.hpp"

#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/foundation/UnicodeText.hpp"

namespace kelvory::KeepAwake {

namespace {

using KeyRow = std::pair<std::uint16_t, std::string_view>;

// Pairs of macOS virtual key code and name. The codes follow no order, so a lookup has to go
// through the rows.
constexpr std::array<KeyRow, 20> functionKeys{{{122, "F1"},  {120, "F2"},  {99, "F3"},   {118, "F4"},  {96, "F5"},
                                               {97, "F6"},   {98, "F7"},   {100, "F8"},  {101, "F9"},  {109, "F10"},
                                               {103, "F11"}, {111, "F12"}, {105, "F13"}, {107, "F14"}, {113, "F15"},
                                               {106, "F16"}, {64, "F17"},  {79, "F18"},  {80, "F19"},  {90, "F20"}}};

constexpr std::array<KeyRow, 15> specialKeys{{{36, "↩"},  {48, "⇥"},  {49, "Space"}, {51, "⌫"},  {53, "⎋"},
                                              {76, "⌤"},  {117, "⌦"}, {123, "←"},    {124, "→"}, {125, "↓"},
                                              {126, "↑"}, {115, "↖"}, {119, "↘"},    {116, "⇞"}, {121, "⇟"}}};

// The returned view points into a string literal and stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<KeyRow, N>& table, std::uint16_t code) {
    for (const auto& [key, name] : table)
        if (key == code) return name;
    return std::nullopt;
}

}  // namespace

// The order is fixed, whatever order the keys were pressed in: Shift with Command gives "⇧⌘".
std::string Shortcut::Modifiers::symbols() const {
    std::string text;
    if (contains(control)) text += "⌃";
    if (contains(option)) text += "⌥";
    if (contains(shift)) text += "⇧";
    if (contains(command)) text += "⌘";
    return text;
}

// Each modifier has its own bit, so adding works like combining: Shift and Command give 0x0200 +
// 0x0100 = 0x0300.
std::uint32_t Shortcut::Modifiers::carbonModifiers() const {
    std::uint32_t mask = 0;
    if (contains(control)) mask += 0x1000;
    if (contains(option)) mask += 0x0800;
    if (contains(shift)) mask += 0x0200;
    if (contains(command)) mask += 0x0100;
    return mask;
}

bool Shortcut::isFunctionKey(std::uint16_t keyCode) { return lookup(functionKeys, keyCode).has_value(); }

// The tables come first because their keys have no readable character: Space would be trimmed to
// nothing. Otherwise "a" becomes "A", and a key with no visible label shows its code, such as "Key
// 200".
std::string Shortcut::keyName(std::uint16_t keyCode, std::string_view characters) {
    if (auto name = lookup(functionKeys, keyCode)) return std::string(*name);
    if (auto name = lookup(specialKeys, keyCode)) return std::string(*name);
    auto shown = UnicodeText::uppercased(UnicodeText::trimmingWhitespaceAndNewlines(characters));
    if (!shown.empty()) return shown;
    return "Key " + std::to_string(keyCode);
}

std::string Shortcut::displayText() const { return modifiers.symbols() + keyName(keyCode, keyLabel); }

// fromJSON requires these three names, so a renamed key would make saved shortcuts unreadable.
nlohmann::ordered_json Shortcut::json() const {
    nlohmann::ordered_json object;
    object["keyCode"] = keyCode;
    object["modifiers"] = modifiers.rawValue;
    object["keyLabel"] = keyLabel;
    return object;
}

std::optional<Shortcut> Shortcut::fromJSON(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto code = value.find("keyCode");
    auto modifiers = value.find("modifiers");
    auto label = value.find("keyLabel");
    if (code == value.end() || modifiers == value.end() || label == value.end()) return std::nullopt;
    if (!label->is_string()) return std::nullopt;
    // Whole numbers in range only: a fraction or an out-of-range key code is not a shortcut.
    if (!code->is_number_integer() || !modifiers->is_number_integer()) return std::nullopt;
    // The library keeps unsigned and signed integers apart, so each is checked in its own type:
    // 65535 passes, 65536 and -1 don't.
    if (code->is_number_unsigned() ? code->get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()
                                   : (code->get<std::int64_t>() < 0 || code->get<std::int64_t>() > 0xFFFF))
        return std::nullopt;
    // rawValue is a signed 64-bit number; a larger unsigned one would turn negative when
    // converted.
    if (modifiers->is_number_unsigned() &&
        modifiers->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    Shortcut shortcut;
    shortcut.keyCode = static_cast<std::uint16_t>(code->get<std::int64_t>());
    shortcut.modifiers.rawValue = modifiers->get<std::int64_t>();
    shortcut.keyLabel = label->get<std::string>();
    return shortcut;
}

}  // namespace kelvory::KeepAwake
