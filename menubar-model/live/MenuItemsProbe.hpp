#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "menubar-model/live/MenuBarIcon.hpp"
#include "platform/ax/AXUIElement.hpp"
#include "platform/dispatch/Task.hpp"

namespace kelvory {

class DiagnosticsRun;
struct DiagnosticsRequest;
struct UtilityEnvironment;

// A read-only look at every other application's menu-bar items, left to right, with where each
// stands and what it offers; on request it presses one with AXPress and reports what happened.
// It never moves anything. Main thread.
class MenuItemsProbe {
public:
    struct Item {
        AXUIElement element;
        MenuBarIcon icon;
        std::vector<std::string> actions;
    };
    struct Window {
        long long number = 0;
        long long layer = 0;
        CGRect bounds;
        bool operator==(const Window&) const = default;
    };
    struct PressError {
        enum class Kind { noMatch, noPress };
        Kind kind = Kind::noMatch;
        std::string name;  // noMatch: the name asked for
        int matches = 0;   // noMatch: how many items it matched
        std::string actions;  // noPress: the item's actions joined with ", "
        std::string errorDescription() const;
    };
    struct PressReport {
        std::string result;
        double seconds = 0;
        std::vector<Window> newWindows;
        std::vector<std::string> childRoles;
    };

    MenuItemsProbe(MenuBarSystem system, std::function<void(const std::string&)> log);

    // None unless an argument is exactly "--menu-items"; then the name after the first
    // "--press", or no name.
    static std::optional<std::optional<std::string>> pressArgument(const std::vector<std::string>& arguments);

    std::vector<Item> readItems() const;
    static std::string spot(const MenuBarIcon& icon, double visibleMinX);
    static std::string listName(const MenuBarIcon& icon);
    static std::expected<Item, PressError> ordered(const std::string& name, const std::vector<Item>& items);
    Task<std::expected<PressReport, PressError>> press(Item item) const;
    std::vector<Window> onScreenWindows(std::int32_t pid) const;
    // One window-information dictionary of the window server, when it is one of that process.
    static std::optional<Window> window(const nlohmann::json& information, std::int32_t pid);
    static std::vector<AXUIElement> elements(const AXUIElement& element, const std::string& attribute);
    static std::string resultText(AXError result);
    bool screensContain(const Window& window) const;

    // Writes the whole report through the log, one line per call.
    Task<void> run(std::optional<std::string> pressName) const;
    // The report of a probe that lives as long as the task.
    static Task<void> report(MenuBarSystem system, std::optional<std::string> pressName,
                             std::function<void(const std::string&)> log);

    // The diagnostics run of `--diagnose PATH --menu-items [--press NAME]`: the probe's report in
    // place of the self-tests, only with Accessibility trusted; none otherwise.
    static std::unique_ptr<DiagnosticsRun> diagnosticsRun(const DiagnosticsRequest& request,
                                                          const UtilityEnvironment& environment);

private:
    MenuBarSystem system_;
    std::function<void(const std::string&)> log_;
};

}  // namespace kelvory
