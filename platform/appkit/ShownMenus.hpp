#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kelvory {

// The menus a status item gave the window server lately, each under the number the window
// server gave it. A choice names the menu it was made in, so it runs that menu's item even when
// a newer menu (a list kept current while open) has replaced it since; AppKit hands the chosen
// item itself to its action in the same way.
template <class Item>
class ShownMenus {
public:
    void remember(int number, std::vector<Item> items) {
        if (!menus_.empty() && menus_.back().first == number) menus_.pop_back();
        menus_.emplace_back(number, std::move(items));
        if (menus_.size() > kept) menus_.pop_front();
    }
    // None when the menu is older than the ones kept (or was never shown).
    const std::vector<Item>* find(int number) const {
        for (const auto& [shown, items] : menus_)
            if (shown == number) return &items;
        return nullptr;
    }
    void clear() { menus_.clear(); }

private:
    // A choice reaches the application within moments of the menu it was made in, while a
    // kept-current menu changes every few seconds at the most.
    static constexpr std::size_t kept = 4;
    std::deque<std::pair<int, std::vector<Item>>> menus_;
};

}  // namespace kelvory
