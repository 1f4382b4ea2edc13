/*
 * Answers the menu bar's text commands: handle() picks a handler by name, and each reply is a
 * control value or an error. Level changes go straight to the house manager. Moves wait until the
 * settings page is ready, check their arguments against its current reading, hand an edit to the
 * arranger and poll until its placement counter moves. Without a manager, "houses" edits the
 * stored list and "state" reports it, while level changes and moves fail. "menu-items" and "press"
 * use the Accessibility probe and need no manager.
 */
#include "menubar-page/control/MenuBarControl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStore.hpp"
#include "houses/HouseStoreEditor.hpp"
#include "houses/HouseStrip.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

namespace {

using Spec = ControlCommandSpec;
using Result = std::expected<ControlValue, ControlError>;

// Reads a whole number strictly: the complete text must be one optional sign and ASCII digits.
// "+5" gives 5, while "-", "5x", " 5", an empty text and a number too large for 64 bits give
// nullopt. The sign is taken off by hand because std::from_chars accepts no leading plus.
std::optional<std::int64_t> integer(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The digit test has to follow the sign's removal: without it "+-5" would reach from_chars as
    // "-5" and be read as minus five.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Read with the sign, so the most negative value still fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// A positional argument wins over an option of the same name, so handlers needn't know which way a
// value was given. An empty text counts as given and is returned as such; nullopt means the name
// occurs in neither map.
std::optional<std::string> argument(const ControlArguments& values, const std::string& name) {
    if (auto at = values.arguments.find(name); at != values.arguments.end()) return at->second;
    if (auto at = values.options.find(name); at != values.options.end()) return at->second;
    return std::nullopt;
}

// Cuts towards zero instead of rounding: 12.9 becomes 12 and −3.7 becomes −3. NaN and the
// infinities become 0, so a reply holds a plain number even for a broken frame.
ControlValue whole(double value) { return ControlValue::number(std::isfinite(value) ? std::trunc(value) : 0); }

// Null keeps "no value" apart from a real 0, which is a possible position.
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
    // Reached only by a value the switch doesn't list. Leaving out a default case lets compilers
    // warn when an enumerator is added without a text.
    return "left of the buttons";
}

}  // namespace

MenuBarControl::MenuBarControl(Environment environment) : environment_(std::move(environment)) {}

std::vector<ControlCommandSpec> MenuBarControl::specs() const { return commandSpecs(); }

// The command names here must match those handle() compares with, and the argument names those the
// handlers pass to argument(); a new command needs an entry in both places. The last field is
// false for the two commands that just read, "state" and "menu-items", and true for those that
// act.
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

// Accepts 1 to houseCount, and returns 0 for "visible" or "0" where allowVisible is set. With
// three houses "3" gives 3, "4" is refused, and "0" passes just for commands that can target the
// visible icons. The range is tested in 64 bits before the cast, so a huge number can't wrap round
// into a valid house.
std::expected<int, ControlError> MenuBarControl::parseHouseNumber(const std::optional<std::string>& text, int houseCount,
                                                                  bool allowVisible) {
    if (allowVisible && text && (*text == "visible" || *text == "0")) return 0;
    if (auto value = integer(text); value && *value >= 1 && *value <= houseCount) return static_cast<int>(*value);
    const std::string range = houseCount == 1 ? "1" : "1\u2026" + std::to_string(houseCount);
    return std::unexpected(ControlError::usage("house must be " + range + (allowVisible ? " or 'visible'" : "") + "."));
}

// Sets no upper limit and returns 64 bits on purpose: callers compare the count with their own
// range first and narrow it to int afterwards.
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

// Scales, rounds and scales back: 3.14159 with two decimals becomes 314.159, then 314, then 3.14.
double MenuBarControl::rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;  // std::round goes half away from zero
}

// The level is read back from the manager rather than taken from the request, so the reply shows
// what the manager holds after the change, next to its last safety verdict.
ControlValue MenuBarControl::levelStateValue(const HouseManager& houses) {
    return ControlValue::object({{"level", houses.level()},
                                 {"houses", static_cast<int>(houses.houses().size())},
                                 {"lastSafetyCheck", safetyCheckSummary(houses.lastVerdict())},
                                 {"arranging", houses.arrangeHold().has_value()}});
}

// visibleMinX comes from the caller so that a whole list is judged against one reading of the
// screen instead of a new one for each entry.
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

// Command and values are taken by copy because a coroutine can outlive its caller's temporaries;
// references could dangle after the first suspension. Level changes and "menu-items" run through
// without suspending, while the others may wait.
Task<Result> MenuBarControl::handle(std::string command, ControlArguments values) {
    if (command == "state") co_return co_await state();
    if (command == "click" || command == "open" || command == "close") co_return changeLevel(command, values);
    if (command == "wall" || command == "icon" || command == "own" || command == "houses")
        co_return co_await edit(command, values);
    if (command == "menu-items") co_return menuItems();
    // A missing name turns into an empty one, which leaves the refusal and its wording to the
    // probe's own name matching.
    if (command == "press") co_return co_await press(argument(values, "name").value_or(""));
    co_return std::unexpected(ControlError::usage("Unknown command " + command + "."));
}

// A level of n means that houses 1 to n are open, so the three commands come down to computing one
// number. "close" has no branch of its own: it keeps the initial 0.
Result MenuBarControl::changeLevel(const std::string& command, const ControlArguments& values) {
    auto houses = environment_.houses ? environment_.houses() : nullptr;
    if (!houses) return std::unexpected(ControlError::failed(offText));
    const int count = static_cast<int>(houses->houses().size());
    int level = 0;
    if (command == "click") {
        auto number = parseHouseNumber(argument(values, "house"), count, false);
        if (!number) return std::unexpected(number.error());
        // Clicking the house at the current level closes everything; another number becomes the
        // new level. At level 3, clicking 3 gives 0, while clicking 1 gives 1 and so closes houses
        // 2 and 3.
        level = *number == houses->level() ? 0 : *number;
    } else if (command == "open") {
        if (auto text = argument(values, "level")) {
            auto wanted = parseCount(text, "level");
            if (!wanted) return std::unexpected(wanted.error());
            // Compared before the cast to int, so an oversized count is refused instead of
            // wrapping. 0 is allowed and does the same as "close".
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

// Handles the commands that change the arrangement. "houses" branches off first because part of it
// works without the settings page, and without a manager it falls back to the stored list. The
// others need a running manager and a ready page before their arguments are looked at, since the
// valid ranges come from the page's reading.
Task<Result> MenuBarControl::edit(std::string command, ControlArguments values) {
    auto houses = environment_.houses ? environment_.houses() : nullptr;
    auto arranger = environment_.arranger ? environment_.arranger() : nullptr;
    if (command == "houses") {
        if (!houses) co_return editStoredHouses(values);
        co_return co_await editHouses(std::move(houses), std::move(arranger), std::move(values));
    }
    if (!houses) co_return std::unexpected(ControlError::failed(offText));
    // Success also guarantees that the arranger isn't null, because the wait refuses a null one;
    // the code below dereferences it without testing again.
    auto ready = co_await waitForSettingsPage(arranger);
    if (!ready) co_return std::unexpected(ready.error());
    // The manager can have gone while the command waited.
    houses = environment_.houses ? environment_.houses() : nullptr;
    if (!houses) co_return std::unexpected(ControlError::failed(offText));
    // Counted after the wait, because the list of houses may have changed while the command was
    // suspended.
    const int count = static_cast<int>(houses->houses().size());

    if (command == "wall") {
        auto house = parseHouseNumber(argument(values, "house"), count, false);
        if (!house) co_return std::unexpected(house.error());
        auto gap = parseCount(argument(values, "gap").value_or(""), "gap");
        if (!gap) co_return std::unexpected(gap.error());
        const auto target = arranger->target();
        if (!target) co_return std::unexpected(ControlError::failed("No reading of the menu bar yet."));
        // Both ends of the range are valid gaps. With a range of 2 to 5, gap 5 is accepted and gap
        // 6 refused. The 64-bit comparison also makes the later cast to int lossless.
        const auto range = target->arrangement.wallRange(*house);
        if (*gap < range.first || *gap > range.last)
            co_return std::unexpected(ControlError::usage("House " + std::to_string(*house) + "'s wall can go from gap " +
                                                          std::to_string(range.first) + " to " + std::to_string(range.last) +
                                                          " (it can't pass the other walls)."));
        std::function<void(HouseArranger&)> move = [house = *house, gap = static_cast<int>(*gap)](HouseArranger& a) {
            a.moveWall(house, gap);
        };
        co_return co_await runArrangerMove(arranger, std::move(move));
    }

    // From here on section 0 means the always-visible icons and a positive number means that
    // house, which is the form the arranger's move methods are given.
    auto section = parseHouseNumber(argument(values, "house"), count, true);
    if (!section) co_return std::unexpected(section.error());
    const std::string name = argument(values, "name").value_or("");
    if (command == "icon") {
        const auto& reading = *arranger->layout;
        // The index counts within this reading's houseIcons(), so it is meaningful just as long as
        // the reading stands. runArrangerMove applies the edit before its first sleep, which keeps
        // the two in step.
        auto index = matchHouseIcon(name, reading ? &*reading : nullptr);
        if (!index) co_return std::unexpected(index.error());
        std::function<void(HouseArranger&)> move = [index = *index, section = *section](HouseArranger& a) {
            a.moveIcon(index, section);
        };
        co_return co_await runArrangerMove(arranger, std::move(move));
    }

    // "own": one of the application's own icons, by its autosave name, as the page shows them.
    std::vector<std::string> names;
    // Icons without a name are skipped, as they couldn't be addressed. With no reading the list
    // stays empty and whatever name was given is refused below.
    if (const auto& reading = *arranger->layout)
        for (const auto& [item, ownName] : MenuBarLiveLayout::ownIconNames(reading->own))
            if (!ownName.empty()) names.push_back(ownName);
    if (name.empty() || std::ranges::find(names, name) == names.end()) {
        std::string list;
        for (const auto& candidate : names) list += (list.empty() ? "" : ", ") + candidate;
        co_return std::unexpected(ControlError::usage("No Kelvory icon '" + name + "' on screen. One of: " + list + "."));
    }
    // The edits are made before they are awaited: a temporary in the awaited call would have to
    // outlive the coroutine's suspension.
    std::function<void(HouseArranger&)> move = [name, section = *section](HouseArranger& a) {
        a.moveOwnIcon(name, section);
    };
    if (auto gapText = argument(values, "gap")) {
        auto gap = parseCount(gapText, "gap");
        if (!gap) co_return std::unexpected(gap.error());
        // A gap outside the house would be moved into range silently and the icon land
        // somewhere else than asked: refuse it, as a wall's gap is refused.
        const auto target = arranger->target();
        if (!target) co_return std::unexpected(ControlError::failed("No reading of the menu bar yet."));
        // Gaps count icons from the left while house numbers grow to the left, so a section starts
        // at the next higher boundary and ends at its own. If boundary(2) is 3 and boundary(1) is
        // 5, house 1 takes gaps 3 to 5, both included.
        const int first = target->arrangement.boundary(*section + 1), last = target->arrangement.boundary(*section);
        if (*gap < first || *gap > last) {
            const std::string where = *section == 0 ? "among the always-visible icons, which take"
                                                    : "in House " + std::to_string(*section) + ", which holds";
            co_return std::unexpected(ControlError::usage("Gap " + std::to_string(*gap) + " isn't " + where + " gaps " +
                                                          std::to_string(first) + " to " + std::to_string(last) + "."));
        }
        // The largest rank puts it after any own icon already at that cut.
        move = [name, gap = static_cast<int>(std::min<std::int64_t>(*gap, std::numeric_limits<int>::max())),
                section = *section](HouseArranger& a) {
            a.placeOwnIcon(name, gap, section, std::numeric_limits<double>::max());
        };
    }
    co_return co_await runArrangerMove(arranger, std::move(move));
}

// Adding and removing need the settings page, so they wait for it and go through the arranger.
// Renaming and changing a symbol move nothing on the bar, so they are applied at once, even when
// there is no arranger.
Task<Result> MenuBarControl::editHouses(std::shared_ptr<HouseManager> houses, std::shared_ptr<HouseArranger> arranger,
                                        ControlArguments values) {
    const std::string action = argument(values, "action").value_or("");
    // Reads the manager when it is called, not when it is defined, so calling it after a change
    // lists the names as they are then.
    const auto names = [&] {
        ControlValue::Array list;
        for (const auto& house : houses->houses()) list.emplace_back(house.name);
        return ControlValue::object({{"houses", ControlValue(std::move(list))}});
    };
    if (action == "add" || action == "remove") {
        auto ready = co_await waitForSettingsPage(arranger);
        if (!ready) co_return std::unexpected(ready.error());
        if (action == "add") {
            // Asked before the edit is handed over, so the reply carries the manager's reason
            // instead of a move that changes nothing.
            if (auto problem = houses->addHouseProblem()) co_return std::unexpected(ControlError::failed(*problem));
            std::function<void(HouseArranger&)> add = [](HouseArranger& a) { a.addHouse(); };
            co_return co_await runArrangerMove(arranger, std::move(add));
        }
        const int count = static_cast<int>(houses->houses().size());
        auto number = parseHouseNumber(argument(values, "house"), count, false);
        // The number is checked before the minimum: with a single house, "remove 1" is told that
        // one house stays, while "remove 2" gets the range error.
        if (!number) co_return std::unexpected(number.error());
        if (count <= 1) co_return std::unexpected(ControlError::failed("At least one house always stays."));
        // House numbers start at 1 and the vector at 0, hence the −1; the range check above keeps
        // the index valid. Unlike adding, this replies without waiting for a placement to finish.
        arranger->removeHouse(houses->houses()[static_cast<std::size_t>(*number - 1)].id);
        co_return names();
    }
    if (action != "rename" && action != "symbol")
        co_return std::unexpected(ControlError::usage("action must be add, remove, rename or symbol."));
    auto number = parseHouseNumber(argument(values, "house"), static_cast<int>(houses->houses().size()), false);
    if (!number) co_return std::unexpected(number.error());
    // The house is held by its id from here, since that is what both the arranger and the manager
    // take to find it.
    const auto id = houses->houses()[static_cast<std::size_t>(*number - 1)].id;
    const auto value = argument(values, "value");
    if (action == "rename") {
        if (!value || value->empty()) co_return std::unexpected(ControlError::usage("Give the new name."));
        // Without an arranger the manager takes the change itself: the stored list is its own.
        if (arranger) arranger->rename(id, *value);
        else houses->rename(id, *value);
    } else {
        if (!value || !ui::SystemSymbols::exists(*value))
            co_return std::unexpected(ControlError::usage("Give an SF Symbol name, e.g. archivebox."));
        if (arranger) arranger->setSymbol(id, *value);
        else houses->setSymbol(id, *value);
    }
    co_return names();
}

std::optional<double> MenuBarControl::leftOfEveryIcon() const {
    // The greatest value any other application's icon may hold: its saved one where it can be
    // read, else the one its position gives; a step beyond it stands left of them all.
    if (!environment_.system.machine) return std::nullopt;
    auto icons = MenuBarIcon::readAll(environment_.system, 0);
    // This application's own icons are removed first, so that its walls and buttons don't push the
    // limit further left.
    std::erase_if(icons, [&](const MenuBarIcon& icon) { return icon.bundleID == environment_.system.ownBundleID; });
    if (icons.empty()) return std::nullopt;
    const double screenMaxX = MenuBarScreen::current(environment_.system).maxX;
    std::optional<double> largest;
    for (const auto& reading : MenuBarSavedPositions::match(environment_.system, icons).readings) {
        // The −1e9 stands for a missing saved value and loses against a normal position estimate.
        // Where both exist the larger one counts: a saved 520 beside an estimate of 495 gives 520,
        // so the result lies beyond the icon by either measure.
        const double value = std::max(reading.value.value_or(-1e9), Placement::value(reading.midX, screenMaxX));
        largest = std::max(largest.value_or(value), value);
    }
    // The matching may return no readings even for a list with icons; the caller then passes
    // nullopt on instead of an invented position.
    if (!largest) return std::nullopt;
    return *largest + HouseStoreEditor::dividerStep;
}

// Changes the saved list directly while no manager is running. The editor gets the same
// "houses.v1" key that state() loads, so both see one list. The reply is marked as not running,
// which tells it apart from the reply of editHouses().
Result MenuBarControl::editStoredHouses(const ControlArguments& values) {
    if (!environment_.defaults || !environment_.statusItems)
        return std::unexpected(ControlError::failed("The stored houses can't be read here."));
    HouseStoreEditor editor(HouseStore(*environment_.defaults, "houses.v1"), *environment_.statusItems);
    const std::string action = argument(values, "action").value_or("");
    const auto value = argument(values, "value");
    if (action == "add") {
        // A house that doesn't fit is left out; the reply still lists the houses.
        if (!editor.addProblem()) editor.addHouse(leftOfEveryIcon());
    } else if (action == "remove") {
        // storedHouse returns a copy of the house, so its id stays valid while the editor changes
        // the list it was found in.
        auto house = storedHouse(argument(values, "house"), *editor.houses);
        if (!house) return std::unexpected(house.error());
        editor.removeHouse(house->id);
    } else if (action == "rename") {
        auto house = storedHouse(argument(values, "house"), *editor.houses);
        if (!house) return std::unexpected(house.error());
        if (!value || value->empty()) return std::unexpected(ControlError::usage("Give the new name."));
        editor.rename(house->id, *value);
    } else if (action == "symbol") {
        if (!value || !ui::SystemSymbols::exists(*value))
            return std::unexpected(ControlError::usage("Give an SF Symbol name, e.g. archivebox."));
        auto house = storedHouse(argument(values, "house"), *editor.houses);
        if (!house) return std::unexpected(house.error());
        editor.setSymbol(house->id, *value);
    } else {
        return std::unexpected(ControlError::usage("action must be add, remove, rename or symbol."));
    }
    ControlValue::Array names;
    for (const auto& house : *editor.houses) names.emplace_back(house.name);
    return ControlValue::object({{"running", false}, {"houses", ControlValue(std::move(names))}});
}

// Maps number n to the entry at n − 1 and returns it by value. An empty list refuses whatever
// number is given, because the count is then 0.
std::expected<House, ControlError> MenuBarControl::storedHouse(const std::optional<std::string>& text,
                                                               const std::vector<House>& houses) {
    const auto count = static_cast<std::int64_t>(houses.size());
    if (auto value = integer(text); value && *value >= 1 && *value <= count)
        return houses[static_cast<std::size_t>(*value - 1)];
    // The range keeps its "1…" form even for a single house.
    return std::unexpected(ControlError::usage("house must be 1\u2026" + std::to_string(count) + "."));
}

// Finds one icon by its list name, its application-and-label text or its application name, and
// returns its index in houseIcons(). Without a reading there are no icons, so the result is the
// error that reports 0 matches. Ambiguity is refused instead of taking the first match, since the
// wrong icon would be moved.
std::expected<int, ControlError> MenuBarControl::matchHouseIcon(const std::string& name, const MenuBarLiveLayout* reading) {
    const auto icons = reading ? reading->houseIcons() : std::vector<MenuBarLiveIcon>{};
    std::vector<int> matches, byListName;
    std::string list;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto& icon = icons[i].icon;
        if (name == icon.name() || name == icon.appAndLabel() || name == icon.appName) matches.push_back(static_cast<int>(i));
        if (name == icon.name()) byListName.push_back(static_cast<int>(i));
        list += (list.empty() ? "" : ", ") + icon.name();
    }
    // One match by whichever spelling is enough. For "ClipKeeper" beside "ClipKeeper (Clips)" two
    // icons can match, one by list name and one by application name; the first test then fails and
    // the single list name decides.
    if (matches.size() == 1) return matches.front();
    // The name `state` lists for an icon always finds it, even where it is also another icon's
    // application name ("ClipKeeper" beside "ClipKeeper (Clips)").
    if (byListName.size() == 1) return byListName.front();
    return std::unexpected(ControlError::usage("'" + name + "' matches " + std::to_string(matches.size()) +
                                               " icons that can go in a house. One of: " + list + "."));
}

// Used both for the reply to a move and for the last move in state(), so the two keep the same
// fields. A missing problem is sent as null rather than left out.
ControlValue MenuBarControl::placementReportValue(const HouseArranger::PlacementReport& report) {
    return ControlValue::object({{"placed", report.placed},
                                 {"rounds", report.rounds},
                                 {"seconds", ControlValue::number(rounded(report.seconds, 1))},
                                 {"problem", report.problem ? ControlValue(*report.problem) : ControlValue::null()},
                                 {"putBack", report.putBack}});
}

std::string MenuBarControl::phaseName(HouseArranger::Phase phase) {
    using Phase = HouseArranger::Phase;
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::needsAccess: return "needsAccess";
        case Phase::reading: return "reading";
        case Phase::ready: return "ready";
        case Phase::placing: return "placing";
        case Phase::paused: return "paused";
    }
    return "idle";
}

// Applies an edit and waits for the placement it starts. The counter tells this move's result from
// an older one: if it was 4 before the edit, the report is accepted once it has passed 4. The
// reply is the report on success, a note when nothing changed, and an error when the move failed
// or didn't finish in time.
Task<Result> MenuBarControl::runArrangerMove(std::shared_ptr<HouseArranger> arranger,
                                             std::function<void(HouseArranger&)> edit) {
    using Phase = HouseArranger::Phase;
    // Read before the edit: a placement that finished during the edit would otherwise be part of
    // the starting count, and the loop would wait for one that never comes.
    const int before = *arranger->placementCount;
    edit(*arranger);
    // Neither a pending change nor a draft means that the edit left things as they were. No
    // placement will follow, so waiting for the counter would just run into the deadline.
    if (!arranger->pending() && !*arranger->draft)
        co_return ControlValue::object({{"changed", false}, {"note", unchangedText}});
    // A monotonic deadline: a change of the calendar clock neither cuts the wait short nor stretches it.
    const Clock* clock = environment_.system.clock;
    const auto started = clock ? clock->continuous() : Nanoseconds{0};
    // Besides a new placement and the deadline, a paused or idle page ends the wait, since it
    // isn't working on the move. Without a clock the loop is skipped, because there would be no
    // limit to its waiting.
    while (clock && *arranger->placementCount == before && clock->continuous() - started < toNanoseconds(moveWait) &&
           *arranger->phase != Phase::paused && *arranger->phase != Phase::idle)
        co_await sleep(0.2, TimeBase::continuous);
    const auto& report = *arranger->lastPlacement;
    // lastPlacement may still hold the report of an earlier move. Testing the counter first keeps
    // that old result from being returned as this one's.
    if (*arranger->placementCount <= before || !report)
        co_return std::unexpected(ControlError::failed("The move didn't finish (page: " + phaseName(*arranger->phase) +
                                                       "). Run 'menubar state' to see where things are."));
    if (!report->placed) {
        // The page's notice comes first, so the command gives the same explanation as the page;
        // the report's own problem is the fallback.
        if (const auto& notice = *arranger->notice) co_return std::unexpected(ControlError::failed(notice->text));
        co_return std::unexpected(ControlError::failed(report->problem.value_or("The move failed.")));
    }
    // The object is copied out within this one statement, while the temporary value it belongs to
    // still exists; a reference or pointer kept from it would dangle.
    auto reply = *placementReportValue(*report).objectValue();
    reply["changed"] = true;
    // A move can succeed and still leave a notice, so it is passed on here as well.
    if (const auto& notice = *arranger->notice) reply["notice"] = notice->text;
    co_return ControlValue(std::move(reply));
}

// Succeeds just when the page is ready and has a target, which callers rely on for their range
// checks. A busy page is given until pageWait to finish; after that the phase decides which error
// explains what to do. A null arranger is refused at once.
Task<std::expected<void, ControlError>> MenuBarControl::waitForSettingsPage(std::shared_ptr<HouseArranger> arranger) {
    using Phase = HouseArranger::Phase;
    if (!arranger) co_return std::unexpected(ControlError::failed("Menu Bar is off."));
    // An edit still pending counts as busy even in the ready phase, so that a new command waits
    // for it instead of mixing with it.
    const auto busy = [&] {
        const auto phase = *arranger->phase;
        return phase == Phase::reading || phase == Phase::placing || arranger->pending().has_value();
    };
    // A monotonic deadline: a change of the calendar clock neither cuts the wait short nor stretches it.
    const Clock* clock = environment_.system.clock;
    const auto started = clock ? clock->continuous() : Nanoseconds{0};
    while (busy() && clock && clock->continuous() - started < toNanoseconds(pageWait))
        co_await sleep(0.2, TimeBase::continuous);
    // The phase is read again after the wait, so the answer fits the page as it is now. Without a
    // clock there was no waiting and a busy page is reported straight away.
    switch (*arranger->phase) {
        case Phase::idle: co_return std::unexpected(ControlError::failed(needsPageText));
        case Phase::needsAccess:
            co_return std::unexpected(ControlError::failed("Kelvory needs Accessibility to read the menu bar."));
        case Phase::reading:
        case Phase::placing: {
            const auto progress = *arranger->progress;
            co_return std::unexpected(ControlError::failed("The page is still busy (" +
                                                           progress.value_or("reading the menu bar") +
                                                           "). Try again in a moment."));
        }
        case Phase::ready:
            // Ready alone isn't enough: without a target there would be no arrangement to check a
            // gap against.
            if (arranger->target()) co_return std::expected<void, ControlError>{};
            co_return std::unexpected(ControlError::failed("The page has no reading of the menu bar yet."));
        case Phase::paused:
            co_return std::unexpected(ControlError::failed(
                "A house is closed, so the page can't arrange. Open every house first (menubar open)."));
    }
    co_return std::unexpected(ControlError::failed(needsPageText));
}

ControlValue MenuBarControl::menuItems() const {
    const MenuItemsProbe probe(environment_.system, [](const std::string&) {});
    // Read once before the loop, so that every item's spot is judged against the same edge.
    const auto screen = MenuBarScreen::current(environment_.system);
    ControlValue::Array items;
    for (const auto& item : probe.readItems()) items.push_back(menuItemEntry(item, screen.visibleMinX));
    return ControlValue::object({{"items", ControlValue(std::move(items))}});
}

// Presses one item and reports what appeared. The name must lead to an item in the list just read;
// a failed lookup and a failed press both return the probe's own description.
Task<Result> MenuBarControl::press(std::string name) {
    auto probe = std::make_shared<MenuItemsProbe>(environment_.system, [](const std::string&) {});
    const auto items = probe->readItems();
    auto item = MenuItemsProbe::ordered(name, items);
    if (!item) co_return std::unexpected(ControlError::failed(item.error().errorDescription()));
    // Spot and name are taken before the press, because the item is moved into that call and can't
    // be read afterwards. The spot therefore describes where the item was before its menu opened.
    const auto spot = MenuItemsProbe::spot(item->icon, MenuBarScreen::current(environment_.system).visibleMinX);
    const auto pressedName = item->icon.name();
    auto report = co_await probe->press(std::move(*item));
    if (!report) co_return std::unexpected(ControlError::failed(report.error().errorDescription()));
    ControlValue::Array roles, windows;
    bool menuOpen = false;
    for (const auto& role : report->childRoles) {
        roles.emplace_back(role);
        // One AXMenu role among the children is enough; the flag stays set whatever roles follow
        // it.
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

// Builds the full report from one live reading, so houses, icons and own icons describe the same
// moment. Walls and the house of an icon need the manager's arrange hold; without it those fields
// are null or left out, while positions and spots are still given. With no manager at all the
// reply is just the stored list.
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
    // Two conditions must hold for known walls: the manager is arranging, and the reading yields
    // an arrangement from the expected dividers. If either fails, wallsKnown is false and the note
    // at the end is added.
    if (houses->arrangeHold()) arrangement = core.arrangement(reading.expectedDividers);
    const bool wallsKnown = arrangement.has_value();
    const auto* statusItems = environment_.statusItems.get();
    // Each name is looked up in two places, and both are shown so they can be compared: this one
    // gives the preferred position, reported as macOSKey, and the next the saved position,
    // reported as remembered. Without status items both are null.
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
        // The reading may know fewer houses than the manager. With two in the arrangement and
        // three in the list, the third gets gap 0 instead of an index past the end of the cuts.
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
        // Just icons that can go in a house are among these keys; the others get neither an index
        // nor a house. The index is the position among the house icons, not in the complete list,
        // so the two differ once another kind of icon comes first.
        if (auto at = std::ranges::find(houseKeys, live.key); at != houseKeys.end()) {
            const int index = static_cast<int>(at - houseKeys.begin());
            entry["index"] = index;
            if (arrangement) {
                const int section = arrangement->section(index);
                // Section 0 is shown as "visible", the same word the move commands accept for a
                // house, so a value can be copied from here into a command.
                entry["house"] = section == 0 ? ControlValue("visible") : ControlValue(section);
                if (auto shortfall = HouseStrip::notchShortfall(live, section, reading)) entry["notchShortfall"] = *shortfall;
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
            // The target is asked first, as it knows the section of a placed icon. An icon it
            // doesn't hold is compared with the buttons' left edge: with buttons from 1400, a
            // middle of 1450 is right of them. If neither applies, the house stays null.
            if (target && !name.empty() && target->items.contains(name)) {
                const int section = target->items.at(name).section;
                house = section == 0 ? ControlValue("visible") : ControlValue(section);
            } else if (!name.empty() && buttonsItem && item.midX() > buttonsItem->span.minX) {
                house = "right of the buttons";
            }
        }
        // Icons without a name are listed with a label in its place, so that they don't go
        // unnoticed. Their stored values are null because there is no name to look them up by.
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
    // The page's state is added just when there is an arranger. Notice, progress and last move
    // appear as keys only if they have a value, so a reader has to test for the key and not for
    // null.
    if (auto arranger = environment_.arranger ? environment_.arranger() : nullptr) {
        ControlValue::Object page{{"phase", phaseName(*arranger->phase)}};
        if (const auto& notice = *arranger->notice) page["notice"] = notice->text;
        if (const auto& progress = *arranger->progress) page["progress"] = *progress;
        if (const auto& report = *arranger->lastPlacement) page["lastMove"] = placementReportValue(*report);
        reply["settingsPage"] = ControlValue(std::move(page));
    }
    if (!wallsKnown)
        reply["note"] =
            "Houses are known only while Settings \u203a Menu Bar is open (every wall shows as a marker then). Each icon's "
            "'spot' still says whether a closed house hides it.";
    co_return ControlValue(std::move(reply));
}

}  // namespace kelvory
