/*
 * Keeps temporary status items in the menu bar: a buttons item, a row of numbered dividers and a
 * test icon. Handles are built at given positions, shown, stretched or hidden as the level
 * changes, read back as spans, and finally removed together with their saved keys. A divider's
 * name and handle share one index, counted from 0, while house numbers in reports and value maps
 * count from 1. The position last asked for is remembered by name, so it can be written again
 * before a hidden divider returns.
 */
#include "menubar-page/diagnostics/ArrangeHost.hpp"

#include <cmath>
#include <cstdio>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

// A count of 1, 0 or less gives one name ending in d1; a count of 3 gives d1, d2 and d3. The names
// don't change afterwards, and the house count is taken from them.
ArrangeHost::ArrangeHost(int dividers, std::shared_ptr<StatusItems> statusItems, UserDefaults& defaults, ShowButtons showButtons)
    : statusItems_(std::move(statusItems)), defaults_(defaults), showButtons_(std::move(showButtons)) {
    const int count = dividers < 2 ? 1 : dividers;
    for (int k = 1; k <= count; ++k) names_.push_back("kelvory.diag.arrange.d" + std::to_string(k));
}

void ArrangeHost::writePreferred(const std::string& name, double value) {
    defaults_.set(value, StatusItems::preferredKey(name));
}

// The shorter list decides how many dividers are made: three names with two values give two
// dividers, while the buttons are still drawn for three houses. A null handle keeps its slot, so
// indexes stay in step with the names.
void ArrangeHost::createItems(const std::vector<double>& dividerValues, double buttonsValue) {
    const int houses = static_cast<int>(names_.size());
    buttons_ = statusItems_->make(buttonsName, buttonsValue, StatusItems::variableLength);
    if (buttons_ && buttons_->button() && showButtons_) showButtons_(*buttons_, houses, houses);
    std::vector<std::shared_ptr<StatusItemHandle>> made;
    for (std::size_t k = 0; k < names_.size() && k < dividerValues.size(); ++k) made.push_back(makeDivider(names_[k], dividerValues[k]));
    dividers_ = std::move(made);
}

std::shared_ptr<StatusItemHandle> ArrangeHost::makeDivider(const std::string& name, double value) {
    remembered_[name] = value;
    const auto keys = StatusItems::visibilityKeys(name);
    std::string before;
    // The visibility keys are read before forgetVisibility clears them, or the note below would
    // have nothing to show.
    for (const auto& entry : describeSavedPositions(defaults_, {"Visible", "VisibleCC"}, keys))
        before += (before.empty() ? "" : ", ") + entry;
    statusItems_->forgetVisibility(name);
    auto item = statusItems_->make(name, value, markerLength);
    if (item && !item->isVisible()) {
        if (note) note("    note: " + name + " was created hidden (keys before: " + before + "); shown again");
        // The position is written again before the item is shown, so the key already holds the
        // wanted value when it reappears.
        writePreferred(name, value);
        item->setVisible(true);
    }
    return item;
}

std::shared_ptr<StatusItemHandle> ArrangeHost::makeTestIcon(double value) {
    icon_ = statusItems_->make(iconName, value, StatusItems::squareLength);
    if (icon_ && icon_->button()) {
        // The cup stands for one of the application's own icons.
        icon_->button()->setTitle("\u2615");
        icon_->button()->setAccessibilityLabel("Kelvory test icon");
    }
    return icon_;
}

void ArrangeHost::setLevel(int level, bool showAll) {
    const int n = static_cast<int>(dividers_.size());
    // With three dividers, level 0 or lower stretches index 0, level 2 stretches index 2, and
    // level 3 stretches none, so all of them are hidden. With showAll this stays empty and each
    // divider gets the marker length.
    std::optional<int> stretched;
    if (!showAll && n >= 1) {
        if (level <= 0) stretched = 0;
        else if (level < n) stretched = level;
    }
    for (int k = 0; k < n; ++k) {
        auto& divider = dividers_[static_cast<std::size_t>(k)];
        if (!divider) continue;
        const auto& name = names_[static_cast<std::size_t>(k)];
        if (showAll || stretched == k) {
            // A divider that is already visible keeps its key untouched; one coming back from
            // hidden first gets its remembered position.
            if (!divider->isVisible())
                if (auto at = remembered_.find(name); at != remembered_.end()) writePreferred(name, at->second);
            divider->setLength(stretched == k ? stretchedLength : markerLength);
            divider->setVisible(true);
            continue;
        }
        if (divider->isVisible()) {
            if (auto macOS = statusItems_->preferredPosition(name)) {
                if (auto at = remembered_.find(name); at != remembered_.end()) {
                    // The remembered value wins over what is stored now: a difference above 0.01
                    // is reported but not adopted. The stored value is taken over just when
                    // nothing was remembered for this name.
                    if (std::abs(*macOS - at->second) > 0.01 && note) {
                        char text[160];
                        std::snprintf(text, sizeof text, "    note: macOS rewrote |%d's key to %.1f; Kelvory keeps %.1f", k + 1,
                                      *macOS, at->second);
                        note(text);
                    }
                } else {
                    remembered_[name] = *macOS;
                }
            }
        }
        divider->setVisible(false);
        divider->setLength(0);
    }
    const int houses = static_cast<int>(names_.size());
    if (buttons_ && buttons_->button() && showButtons_) showButtons_(*buttons_, showAll ? houses : level, houses);
}

void ArrangeHost::removeAll() {
    auto& bar = statusItems_->bar();
    if (buttons_) bar.removeItem(*buttons_);
    if (icon_) bar.removeItem(*icon_);
    for (auto& divider : dividers_)
        if (divider) bar.removeItem(*divider);
    buttons_.reset();
    icon_.reset();
    dividers_.clear();
    // This goes over the names, not the handles, so a name that never got an item is cleared too.
    for (const auto& name : names_) statusItems_->forget(name);
    statusItems_->forget(buttonsName);
    statusItems_->forget(iconName);
}

// The saved position comes first and the preferred one is the fallback; the result is empty when
// neither exists.
std::optional<double> ArrangeHost::savedValue(const std::string& name) const {
    if (auto saved = statusItems_->savedPosition(name)) return saved;
    return statusItems_->preferredPosition(name);
}

std::vector<MenuBarOwnItem> ArrangeHost::readOwnItems() {
    std::vector<MenuBarOwnItem> own;
    // Hidden dividers and items without a window go in here too, so ownItemFrames is told to skip
    // them even though they add no span. The test icon isn't added, so it isn't excluded from that
    // call.
    std::vector<std::shared_ptr<StatusItemHandle>> leftOut;
    if (buttons_) {
        leftOut.push_back(buttons_);
        if (auto window = buttons_->buttonWindow())
            own.push_back({MenuBarOwnItem::Role::buttons(), {window->minX(), window->maxX()}, savedValue(buttonsName)});
    }
    for (std::size_t i = 0; i < dividers_.size(); ++i) {
        const auto& divider = dividers_[i];
        if (!divider) continue;
        leftOut.push_back(divider);
        if (!divider->isVisible()) continue;
        if (auto window = divider->buttonWindow())
            own.push_back({MenuBarOwnItem::Role::divider(static_cast<int>(i) + 1), {window->minX(), window->maxX()},
                           savedValue(names_[i])});
    }
    for (const auto& item : statusItems_->ownItemFrames(leftOut)) own.push_back(MenuBarOwnItem::of(item));
    return own;
}

void ArrangeHost::applyDividerValues(const std::map<int, double>& values) {
    for (const auto& [house, value] : values) {  // a map: ascending house numbers
        if (house < 1 || house > static_cast<int>(dividers_.size())) continue;
        auto& slot = dividers_[static_cast<std::size_t>(house - 1)];
        // The old item leaves the bar before its successor is made, because both use the same
        // name. House 2 maps to index 1 and the name ending in d2.
        if (slot) statusItems_->bar().removeItem(*slot);
        slot = makeDivider(names_[static_cast<std::size_t>(house - 1)], value);
    }
}

}  // namespace kelvory
