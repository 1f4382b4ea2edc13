/*
 * Lists other applications' menu-bar items through Accessibility and, when given a name, presses
 * one and reports what changed. run() leads: it reads and logs the items, resolves the name
 * against that same list, then awaits press(), which compares the application's on-screen windows
 * before and after. Refusals travel back as PressError values and end up as log lines. The reading
 * needs the system's machine and accessibility, and pressing needs its clock too, so these must be
 * set beforehand.
 */
#include "menubar-model/live/MenuItemsProbe.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/lifecycle/AppDelegate.hpp"
#include "autoraise/readers/AccessibilityReaders.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/cg/WindowList.hpp"
#include "platform/foundation/NumberText.hpp"
#include "platform/foundation/WholeNumber.hpp"

namespace kelvory {

using nlohmann::json;

namespace {

// Seconds allowed per application while listing. Applications are asked one after another, so a
// hung one holds up the whole list.
constexpr float applicationTimeout = 0.3f;
constexpr float pressTimeout = 2.0f;
// Seconds between the press and the second look; a window that opens later than this is not
// reported.
constexpr TimeInterval settleAfterPress = 1.5;

// The separator goes before each part but the first: "AXPress" and "AXCancel" with ", " give
// "AXPress, AXCancel", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}

// An integer toward zero; "?" for what is not a finite number.
std::string whole(double value) { return WholeNumber::truncatedText(value, "?"); }

// A number stored as floating point, such as 3.0, counts as missing here.
std::optional<long long> integerIn(const json& dictionary, const char* key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<long long>();
}

}  // namespace

MenuItemsProbe::MenuItemsProbe(MenuBarSystem system, std::function<void(const std::string&)> log)
    : system_(std::move(system)), log_(std::move(log)) {}

std::string MenuItemsProbe::PressError::errorDescription() const {
    if (kind == Kind::noPress) return "This item offers no AXPress (actions: " + actions + ").";
    return "\"" + name + "\" matches " + std::to_string(matches) +
           " items. Use one of the names exactly as listed (copy it: Apple's \"Wi\u2011Fi\" has a non-breaking hyphen).";
}

std::optional<std::optional<std::string>> MenuItemsProbe::pressArgument(const std::vector<std::string>& arguments) {
    return DiagnosticsRequest::menuItemsArgument(arguments);
}

// Applications are visited one by one and their items gathered, then sorted by left edge. An
// unreadable application list gives an empty result, and an application without an extras menu bar
// is passed over.
std::vector<MenuItemsProbe::Item> MenuItemsProbe::readItems() const {
    std::vector<Item> items;
    std::vector<RunningApplicationInfo> applications;
    if (auto running = Workspace::runningApplications(*system_.machine)) applications = std::move(*running);
    for (const auto& app : applications) {
        if (app.pid == system_.ownPID) continue;
        const auto element = system_.accessibility->createApplication(app.pid);
        element.setMessagingTimeout(applicationTimeout);
        const auto extras = AccessibilityReaders::elementAttribute(element, "AXExtrasMenuBar");
        if (!extras) continue;
        for (const auto& child : elements(*extras, "AXChildren")) {
            Item item{child, {}, {}};
            item.icon.pid = app.pid;
            item.icon.frame = AccessibilityReaders::axFrame(child);
            // The title is asked for only when no description comes back; with neither, the label
            // is empty.
            if (auto description = AccessibilityReaders::stringAttribute(child, "AXDescription")) item.icon.label = *description;
            else item.icon.label = AccessibilityReaders::stringAttribute(child, "AXTitle").value_or("");
            // Without a bundle identifier the pid stands in, so process 412 becomes "pid.412".
            item.icon.bundleID = app.bundleIdentifier.empty() ? "pid." + std::to_string(app.pid) : app.bundleIdentifier;
            item.icon.appName = app.localizedName.empty() ? "Unknown" : app.localizedName;
            item.icon.identifier = AccessibilityReaders::stringAttribute(child, "AXIdentifier").value_or("");
            // Unreadable actions become an empty list, which press() later refuses.
            item.actions = child.copyActionNames().value_or(std::vector<std::string>{});
            items.push_back(std::move(item));
        }
    }
    // The stable sort keeps items with the same left edge in the order they were read.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.icon.frame.origin.x < b.icon.frame.origin.x; });
    return items;
}

// The order of the tests matters, as each assumes the earlier ones failed. An item 20 wide at x
// -500 has its middle at -490 and counts as hidden by a house; at x 30 the middle is 40, so it
// counts as parked. Zero width is tested first because such an item's position says nothing about
// visibility.
std::string MenuItemsProbe::spot(const MenuBarIcon& icon, double visibleMinX) {
    const double width = icon.frame.size.width;
    const double minX = icon.frame.origin.x;
    const double midX = minX + width / 2;
    if (width <= 1) return "not shown (zero width)";
    if (midX < -100) return "hidden by a house (off screen)";
    if (midX < 50) return "parked (switched off by macOS)";
    // Two points of slack: with the visible part starting at 850, an item at 849 is still visible
    // and one at 847 is behind the notch.
    if (minX < visibleMinX - 2) return "behind notch";
    return "visible";
}

// Both spellings shown here are accepted by ordered(), so either can be copied from the log.
std::string MenuItemsProbe::listName(const MenuBarIcon& icon) {
    const auto name = icon.name();
    const auto full = icon.appAndLabel();
    if (name == full) return "\"" + name + "\"";
    return "\"" + name + "\" (also \"" + full + "\")";
}

// Exactly one item must match, by short or full name; an item matching both ways counts once. No
// match and several matches give the same error kind, told apart by the count.
std::expected<MenuItemsProbe::Item, MenuItemsProbe::PressError> MenuItemsProbe::ordered(const std::string& name,
                                                                                        const std::vector<Item>& items) {
    std::vector<const Item*> matches;
    for (const auto& item : items)
        if (item.icon.name() == name || item.icon.appAndLabel() == name) matches.push_back(&item);
    if (matches.size() != 1)
        return std::unexpected(PressError{PressError::Kind::noMatch, name, static_cast<int>(matches.size()), {}});
    return *matches.front();
}

// The item is taken by value because the task suspends and must not depend on the caller's copy.
// The probe itself is used after the wait, so it has to outlive the task.
Task<std::expected<MenuItemsProbe::PressReport, MenuItemsProbe::PressError>> MenuItemsProbe::press(Item item) const {
    if (std::find(item.actions.begin(), item.actions.end(), "AXPress") == item.actions.end())
        co_return std::unexpected(PressError{PressError::Kind::noPress, {}, 0, joined(item.actions, ", ")});
    // Taken before the press, since new windows are found only by comparing the two lists.
    const auto before = onScreenWindows(item.icon.pid);
    item.element.setMessagingTimeout(pressTimeout);
    PressReport report;
    const auto start = system_.clock->now();
    const AXError result = item.element.performAction("AXPress");
    // Measured before the settling wait, so the time covers the action call alone.
    report.seconds = toSeconds(system_.clock->now() - start);
    report.result = resultText(result);
    // A sleep cut short by cancellation goes on as if it had finished.
    co_await sleep(settleAfterPress, TimeBase::continuous);
    for (const auto& window : onScreenWindows(item.icon.pid)) {
        // Windows are matched by number, so one that merely moved or changed size is not reported
        // as new.
        const bool old = std::any_of(before.begin(), before.end(), [&](const Window& w) { return w.number == window.number; });
        if (!old) report.newWindows.push_back(window);
    }
    // Read after the wait, so that a menu opened by the press can appear among the children; run()
    // looks for the AXMenu role.
    for (const auto& child : elements(item.element, "AXChildren"))
        report.childRoles.push_back(AccessibilityReaders::stringAttribute(child, "AXRole").value_or("?"));
    co_return report;
}

std::vector<MenuItemsProbe::Window> MenuItemsProbe::onScreenWindows(std::int32_t pid) const {
    std::vector<Window> windows;
    const auto list = CGWindowListCopyWindowInfo(*system_.machine, kCGWindowListOptionOnScreenOnly, kCGNullWindowID);
    // A failed listing looks the same to callers as a process without windows.
    if (!list || !list->is_array()) return windows;
    for (const auto& information : *list)
        if (auto found = window(information, pid)) windows.push_back(*found);
    return windows;
}

// Rejects an entry unless it belongs to the process and has whole numbers for window number and
// layer, plus a bounds dictionary.
std::optional<MenuItemsProbe::Window> MenuItemsProbe::window(const json& information, std::int32_t pid) {
    if (!information.is_object()) return std::nullopt;
    const auto owner = integerIn(information, "kCGWindowOwnerPID");
    const auto number = integerIn(information, "kCGWindowNumber");
    const auto layer = integerIn(information, "kCGWindowLayer");
    if (!owner || *owner != pid || !number || !layer) return std::nullopt;
    auto bounds = information.find("kCGWindowBounds");
    if (bounds == information.end() || !bounds->is_object()) return std::nullopt;
    double parts[4] = {0, 0, 0, 0};
    const char* keys[4] = {"X", "Y", "Width", "Height"};
    for (int i = 0; i < 4; ++i) {
        auto entry = bounds->find(keys[i]);
        // A missing key leaves 0, so bounds without "Y" put the window at y 0, while a value that
        // is not a number rejects the whole window.
        if (entry == bounds->end()) continue;
        if (!entry->is_number()) return std::nullopt;  // a dictionary of Doubles only
        parts[i] = entry->get<double>();
    }
    return Window{*number, *layer, {{parts[0], parts[1]}, {parts[2], parts[3]}}};
}

// A missing attribute or one that is not an array gives an empty list, and entries that are not
// elements are left out.
std::vector<AXUIElement> MenuItemsProbe::elements(const AXUIElement& element, const std::string& attribute) {
    std::vector<AXUIElement> list;
    auto value = element.copyAttributeValue(attribute);
    if (!value || !value->array()) return list;
    for (const auto& entry : *value->array())
        if (entry.element()) list.push_back(*entry.element());
    return list;
}

std::string MenuItemsProbe::resultText(AXError result) {
    switch (result) {
    case kAXErrorSuccess: return "success";
    case kAXErrorInvalidUIElement: return "invalid element";
    case kAXErrorCannotComplete: return "cannot complete (timed out or busy)";
    case kAXErrorActionUnsupported: return "action unsupported";
    case kAXErrorNotImplemented: return "not implemented";
    case kAXErrorAPIDisabled: return "Accessibility disabled";
    default: return "error " + std::to_string(result);
    }
}

// True when the window shares some area with at least one screen. On a screen spanning x 0 to
// 1512, a window starting at 1500 overlaps by 12 and counts if it overlaps vertically too; one
// starting at 1512 only touches the edge and does not.
bool MenuItemsProbe::screensContain(const Window& window) const {
    const auto& b = window.bounds;
    for (const auto& screen : MenuBarScreen::frames(system_)) {
        const double overlapX = std::min(b.origin.x + b.size.width, screen.origin.x + screen.size.width) - std::max(b.origin.x, screen.origin.x);
        const double overlapY = std::min(b.origin.y + b.size.height, screen.origin.y + screen.size.height) - std::max(b.origin.y, screen.origin.y);
        if (overlapX > 0 && overlapY > 0) return true;
    }
    return false;
}

Task<void> MenuItemsProbe::report(MenuBarSystem system, std::optional<std::string> pressName,
                                  std::function<void(const std::string&)> log) {
    // The probe lives in this task's frame, which keeps it valid for run() across its suspensions.
    const MenuItemsProbe probe(std::move(system), std::move(log));
    co_await probe.run(std::move(pressName));
}

// The list is logged before a press is considered, so a refused name still leaves the valid names
// in the log.
Task<void> MenuItemsProbe::run(std::optional<std::string> pressName) const {
    const double visibleMinX = MenuBarScreen::current(system_).visibleMinX;
    const auto items = readItems();
    log_("\n=== Menu bar items through Accessibility (" + std::to_string(items.size()) + "), left to right");
    log_("    spot: visible / behind notch / hidden by a house (off screen) / parked (switched off by macOS)");
    for (const auto& item : items) {
        log_("    " + listName(item.icon) + " \u2014 " + spot(item.icon, visibleMinX) + ", x " + whole(item.icon.frame.origin.x) +
             ", w " + whole(item.icon.frame.size.width) + "; id " +
             (item.icon.identifier.empty() ? std::string("\u2013") : item.icon.identifier) + "; actions: " +
             joined(item.actions, ", "));
    }
    if (!pressName) {
        log_("\nNo --press given: nothing was pressed.");
        co_return;
    }
    auto item = ordered(*pressName, items);
    if (!item) {
        log_("\nREFUSED: " + item.error().errorDescription());
        co_return;
    }
    log_("\n=== Pressing \"" + *pressName + "\" (" + item->icon.appName + ", " + spot(item->icon, visibleMinX) + ")");
    const auto report = co_await press(*item);
    if (!report) {
        log_("\nREFUSED: " + report.error().errorDescription());
        co_return;
    }
    log_("AXPress returned " + report->result + " after " + formatted("%.2f", report->seconds) + " s");
    if (report->newWindows.empty()) {
        log_("New on-screen windows of " + item->icon.appName + ": none");
    } else {
        for (const auto& window : report->newWindows) {
            const auto& b = window.bounds;
            log_("New window: layer " + std::to_string(window.layer) + ", x " + whole(b.origin.x) + " y " + whole(b.origin.y) +
                 " w " + whole(b.size.width) + " h " + whole(b.size.height) + (screensContain(window) ? "" : " (OFF SCREEN)"));
        }
    }
    const bool menuOpen = std::find(report->childRoles.begin(), report->childRoles.end(), "AXMenu") != report->childRoles.end();
    log_("The item's Accessibility children now: " +
         (report->childRoles.empty() ? std::string("none") : joined(report->childRoles, ", ")) +
         (menuOpen ? " (a menu is open)" : ""));
    log_("The probe leaves the menu open: press Esc to close it.");
}

}  // namespace kelvory
