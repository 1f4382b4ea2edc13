/*
 * Turns a page id into what the window shows for it, reading the registry afresh on each call, so
 * a result is a snapshot that doesn't follow later changes.
 */
#include "app/settings/SettingsPage.hpp"

#include "app/UtilityRegistry.hpp"
#include "app/settings/StylePalette.hpp"

namespace kelvory {

const SettingsPage& SettingsPage::general() {
    static const SettingsPage page{"general", "General", "gearshape", "Settings that apply to all of Kelvory.",
                                   StylePalette::generalTint(), nullptr};
    return page;
}

SettingsPage resolvedPage(std::string_view id, const UtilityRegistry& registry) {
    auto utility = registry.utility(id);
    // Ids the registry doesn't know end here; the page's null utility is how callers recognise
    // General.
    if (!utility) return SettingsPage::general();
    std::string summary;
    if (auto* described = dynamic_cast<const DescribedUtility*>(utility.get())) summary = described->summary();
    return {utility->id(), utility->title(), utility->symbol(), std::move(summary), settingsTint(*utility), utility};
}

bool isSwitchedOn(std::string_view id, const UtilityRegistry& registry) {
    auto it = registry.enabled().find(id);
    return it != registry.enabled().end() && it->second;
}

SettingsUtilityState utilityState(std::string_view id, const UtilityRegistry& registry) {
    bool on = isSwitchedOn(id, registry);
    // A recorded problem outranks the switch, which then only picks the kind: on gives
    // failedToStart, off gives failedToStop.
    if (auto it = registry.problems().find(id); it != registry.problems().end()) {
        return on ? SettingsUtilityState::failedToStart(it->second) : SettingsUtilityState::failedToStop(it->second);
    }
    return on ? SettingsUtilityState::on() : SettingsUtilityState::off();
}

}  // namespace kelvory
