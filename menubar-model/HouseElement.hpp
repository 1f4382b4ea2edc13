#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kelvory {

// Something a placement moves: the divider of a house (by number) or an own icon (by
// autosave name).
class HouseElement {
public:
    static HouseElement divider(int house) { return HouseElement(Divider{house}); }
    static HouseElement item(std::string name) { return HouseElement(Item{std::move(name)}); }

    std::optional<int> house() const {
        if (auto* d = std::get_if<Divider>(&value_)) return d->house;
        return std::nullopt;
    }
    const std::string* itemName() const {
        if (auto* i = std::get_if<Item>(&value_)) return &i->name;
        return nullptr;
    }

    bool operator==(const HouseElement&) const = default;
    // Dividers first by house number, then items by name: an order for maps and sorted output.
    bool operator<(const HouseElement& other) const { return value_ < other.value_; }

    // The case's position, then the payload.
    std::size_t hash() const {
        std::size_t seed = value_.index();
        std::size_t payload = house() ? std::hash<int>{}(*house()) : std::hash<std::string>{}(*itemName());
        return seed ^ (payload + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }

private:
    struct Divider {
        int house = 0;
        auto operator<=>(const Divider&) const = default;
    };
    struct Item {
        std::string name;
        auto operator<=>(const Item&) const = default;
    };
    template <class Case>
    explicit HouseElement(Case value) : value_(std::move(value)) {}

    std::variant<Divider, Item> value_;
};

// Where one own icon should stand: its gap, its section (which matters where walls stand at
// that gap) and its order among the elements of that gap and section, left to right.
struct HouseItemSpot {
    int cut = 0;
    int section = 0;
    double rank = 0;
    bool operator==(const HouseItemSpot&) const = default;
};

}  // namespace kelvory

template <>
struct std::hash<kelvory::HouseElement> {
    std::size_t operator()(const kelvory::HouseElement& element) const noexcept { return element.hash(); }
};
