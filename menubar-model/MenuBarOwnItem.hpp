#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/StatusItemFrame.hpp"
#include "menubar-model/ItemSpan.hpp"

namespace kelvory {

// One of the application's own status items as found in the bar.
struct MenuBarOwnItem {
    // Which own item it is: the house buttons, the divider of a house, or any other own icon
    // by its autosave name.
    class Role {
    public:
        enum class Kind { buttons, divider, other };

        static Role buttons() { return Role(Buttons{}); }
        static Role divider(int house) { return Role(Divider{house}); }
        static Role other(std::string autosaveName) { return Role(Other{std::move(autosaveName)}); }

        Kind kind() const { return static_cast<Kind>(value_.index()); }
        // The payloads; none for another kind.
        std::optional<int> house() const {
            if (auto* d = std::get_if<Divider>(&value_)) return d->house;
            return std::nullopt;
        }
        const std::string* autosaveName() const {
            if (auto* o = std::get_if<Other>(&value_)) return &o->name;
            return nullptr;
        }

        bool operator==(const Role&) const = default;

        // The case's position, then the payload.
        std::size_t hash() const {
            std::size_t seed = value_.index();
            std::size_t payload = 0;
            if (auto* d = std::get_if<Divider>(&value_)) payload = std::hash<int>{}(d->house);
            if (auto* o = std::get_if<Other>(&value_)) payload = std::hash<std::string>{}(o->name);
            return seed ^ (payload + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
        }

    private:
        struct Buttons {
            bool operator==(const Buttons&) const = default;
        };
        struct Divider {
            int house = 0;
            bool operator==(const Divider&) const = default;
        };
        struct Other {
            std::string name;
            bool operator==(const Other&) const = default;
        };
        template <class Case>
        explicit Role(Case value) : value_(std::move(value)) {}

        std::variant<Buttons, Divider, Other> value_;
    };

    Role role = Role::buttons();
    ItemSpan span;
    std::optional<double> savedPosition;  // its preferred-position value, when macOS has one

    double midX() const { return span.midX(); }
    bool operator==(const MenuBarOwnItem&) const = default;

    // One the shell reports: any other own icon, by its autosave name.
    static MenuBarOwnItem of(const StatusItemFrame& frame) {
        return {Role::other(frame.autosaveName), {frame.minX, frame.maxX}, frame.savedPosition};
    }
};

}  // namespace kelvory

template <>
struct std::hash<kelvory::MenuBarOwnItem::Role> {
    std::size_t operator()(const kelvory::MenuBarOwnItem::Role& role) const noexcept { return role.hash(); }
};
