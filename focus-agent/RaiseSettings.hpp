#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvory {

enum class RaiseMode { focusOnly, raise };
inline constexpr std::array<RaiseMode, 2> kAllRaiseModes = {RaiseMode::focusOnly, RaiseMode::raise};
std::string_view rawValue(RaiseMode mode);
std::optional<RaiseMode> raiseModeNamed(std::string_view raw);

// A set of held modifier keys as a bit set.
struct Modifiers {
    int rawValue = 0;

    static const Modifiers control, option, command, shift;

    constexpr Modifiers() = default;
    constexpr explicit Modifiers(int raw) : rawValue(raw) {}
    constexpr Modifiers(std::initializer_list<Modifiers> members) {
        for (auto m : members) rawValue |= m.rawValue;
    }

    constexpr Modifiers unionWith(Modifiers o) const { return Modifiers(rawValue | o.rawValue); }
    constexpr Modifiers intersection(Modifiers o) const { return Modifiers(rawValue & o.rawValue); }
    constexpr Modifiers symmetricDifference(Modifiers o) const { return Modifiers(rawValue ^ o.rawValue); }
    constexpr Modifiers subtracting(Modifiers o) const { return Modifiers(rawValue & ~o.rawValue); }
    constexpr void insert(Modifiers o) { rawValue |= o.rawValue; }
    constexpr void remove(Modifiers o) { rawValue &= ~o.rawValue; }
    constexpr void update(Modifiers o) { rawValue |= o.rawValue; }
    // Has every bit of `o`.
    constexpr bool contains(Modifiers o) const { return (rawValue & o.rawValue) == o.rawValue; }
    constexpr bool isSubset(Modifiers o) const { return (rawValue & ~o.rawValue) == 0; }
    constexpr bool isDisjoint(Modifiers o) const { return (rawValue & o.rawValue) == 0; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers Modifiers::control{1};
inline constexpr Modifiers Modifiers::option{2};
inline constexpr Modifiers Modifiers::command{4};
inline constexpr Modifiers Modifiers::shift{8};

enum class ModifierKey { none, control, option, command, shift };
inline constexpr std::array<ModifierKey, 5> kAllModifierKeys = {ModifierKey::none, ModifierKey::control, ModifierKey::option,
                                                                ModifierKey::command, ModifierKey::shift};
std::string_view rawValue(ModifierKey key);
std::optional<ModifierKey> modifierKeyNamed(std::string_view raw);
Modifiers flag(ModifierKey key);

enum class ModifierMode { pauses, required };
inline constexpr std::array<ModifierMode, 2> kAllModifierModes = {ModifierMode::pauses, ModifierMode::required};
std::string_view rawValue(ModifierMode mode);
std::optional<ModifierMode> modifierModeNamed(std::string_view raw);

// How the AutoRaise utility behaves; every raise decision reads it.
struct RaiseSettings {
    RaiseMode mode = RaiseMode::focusOnly;
    double delay = 0.1;
    ModifierKey modifierKey = ModifierKey::control;
    ModifierMode modifierMode = ModifierMode::pauses;
    bool raiseWithinSameApp = true;
    bool waitWhileTyping = true;
    double typingGrace = 1.0;
    std::vector<std::string> neverRaise;
    std::vector<std::string> keepFocus;

    static constexpr double delayMin = 0.05;
    static constexpr double delayMax = 1.0;
    static constexpr double defaultDelay = 0.1;
    static constexpr double delayStep = 0.05;

    // Why a typed delay can't be used.
    struct DelayInputError {
        enum class Kind { notANumber, outOfRange };
        Kind kind = Kind::notANumber;
        std::string text;  // notANumber: exactly as typed
        double value = 0;  // outOfRange: the number read

        static DelayInputError notANumber(std::string typed) { return {Kind::notANumber, std::move(typed), 0}; }
        static DelayInputError outOfRange(double number) { return {Kind::outOfRange, {}, number}; }
        std::string message() const;
        bool operator==(const DelayInputError&) const = default;
    };

    // The delay to store: on the 0.05 s grid, within 0.05 to 1.0 s; 0.1 when not finite.
    static double snappedDelay(double seconds);
    // The stored delay clamped into range (not snapped); 0.1 when not finite.
    double effectiveDelay() const;
    // A delay the user typed ("0.3", "0,3 s", ".3"); throws DelayInputError.
    static double parseDelay(std::string_view typed);

    bool operator==(const RaiseSettings&) const = default;
};

// A number as the messages write it: shortest form that reads back, always with a
// fraction or an exponent (2.0, 1.5, 0.001, 1e-05).
std::string describeNumber(double value);

// Operations on the user's lists of bundle identifiers (order and spelling kept).
namespace AppList {
bool isBundleID(std::string_view text);
std::vector<std::string> normalized(const std::vector<std::string>& list);
std::pair<std::vector<std::string>, bool> adding(std::string_view identifier, const std::vector<std::string>& list);
std::pair<std::vector<std::string>, bool> removing(std::string_view identifier, const std::vector<std::string>& list);
bool contains(const std::optional<std::string>& identifier, const std::vector<std::string>& list);
}  // namespace AppList

// The newest `capacity` entries of something, oldest first.
template <class Element>
struct RecentHistory {
    std::size_t capacity = 1;
    std::vector<Element> entries;

    explicit RecentHistory(long requested) : capacity(requested < 1 ? 1 : static_cast<std::size_t>(requested)) {}

    void append(Element element) {
        entries.push_back(std::move(element));
        if (entries.size() > capacity)
            entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - capacity));
    }

    std::vector<Element> latest(long count) const {
        const auto n = std::min(entries.size(), count < 0 ? std::size_t{0} : static_cast<std::size_t>(count));
        return std::vector<Element>(entries.end() - static_cast<std::ptrdiff_t>(n), entries.end());
    }
};

}  // namespace kelvory
