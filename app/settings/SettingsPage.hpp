#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/KelvoryUtility.hpp"
#include "platform/ui/Color.hpp"

namespace kelvory {

class UtilityRegistry;

// One page of the Settings window: General, or one utility's.
struct SettingsPage {
    std::string id;
    std::string title;
    std::string symbol;
    std::string summary;
    ui::Color tint;
    std::shared_ptr<KelvoryUtility> utility;  // none for General

    static const SettingsPage& general();
};

// What the sidebar and the header show of a utility.
struct SettingsUtilityState {
    enum class Kind { failedToStart, failedToStop, on, off };
    Kind kind = Kind::on;
    std::string problem;  // the failed kinds only

    static SettingsUtilityState failedToStart(std::string p) { return {Kind::failedToStart, std::move(p)}; }
    static SettingsUtilityState failedToStop(std::string p) { return {Kind::failedToStop, std::move(p)}; }
    static SettingsUtilityState on() { return {Kind::on, {}}; }
    static SettingsUtilityState off() { return {Kind::off, {}}; }
    bool isFailure() const { return kind == Kind::failedToStart || kind == Kind::failedToStop; }
    bool operator==(const SettingsUtilityState&) const = default;
};

// The page shown for an id: the registered utility's, else General.
SettingsPage resolvedPage(std::string_view id, const UtilityRegistry& registry);
// A utility's state from its switch and recorded problem (the running set plays no part).
SettingsUtilityState utilityState(std::string_view id, const UtilityRegistry& registry);
// The switch of an id as the registry holds it; a missing entry is off.
bool isSwitchedOn(std::string_view id, const UtilityRegistry& registry);

}  // namespace kelvory
