#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/StatusItems.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory::testing {

// A status bar that packs its visible items from the screen's right end by their saved values
// (a greater value stands further left), as the system does: a stretched divider pushes what
// lies left of it off the screen, a length of 0 takes no room, and removing an item drops the
// system's key, so only what writes it back keeps the place.
class PackingBar : public StatusBarPort {
public:
    struct Item : StatusItemHandle {
        PackingBar* bar = nullptr;
        std::optional<std::string> name;
        bool visible = true;
        bool inBar = true;
        double itemLength = -1;
        double value = 0;
        int window = 0;

        std::optional<std::string> autosaveName() const override { return name; }
        void setAutosaveName(const std::string& n) override {
            name = n;
            if (bar->hiddenOnCreation.contains(n)) visible = false;
            takeValue();
        }
        void clearBehavior() override {}
        bool isVisible() const override { return visible; }
        void setVisible(bool v) override {
            visible = v;
            if (v) takeValue();
        }
        std::string accessibilityLabel() const override { return {}; }
        double length() const override { return itemLength; }
        void setLength(double l) override { itemLength = l; }
        std::optional<OwnWindow> buttonWindow() const override {
            if (!inBar) return std::nullopt;
            auto frame = bar->frameOf(this);
            return OwnWindow{.number = window, .className = "NSStatusBarWindow", .isVisible = visible, .x = frame.minX,
                             .width = frame.maxX - frame.minX};
        }
        double width() const { return itemLength < 0 ? 22 : itemLength; }
        void takeValue() {
            auto stored = bar->defaults.objectForKey(StatusItems::preferredKey(*name));
            if (stored && stored->doubleValue()) {
                value = *stored->doubleValue();
            } else {
                value = bar->nextValue;
                bar->nextValue += 30;
                bar->defaults.set(value, StatusItems::preferredKey(*name));
            }
        }
    };

    explicit PackingBar(UserDefaults& d) : defaults(d) {}
    std::shared_ptr<StatusItemHandle> newItem(double length) override {
        auto item = std::make_shared<Item>();
        item->bar = this;
        item->itemLength = length;
        item->window = nextWindow++;
        items.push_back(item);
        return item;
    }
    void removeItem(StatusItemHandle& handle) override {
        auto& item = static_cast<Item&>(handle);
        item.inBar = false;
        if (item.name) defaults.removeObject(StatusItems::preferredKey(*item.name));
        std::erase_if(items, [&](const auto& weak) { return weak.lock().get() == &item; });
    }
    std::vector<OwnWindow> applicationWindows() const override {
        std::vector<OwnWindow> windows;
        for (const auto& weak : items)
            if (auto item = weak.lock(); item && item->visible) windows.push_back(*item->buttonWindow());
        return windows;
    }

    ItemSpan frameOf(const Item* wanted) const {
        std::vector<std::shared_ptr<Item>> live;
        for (const auto& weak : items)
            if (auto item = weak.lock(); item && item->visible) live.push_back(item);
        std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a->value < b->value; });
        double right = screenMaxX - 200;  // the system's own items take the right end
        for (const auto& item : live) {
            const double width = stuck.count(*item->name) ? std::min(item->width(), 22.0) : item->width();
            ItemSpan span{right - width, right};
            right -= width;
            if (item.get() == wanted) return shifted.count(*item->name) ? ItemSpan{span.minX + shifted.at(*item->name), span.maxX + shifted.at(*item->name)} : span;
        }
        return {0, 0};
    }

    UserDefaults& defaults;
    double screenMaxX = 1512;
    std::set<std::string> hiddenOnCreation;  // names macOS brings back hidden
    double nextValue = 300;
    int nextWindow = 100;
    std::vector<std::weak_ptr<Item>> items;
    std::set<std::string> stuck;            // names whose stretching never shows on screen
    std::map<std::string, double> shifted;  // names drawn further along than packed
};

}  // namespace kelvory::testing
