#include "menubar-page/control/MenuBarControl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStore.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {

using Spec = ControlCommandSpec;
using Result = std::expected<ControlValue, ControlError>;

std::optional<std::int64_t> integer(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Read with the sign, so the most negative value still fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

std::optional<std::string> argument(const ControlArguments& values, const std::string& name) {
    if (auto at = values.arguments.find(name); at != values.arguments.end()) return at->second;
    if (auto at = values.options.find(name); at != values.options.end()) return at->second;
    return std::nullopt;
}

ControlValue whole(double value) { return ControlValue::number(std::isfinite(value) ? std::trunc(value) : 0); }

ControlValue optionalNumber(std::optional<double> value) {
    return value ? ControlValue::number(*value) : ControlValue::null();
}

std::string placementText(MenuBarIconPlacement placement) {
    switch (placement) {
        case MenuBarIconPlacement::houseArea: return "left of the buttons";
        case MenuBarIconPlacement::keptVisibleByMacOS: return "always shown by macOS";
        case MenuBarIconPlacement::hiddenByMacOS: return "switched off in System Settings";
        case MenuBarIconPlacement::hiddenByKelvory: return "hidden by a closed house";
        case MenuBarIconPlacement::rightOfButtons: return "right of the buttons";
    }
    return "left of the buttons";
}

}  // namespace

MenuBarControl::MenuBarControl(Environment environment) : environment_(std::move(environment)) {}

std::vector<ControlCommandSpec> MenuBarControl::specs() const { return commandSpecs(); }

std::vector<ControlCommandSpec> MenuBarControl::commandSpecs() {
    const Spec::Argument house{"house", "the house's number, 1 = next to the buttons"};
    const Spec::Argument houseOrVisible{"house", "a house number (1 = next to the buttons) or 'visible'"};
    return {
        Spec{"state",
             "Houses, walls and their saved positions, every icon in order with its house and notch status, Kelvory's "
             "icons, the last safety check and move",
             {}, {}, false},
        Spec{"click", "Click house N's button, as the menu bar does (opens or closes it and the houses before it)", {house}, {}, true},
        Spec{"open", "Open houses 1\u2026level (default: every house)", {{"level", "how many houses to open", true}}, {}, true},
        Spec{"close", "Close every house (runs the safety check first)", {}, {}, true},
        Spec{"wall",
             "Move house N's wall so <gap> icons are left of it, as dragging it does (needs Settings \u203a Menu Bar open)",
             {{"house", "the wall's house number"}, {"gap", "icons left of the wall, as 'state' counts them"}},
             {},
             true},
        Spec{"icon",
             "Put another app's icon in a house, moving walls to it, as dragging it does (needs Settings \u203a Menu Bar open)",
             {{"name", "the icon's name as 'state' lists it"}, houseOrVisible},
             {},
             true},
        Spec{"own",
             "Move one of Kelvory's own icons into a house, alone, as dragging it does (needs Settings \u203a Menu Bar open)",
             {{"name", "its autosave name, e.g. kelvory.keepawake"}, houseOrVisible},
             {{"gap", "icons left of it (default: the house's right end)", true}},
             true},
        Spec{"houses",
             "Add, remove, rename a house or change its symbol, as the Houses list does",
             {{"action", "what to do", false, {"add", "remove", "rename", "symbol"}},
              {"house", "the house's number (not for add)", true},
              {"value", "the new name or SF Symbol", true}},
             {},
             true},
        Spec{"menu-items", "Every app's menu bar item through Accessibility: where it is and its actions (read-only)", {}, {}, false},
        Spec{"press",
             "Research: AXPress ONE menu bar item, as VoiceOver does, to open its menu (no pointer); Esc closes it",
             {{"name", "the item's name, copied from 'menu-items'"}},
             {},
             true},
    };
}

std::expected<int, ControlError> MenuBarControl::parseHouseNumber(const std::optional<std::string>& text, int houseCount,
                                                                  bool allowVisible) {
    if (allowVisible && text && (*text == "visible" || *text == "0")) return 0;
    if (auto value = integer(text); value && *value >= 1 && *value <= houseCount) return static_cast<int>(*value);
    const std::string range = houseCount == 1 ? "1" : "1\u2026" + std::to_string(houseCount);
    return std::unexpected(ControlError::usage("house must be " + range + (allowVisible ? " or 'visible'" : "") + "."));
}

std::expected<std::int64_t, ControlError> MenuBarControl::parseCount(const std::optional<std::string>& text,
                                                                     const std::string& name) {
    if (auto value = integer(text); value && *value >= 0) return *value;
    return std::unexpected(ControlError::usage(name + " must be a number \u2265 0."));
}

std::string MenuBarControl::safetyCheckSummary(const SafetyVerdict& verdict) {
    switch (verdict.kind) {
        case SafetyVerdict::Kind::ok: return "ok";
        case SafetyVerdict::Kind::buttonsMissing: return "buttons missing";
        case SafetyVerdict::Kind::buttonsOffScreen: return "buttons off screen";
        case SafetyVerdict::Kind::buttonsBehindNotch: return "buttons behind the notch";
        case SafetyVerdict::Kind::dividerRightOfButtons:
            return "wall " + std::to_string(verdict.divider) + " right of the buttons";
    }
    return "ok";
}

double MenuBarControl::rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;  // std::round goes half away from zero
}

ControlValue MenuBarControl::levelStateValue(const HouseManager& houses) {
    return ControlValue::object({{"level", houses.level()},
                                 {"houses", static_cast<int>(houses.houses().size())},
                                 {"lastSafetyCheck", safetyCheckSummary(houses.lastVerdict())},
                                 {"arranging", houses.arrangeHold().has_value()}});
}

ControlValue MenuBarControl::menuItemEntry(const MenuItemsProbe::Item& item, double visibleMinX) {
    ControlValue::Array actions;
    for (const auto& action : item.actions) actions.emplace_back(action);
    return ControlValue::object({{"name", item.icon.name()},
                                 {"app", item.icon.appName},
                                 {"bundleID", item.icon.bundleID},
                                 {"identifier", item.icon.identifier},
                                 {"x", whole(item.icon.frame.origin.x)},
                                 {"width", whole(item.icon.frame.size.width)},
                                 {"spot", MenuItemsProbe::spot(item.icon, visibleMinX)},
                                 {"actions", ControlValue(std::move(actions))}});
}

ControlValue MenuBarControl::windowEntry(const MenuItemsProbe::Window& window, bool onScreen) {
    return ControlValue::object({{"layer", static_cast<long long>(window.layer)},
                                 {"x", whole(window.bounds.origin.x)},
                                 {"y", whole(window.bounds.origin.y)},
                                 {"width", whole(window.bounds.size.width)},
                                 {"height", whole(window.bounds.size.height)},
                                 {"onScreen", onScreen}});
}

Task<Result> MenuBarControl::handle(std::string command, ControlArguments values) {
    if (command == "state") co_return co_await state();
    if (command == "click" || command == "open" || command == "close") co_return changeLevel(command, values);
    if (command == "wall" || command == "icon" || command == "own" || command == "houses")
        co_return co_await edit(command, values);
    if (command == "menu-items") co_return menuItems();
    if (command == "press") co_return co_await press(argument(values, "name").value_or(""));
    co_return std::unexpected(ControlError::usage("Unknown command " + command + "."));
}

Result MenuBarControl::changeLevel(const std::string& command, const ControlArguments& values) {
    auto houses = environment_.houses ? environment_.houses() : nullptr;
    if (!houses) return std::unexpected(ControlError::failed(offText));
    const int count = static_cast<int>(houses->houses().size());
    int level = 0;
    if (command == "click") {
        auto number = parseHouseNumber(argument(values, "house"), count, false);
        if (!number) return std::unexpected(number.error());
        level = *number == houses->level() ? 0 : *number;
    } else if (command == "open") {
        if (auto text = argument(values, "level")) {
            auto wanted = parseCount(text, "level");
            if (!wanted) return std::unexpected(wanted.error());
            if (*wanted > count)
                return std::unexpected(ControlError::usage("level must be 0\u2026" + std::to_string(count) + "."));
            level = static_cast<int>(*wanted);
        } else {
            level = count;
        }
    }
    houses->setLevel(level);
    return levelStateValue(*houses);
}

Task<Result> MenuBarControl::edit(std::string command, ControlArguments values) {
    const std::string action = argument(values, "action").value_or("");
    auto houses = environment_.houses ? environment_.houses() : nullptr;
    auto arranger = environment_.arranger ? environment_.arranger() : nullptr;
    if (command == "houses" && (!houses || !arranger))
        co_return std::unexpected(ControlError::failed("Editing the stored houses isn't part of this version of Kelvory yet."));
    if (!houses) co_return std::unexpected(ControlError::failed(offText));
    if (!arranger) co_return std::unexpected(ControlError::failed("Menu Bar is off."));
    const int count = static_cast<int>(houses->houses().size());
    const bool waits = command != "houses" || action == "add" || action == "remove";
    if (waits) {
        auto ready = co_await waitForSettingsPage();
        if (!ready) co_return std::unexpected(ready.error());
    }
    if (command == "wall" || (command == "houses" && action != "add")) {
        auto house = parseHouseNumber(argument(values, "house"), count, false);
        if (!house) co_return std::unexpected(house.error());
    }
    if (command == "icon" || command == "own") {
        auto house = parseHouseNumber(argument(values, "house"), count, true);
        if (!house) co_return std::unexpected(house.error());
    }
    if (command == "wall") {
        auto gap = parseCount(argument(values, "gap").value_or(""), "gap");
        if (!gap) co_return std::unexpected(gap.error());
    }
    co_return std::unexpected(ControlError::failed(movesNotBuiltText));
}

Task<std::expected<void, ControlError>> MenuBarControl::waitForSettingsPage() {
    using Phase = ArrangerState::Phase;
    auto arranger = environment_.arranger ? environment_.arranger() : nullptr;
    if (!arranger) co_return std::unexpected(ControlError::failed("Menu Bar is off."));
    const auto busy = [&] {
        const auto phase = arranger->phase();
        return phase == Phase::reading || phase == Phase::placing || (arranger->hasPending && arranger->hasPending());
    };
    // A monotonic deadline: a change of the calendar clock neither cuts the wait short nor stretches it.
    const Clock* clock = environment_.system.clock;
    const auto started = clock ? clock->continuous() : Nanoseconds{0};
    while (busy() && clock && clock->continuous() - started < toNanoseconds(10)) co_await sleep(0.2, TimeBase::continuous);
    switch (arranger->phase()) {
        case Phase::idle: co_return std::unexpected(ControlError::failed(needsPageText));
        case Phase::needsAccess:
            co_return std::unexpected(ControlError::failed("Kelvory needs Accessibility to read the menu bar."));
        case Phase::reading:
        case Phase::placing: {
            const auto progress = arranger->progress ? arranger->progress() : std::nullopt;
            co_return std::unexpected(ControlError::failed("The page is still busy (" +
                                                           progress.value_or("reading the menu bar") +
                                                           "). Try again in a moment."));
        }
        case Phase::ready:
            if (arranger->hasTarget && arranger->hasTarget()) co_return std::expected<void, ControlError>{};
            co_return std::unexpected(ControlError::failed("The page has no reading of the menu bar yet."));
        case Phase::paused:
            co_return std::unexpected(ControlError::failed(
                "A house is closed, so the page can't arrange. Open every house first (menubar open)."));
    }
    co_return std::unexpected(ControlError::failed(needsPageText));
}

ControlValue MenuBarControl::menuItems() const {
    const MenuItemsProbe probe(environment_.system, [](const std::string&) {});
    const auto screen = MenuBarScreen::current(environment_.system);
    ControlValue::Array items;
    for (const auto& item : probe.readItems()) items.push_back(menuItemEntry(item, screen.visibleMinX));
    return ControlValue::object({{"items", ControlValue(std::move(items))}});
}

Task<Result> MenuBarControl::press(std::string name) {
    auto probe = std::make_shared<MenuItemsProbe>(environment_.system, [](const std::string&) {});
    const auto items = probe->readItems();
    auto item = MenuItemsProbe::ordered(name, items);
    if (!item) co_return std::unexpected(ControlError::failed(item.error().errorDescription()));
    const auto spot = MenuItemsProbe::spot(item->icon, MenuBarScreen::current(environment_.system).visibleMinX);
    const auto pressedName = item->icon.name();
    auto report = co_await probe->press(std::move(*item));
    if (!report) co_return std::unexpected(ControlError::failed(report.error().errorDescription()));
    ControlValue::Array roles, windows;
    bool menuOpen = false;
    for (const auto& role : report->childRoles) {
        roles.emplace_back(role);
        menuOpen = menuOpen || role == "AXMenu";
    }
    for (const auto& window : report->newWindows) windows.push_back(windowEntry(window, probe->screensContain(window)));
    co_return ControlValue::object({{"pressed", pressedName},
                                    {"spot", spot},
                                    {"result", report->result},
                                    {"seconds", ControlValue::number(rounded(report->seconds, 2))},
                                    {"menuOpen", menuOpen},
                                    {"childRoles", ControlValue(std::move(roles))},
                                    {"newWindows", ControlValue(std::move(windows))},
                                    {"note", "The menu stays open: press Esc to close it."}});
}

Task<Result> MenuBarControl::state() {
    auto houses = environment_.houses ? environment_.houses() : nullptr;
    if (!houses) {
        ControlValue::Array stored;
        if (environment_.defaults)
            for (const auto& house : HouseStore(*environment_.defaults, "houses.v1").load())
                stored.push_back(ControlValue::object({{"name", house.name}, {"symbol", house.symbol}}));
        co_return ControlValue::object({{"running", false}, {"houses", ControlValue(std::move(stored))}});
    }
    const auto reading = co_await MenuBarLiveLayout::read(environment_.system, houses);
    const auto core = reading.coreLayout();
    std::optional<HouseArrangement> arrangement;
    if (houses->arrangeHold()) arrangement = core.arrangement(reading.expectedDividers);
    const bool wallsKnown = arrangement.has_value();
    const auto* statusItems = environment_.statusItems.get();
    const auto stored = [&](const std::string& name) {
        return statusItems ? optionalNumber(statusItems->preferredPosition(name)) : ControlValue::null();
    };
    const auto remembered = [&](const std::string& name) {
        return statusItems ? optionalNumber(statusItems->savedPosition(name)) : ControlValue::null();
    };

    ControlValue::Array houseEntries;
    for (std::size_t i = 0; i < houses->houses().size(); ++i) {
        const auto& house = houses->houses()[i];
        const int number = static_cast<int>(i) + 1;
        const auto divider = HouseManager::dividerName(house);
        ControlValue wallGap = ControlValue::null();
        if (arrangement) wallGap = number <= arrangement->houseCount() ? arrangement->cuts()[i] : 0;
        houseEntries.push_back(ControlValue::object({{"number", number},
                                                     {"name", house.name},
                                                     {"symbol", house.symbol},
                                                     {"open", houses->level() >= number},
                                                     {"divider", divider},
                                                     {"wallGap", wallGap},
                                                     {"macOSKey", stored(divider)},
                                                     {"remembered", remembered(divider)}}));
    }

    const auto screen = MenuBarScreen::current(environment_.system);
    const auto houseKeys = reading.houseIconKeys();
    ControlValue::Array icons;
    for (const auto& live : reading.icons) {
        ControlValue::Object entry{{"name", live.icon.name()},
                                   {"app", live.icon.appName},
                                   {"x", whole(live.icon.frame.origin.x)},
                                   {"width", whole(live.icon.frame.size.width)},
                                   {"where", placementText(live.placement)},
                                   {"spot", MenuItemsProbe::spot(live.icon, screen.visibleMinX)},
                                   {"savedValue", optionalNumber(live.savedPosition)}};
        if (auto at = std::ranges::find(houseKeys, live.key); at != houseKeys.end()) {
            const int index = static_cast<int>(at - houseKeys.begin());
            entry["index"] = index;
            if (arrangement) {
                const int section = arrangement->section(index);
                entry["house"] = section == 0 ? ControlValue("visible") : ControlValue(section);
            }
        }
        icons.emplace_back(std::move(entry));
    }

    ControlValue::Array own;
    const auto target = houses->arrangeHold() ? HousePlacementPlanner::currentTarget(core, reading.expectedDividers)
                                              : std::optional<HouseTarget>();
    const auto* buttonsItem = reading.buttonsItem();
    for (const auto& [item, name] : MenuBarLiveLayout::ownIconNames(reading.own)) {
        ControlValue house = ControlValue::null();
        if (houses->arrangeHold()) {
            if (target && !name.empty() && target->items.contains(name)) {
                const int section = target->items.at(name).section;
                house = section == 0 ? ControlValue("visible") : ControlValue(section);
            } else if (!name.empty() && buttonsItem && item.midX() > buttonsItem->span.minX) {
                house = "right of the buttons";
            }
        }
        own.push_back(ControlValue::object({{"name", name.empty() ? std::string("(made without StatusItems.make)") : name},
                                            {"x", whole(item.span.minX)},
                                            {"registered", optionalNumber(item.savedPosition)},
                                            {"macOSKey", name.empty() ? ControlValue::null() : stored(name)},
                                            {"remembered", name.empty() ? ControlValue::null() : remembered(name)},
                                            {"house", house}}));
    }

    ControlValue::Object reply{
        {"running", true},
        {"level", houses->level()},
        {"arranging", houses->arrangeHold().has_value()},
        {"lastSafetyCheck", safetyCheckSummary(houses->lastVerdict())},
        {"houses", ControlValue(std::move(houseEntries))},
        {"buttons", ControlValue::object({{"macOSKey", stored(HouseManager::buttonsName)},
                                          {"remembered", remembered(HouseManager::buttonsName)},
                                          {"x", buttonsItem ? whole(buttonsItem->span.minX) : ControlValue::null()}})},
        {"icons", ControlValue(std::move(icons))},
        {"kelvoryIcons", ControlValue(std::move(own))},
        {"notchEdge", whole(screen.visibleMinX)},
        {"wallsKnown", wallsKnown}};
    if (!wallsKnown)
        reply["note"] =
            "Houses are known only while Settings \u203a Menu Bar is open (every wall shows as a marker then). Each icon's "
            "'spot' still says whether a closed house hides it.";
    co_return ControlValue(std::move(reply));
}

}  // namespace kelvory
