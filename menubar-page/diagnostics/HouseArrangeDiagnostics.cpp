/*
 * Tests arranging houses on the live menu bar: it places temporary dividers and buttons, moves
 * them, closes and opens the houses, then removes everything and compares the icon order with the
 * start. run reads the icons, makes a starting plan and retries the first placement with a
 * narrower bracket; if the items are all there, placeAtCuts leads on to the closing, test icon and
 * wall stages. The stages share host_, which owns the temporary items, and results_, which end
 * joins into the summary. Layouts are passed on together with their icon keys, because cuts are
 * only meaningful against the list they were counted in. removeAll sets stopped_, and the
 * coroutines check it after their waits and give up.
 */
#include "menubar-page/diagnostics/HouseArrangeDiagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "houses/HouseDividerPlacer.hpp"
#include "houses/HouseStartingPlan.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "menubar-page/diagnostics/ArrangeHost.hpp"
#include "app/StatusItems.hpp"
#include "menubar-model/HouseArrangement.hpp"
#include "menubar-model/MenuBarSavedValues.hpp"
#include "platform/appkit/StatusBarPort.hpp"
#include "menubar-page/diagnostics/Diagnostics.hpp"

namespace kelvory {

namespace {

// Accepts a whole number only if the entire text is used, so "12a" fails, as does a number too
// large for 64 bits. from_chars doesn't take a leading plus, so it is stripped first, and "+-3" is
// refused explicitly because the rest would otherwise parse as -3.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// No value means the flag is absent; an empty list means it was given without numbers, which the
// constructor turns into 0 and 2. Pieces that aren't whole numbers are skipped, so "0,x, 3" gives
// 0 and 3. A following argument that starts with two dashes is taken as the next flag, while "-1"
// is still read as a number.
std::optional<std::vector<std::int64_t>> HouseArrangeDiagnostics::parseCuts(const std::vector<std::string>& arguments) {
    const auto flag = std::ranges::find(arguments, "--arrange");
    if (flag == arguments.end()) return std::nullopt;
    std::vector<std::int64_t> cuts;
    const auto value = std::next(flag);
    if (value == arguments.end() || value->starts_with("--")) return cuts;
    std::string_view rest = *value;
    while (true) {
        const auto comma = rest.find(',');
        const auto piece = trimmed(rest.substr(0, comma));
        if (auto number = wholeNumber(piece)) cuts.push_back(*number);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return cuts;
}

HouseArrangeDiagnostics::HouseArrangeDiagnostics(std::vector<std::int64_t> cuts, std::function<void(const std::string&)> log,
                                                 System system)
    : log_(std::move(log)),
      requested_(cuts.empty() ? std::vector<std::int64_t>{0, 2} : std::move(cuts)),
      system_(std::move(system)) {
    // elapsed subtracts start_, so this stores the clock's reading as long as start_ is still 0.
    // The time limits of all stages count from here, not from the start of run.
    start_ = elapsed();
    // Without both services there is no host, and run stops after its [A0] report. Code past that
    // point relies on host_ and statusItems being present.
    if (system_.statusItems && system_.defaults)
        host_ = std::make_shared<ArrangeHost>(static_cast<int>(requested_.size()), system_.statusItems, *system_.defaults,
                                              system_.showButtons);
}

HouseArrangeDiagnostics::~HouseArrangeDiagnostics() = default;

std::string HouseArrangeDiagnostics::iconList(const std::vector<MenuBarIcon>& icons) {
    std::string text;
    for (const auto& icon : icons) {
        if (!text.empty()) text += "  ";
        text += icon.name() + "@" + Diagnostics::whole(icon.frame.origin.x);
    }
    return text;
}

std::string HouseArrangeDiagnostics::listText(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) text += (i ? ", " : "") + std::to_string(numbers[i]);
    return text + "]";
}

Task<void> HouseArrangeDiagnostics::run() {
    const auto& screen = system_.screen;
    log_("\n=== Arranging (Settings flow), " + std::to_string(requested_.size()) +
         " dividers, icons right of each: " + listText(requested_));
    if (!system_.readIcons) co_return;
    const auto icons = co_await system_.readIcons(0.15);
    if (system_.bundleID &&
        std::ranges::any_of(icons, [&](const MenuBarIcon& icon) { return icon.bundleID == *system_.bundleID; }))
        log_("WARNING: another Kelvory is running and has menu bar items. Quit it first for clean results; continuing.");
    log_("[A0] Icons before (" + std::to_string(icons.size()) + "): " + iconList(icons));

    // [A0] the saved values other applications hold, against the placement rule's estimate.
    MenuBarSavedPositions::Found found;
    if (system_.loadSavedPositions) found = co_await system_.loadSavedPositions(icons);
    const auto trusted = MenuBarSavedValues::trusted(found.readings, {});
    std::string values;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto& frame = icons[i].frame;
        const double midX = frame.origin.x + frame.size.width * 0.5;
        // Icons centred left of 50 are left out, as an estimate from their position would say
        // nothing about their place in the bar.
        if (midX < 50) continue;
        const auto value = i < trusted.size() ? trusted[i] : std::nullopt;
        if (!values.empty()) values += "  ";
        // The estimate is the distance from the screen's right edge less 17, so values grow
        // towards the left. On a screen ending at 1512, an icon centred at 1300 gives 195.
        values += icons[i].name() + " " + (value ? Diagnostics::oneDecimal(*value) : std::string("\u2013")) + " / " +
                  Diagnostics::oneDecimal(screen.maxX - midX - 17);
    }
    log_("    saved value / estimate: " + values);
    // A reading that had a value but got no trusted one was rejected. The set counts an
    // application once, however many icons it has.
    std::set<long long> dropped;
    for (std::size_t i = 0; i < found.readings.size(); ++i)
        if (found.readings[i].value && !(i < trusted.size() && trusted[i])) dropped.insert(found.readings[i].app);
    std::string notRead = "    not read: ";
    if (found.skipped.empty()) {
        notRead += "no sandboxed or unchecked apps";
    } else {
        for (std::size_t i = 0; i < found.skipped.size(); ++i) notRead += (i ? ", " : "") + found.skipped[i];
        notRead += " (sandboxed or unchecked)";
    }
    if (!dropped.empty()) notRead += "; " + std::to_string(dropped.size()) + " app(s) dropped for breaking the order";
    log_(notRead);

    const auto plan = HouseStartingPlan::make(icons, trusted, {}, screen.maxX, system_.bundleID.value_or(""));
    if (!plan) {
        log_("SKIP: no third-party icons to arrange.");
        co_return;
    }
    if (!host_ || !system_.waitUntilSettled) {
        log_("SKIP: placing the test houses needs the application's status items.");
        co_return;
    }
    host_->note = log_;

    // [A1] placing like the first run, narrowing the bracket after a miss.
    auto spots = plan->spots;
    bool passed = false;
    std::optional<MenuBarLiveLayout> last;
    // Each round places all items, waits and judges where they landed. It ends on success, on a
    // bar that didn't settle, on a landing that can't be classed, after 40 s, or at the attempt
    // limit.
    for (int attempt = 1;; ++attempt) {
        // One value per divider plus one for the buttons, which take the last.
        const auto values = spots.values(host_->dividerCount() + 1);
        std::string dividerText;
        for (std::size_t i = 0; i + 1 < values.size(); ++i) dividerText += (i ? ", " : "") + Diagnostics::oneDecimal(values[i]);
        log_("\n[A1] Attempt " + std::to_string(attempt) + ": buttons at " + Diagnostics::oneDecimal(values.back()) +
             ", dividers at " + dividerText + " (between " + plan->describe() + "; range " +
             Diagnostics::oneDecimal(spots.lower) + "\u2013" + Diagnostics::oneDecimal(spots.upper) + ")");
        // The items of the missed attempt are removed first, so the new ones are created afresh at
        // the new values.
        if (attempt > 1) {
            host_->removeAll();
            co_await sleep(0.3, TimeBase::continuous);
            if (stopped_) co_return;
        }
        std::vector<double> dividerValues(values.begin(), values.end() - 1);
        std::ranges::reverse(dividerValues);  // house 1 gets the spot nearest the buttons
        host_->createItems(dividerValues, values.back());
        const auto settled = co_await system_.waitUntilSettled(host_, 6.0, 1.0, 1.0);
        if (stopped_) co_return;
        log_("    settled: " +
             (settled.settled ? std::string("yes") : "NO (" + settled.layout.readiness().value_or("kept moving") + ")") +
             " after " + Diagnostics::oneDecimal(elapsed()) + " s");
        logBar(settled.layout);
        if (attempt == 1) logShift(icons, settled.layout);
        const auto problem = settled.settled ? startingSpotsProblem(settled.layout, *plan) : std::nullopt;
        log_("    starting spots: " + (!settled.settled ? std::string("FAIL: the menu bar didn't settle")
                                       : problem       ? "FAIL: " + *problem
                                                       : "PASS (every item between " + plan->describe() + ", in order)"));
        last = settled.layout;
        passed = settled.settled && !problem;
        // An unsettled bar has no problem text either, so it also leaves the loop here, with
        // passed still false. Only a settled bar with misplaced items is worth another attempt.
        if (!problem) break;
        // Collected from the highest house down to the buttons, which is their intended order from
        // left to right.
        std::vector<ItemSpan> spans;
        for (int n = host_->dividerCount(); n >= 1; --n)
            for (const auto& item : settled.layout.own)
                if (const auto house = item.role.house(); house && *house == n) spans.push_back(item.span);
        if (const auto* buttons = settled.layout.buttonsItem()) spans.push_back(buttons->span);
        std::vector<MenuBarIcon> shown;
        for (const auto& live : settled.layout.icons) shown.push_back(live.icon);
        const auto landing = plan->landing(spans, shown);
        if (!landing) break;
        // The bracket is narrowed with the value of an outer item: the buttons' when the group
        // landed too far right, otherwise that of the outermost divider.
        if (*landing == HouseStartingSpots::Landing::tooFarRight) spots.update(*landing, values.back());
        else spots.update(*landing, values.front());
        if (elapsed() > 40) {
            log_("    no time for another attempt (" + Diagnostics::oneDecimal(elapsed()) + " s)");
            break;
        }
        if (attempt == HouseStartingSpots::maxAttempts) break;
    }
    record("starting spots", passed);
    // A failed starting placement doesn't end the test. Placing at cuts only needs the buttons and
    // all expected dividers to be present, since the placer moves them from wherever they are.
    if (last && last->buttonsItem() && last->coreLayout().arrangement(last->expectedDividers)) {
        co_await placeAtCuts(*last);
        if (stopped_) co_return;
    }
    co_await end(icons);
}

namespace {

std::vector<std::int64_t> cutList(const HouseArrangement& arrangement) {
    return {arrangement.cuts().begin(), arrangement.cuts().end()};
}

std::optional<HouseArrangement> arrangementOf(const MenuBarLiveLayout& layout) {
    return layout.coreLayout().arrangement(layout.expectedDividers);
}

}  // namespace

// Where no direct reader is supplied, waiting with all times at zero serves as a plain reading of
// the layout.
Task<MenuBarLiveLayout> HouseArrangeDiagnostics::readLayout() {
    if (system_.readLayout) {
        auto layout = co_await system_.readLayout(host_);
        co_return layout;
    }
    auto settled = co_await system_.waitUntilSettled(host_, 0, 0, 0);
    co_return std::move(settled.layout);
}

// Runs one placement with a fresh placer, then logs and records it. The record passes only if the
// safety verdict is fine too, but the outcome is returned whenever the items were placed, so later
// stages can go on. An empty result means either a stop or a failure; callers check stopped_ to
// tell them apart.
Task<std::optional<HouseDividerPlacing::Outcome>> HouseArrangeDiagnostics::place(HouseDividerPlacing::Target target,
                                                                               std::string name) {
    const auto settle = system_.waitUntilSettled;
    // The settling callback holds the host weakly, so the callback by itself doesn't keep the
    // temporary items alive.
    const std::weak_ptr<HouseDividerHost> weakHost = host_;
    HouseDividerPlacer placer(
        host_, 3, 5.0, host_ ? host_->note : nullptr,
        [settle, weakHost](double timeout, double first, double stable) {
            return settle(weakHost.lock(), timeout, first, stable);
        },
        [](const std::string&) { return std::string("the test icon"); });
    const double began = elapsed();
    const auto outcome = co_await placer.place(std::move(target));
    if (stopped_) co_return std::nullopt;
    const auto verdict = safetyVerdict();
    log_("    \u2192 " + std::string(outcome.placed ? "PASS" : "FAIL") + " in " + std::to_string(outcome.rounds) +
         " round(s), " + Diagnostics::oneDecimal(elapsed() - began) + " s; safety " + Diagnostics::verdictText(verdict) +
         (outcome.problem ? "; " + *outcome.problem : std::string()));
    logBar(outcome.layout);
    record(name, outcome.placed && verdict == SafetyVerdict::ok());
    if (!outcome.placed) co_return std::nullopt;
    co_return outcome;
}

Task<void> HouseArrangeDiagnostics::placeAtCuts(MenuBarLiveLayout reading) {
    const auto icons = reading.houseIcons();
    const int n = static_cast<int>(icons.size());
    const auto keys = reading.houseIconKeys();
    std::vector<int> cuts;
    // Requests count icons to the right of a divider, cuts count those to the left. With 7 icons,
    // requests 0 and 2 become cuts 7 and 5; a negative request counts as 0 and one above 7 gives
    // cut 0. Clamping happens in 64 bits, before the narrowing to int.
    for (const auto r : requested_) cuts.push_back(n - (r < 1 ? 0 : static_cast<int>(std::min<std::int64_t>(r, n))));
    const HouseArrangement base(n, cuts);
    log_("\n[A2] Placing at cuts " + listText(cutList(base)) + " (icons left of each divider, of " + std::to_string(n) + ")");
    HouseDividerPlacing::Target target{keys, base.cuts(), {}};
    const auto outcome = co_await place(std::move(target), "place");
    if (stopped_ || !outcome) co_return;
    const auto placed = arrangementOf(outcome->layout);
    const auto placedKeys = outcome->layout.houseIconKeys();
    if (!placed) co_return;

    // A second look after 2 s catches items that were in place at first and then moved.
    co_await sleep(2.0, TimeBase::continuous);
    if (stopped_) co_return;
    const auto reading2 = co_await readLayout();
    if (stopped_) co_return;
    // Icons may have come or gone during the wait, so the cuts are carried over to the new key
    // list before comparing. The old numbers could otherwise point at other boundaries.
    const HouseTarget wanted(base.remapped(keys, reading2.houseIconKeys()), {});
    const bool still = reading2.buttonsItem() && HousePlacementPlanner::isPlaced(reading2.coreLayout(), wanted);
    const auto now = arrangementOf(reading2);
    log_("    2 s later, still placed: " +
         (still ? std::string("YES") : "NO (now " + (now ? listText(cutList(*now)) : std::string("?")) + ")"));
    record("still placed 2 s later", still);

    // Each stage has its own time limit and is skipped by itself, so a slow run still reaches the
    // later checks and the final removal.
    if (elapsed() < 70) co_await closeAndOpen();
    else log_("\n[A4] SKIP: out of time (" + Diagnostics::oneDecimal(elapsed()) + " s)");
    if (stopped_) co_return;
    if (elapsed() < 80) co_await moveTestIcon();
    else log_("\n[A6] SKIP: out of time (" + Diagnostics::oneDecimal(elapsed()) + " s)");
    if (stopped_) co_return;
    co_await moveWall(*placed, placedKeys);
}

Task<void> HouseArrangeDiagnostics::closeAndOpen() {
    const auto reading = co_await readLayout();
    if (stopped_) co_return;
    const auto arrangement = arrangementOf(reading);
    if (!arrangement) {
        log_("\n[A4] SKIP: dividers not on screen");
        co_return;
    }
    const auto keys = reading.houseIconKeys();
    const int houses = arrangement->houseCount();
    log_("\n[A4] Closing and opening, cuts " + listText(cutList(*arrangement)));
    // With two houses the levels are 0, 1, 2 and 0 again, so closing is also checked after
    // everything was open. Level 0 therefore appears twice in the results.
    std::vector<int> levels;
    for (int level = 0; level <= houses; ++level) levels.push_back(level);
    levels.push_back(0);
    for (const int level : levels) {
        host_->setLevel(level, false);
        // Icons need time to follow a level change, so a wrong picture is read again every 0.3 s
        // until it is right or 4 s have passed. The last reading is the one logged.
        const double deadline = elapsed() + 4.0;
        std::string entries;
        bool passed = false;
        while (true) {
            co_await sleep(0.3, TimeBase::continuous);
            if (stopped_) co_return;
            const auto icons = co_await system_.readIcons(0.15);
            if (stopped_) co_return;
            std::vector<std::string> iconKeys;
            for (const auto& icon : icons) iconKeys.push_back(iconKey(icon));
            // Icons of one application can share a key. They are made unique before the lookup so
            // that two of them aren't mistaken for one.
            iconKeys = MenuBarIconKeys::uniqued(iconKeys);
            std::map<std::string, const MenuBarIcon*> byKey;
            for (std::size_t i = 0; i < icons.size(); ++i) byKey.emplace(iconKeys[i], &icons[i]);
            entries.clear();
            passed = true;
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // An icon is hidden while the level is below its section number: one in section 2
                // is hidden at levels 0 and 1 and shown at 2, and section 0 is never hidden.
                const bool expectedHidden = level < arrangement->section(static_cast<int>(i));
                const auto found = byKey.find(keys[i]);
                if (!entries.empty()) entries += " ";
                if (found == byKey.end()) {
                    entries += keys[i] + "=missing";
                    passed = false;
                    continue;
                }
                const auto& frame = found->second->frame;
                const bool hidden = frame.origin.x + frame.size.width * 0.5 < -100;
                entries += found->second->name() + "=" + (hidden ? "hidden" : "shown") + (hidden != expectedHidden ? "\u2717" : "");
                if (hidden != expectedHidden) passed = false;
            }
            if (passed || elapsed() >= deadline) break;
        }
        log_("    level " + std::to_string(level) + ": " + entries + "  safety=" + Diagnostics::verdictText(safetyVerdict()) + "  \u2192 " +
             (passed ? "PASS" : "FAIL") + " (" + Diagnostics::oneDecimal(elapsed()) + " s)");
        record("level " + std::to_string(level), passed);
    }
    host_->setLevel(0, true);
    // Boundaries can be compared only with every divider back on screen, so the bar has to settle
    // before the cuts are read.
    const auto settled = co_await system_.waitUntilSettled(host_, 5.0, 0.3, 0.25);
    if (stopped_) co_return;
    const auto now = arrangementOf(settled.layout);
    const bool same = settled.settled && now && now->cuts() == arrangement->cuts();
    log_("    dividers back at the same boundaries after hiding and showing: " + std::string(same ? "YES" : "NO") +
         " (now " + (now ? listText(cutList(*now)) : std::string("not all on screen")) + ")");
    record("positions survive hide/show", same);
}

Task<void> HouseArrangeDiagnostics::moveTestIcon() {
    // The position the application saved is preferred; the one macOS keeps is the fallback.
    auto value = system_.statusItems->savedPosition(ArrangeHost::buttonsName);
    if (!value) value = system_.statusItems->preferredPosition(ArrangeHost::buttonsName);
    if (!value) {
        log_("\n[A6] SKIP: the buttons have no saved position");
        co_return;
    }
    log_("\n[A6] A Kelvory icon (like Keep Awake's cup) into the outermost house and back, without recreating it");
    // Values grow towards the left, so half a point more than the buttons' value asks for a spot
    // just to their left.
    const auto made = host_->makeTestIcon(*value + 0.5);
    const auto settled = co_await system_.waitUntilSettled(host_, 6.0, 1.0, 1.0);
    if (stopped_) co_return;
    const auto target = HousePlacementPlanner::currentTarget(settled.layout.coreLayout(), settled.layout.expectedDividers);
    if (!settled.settled || !target || !target->items.contains(ArrangeHost::iconName)) {
        log_("    FAIL: the icon didn't settle on screen (" + settled.layout.readiness().value_or("not found") + ")");
        record("icon appears", false);
        co_return;
    }
    const auto& spot = target->items.at(ArrangeHost::iconName);
    log_("    starts in gap " + std::to_string(spot.cut) + " of " + std::to_string(target->arrangement.iconCount()) +
         ", section " + std::to_string(spot.section) + " (0 = always visible)");
    const int houses = target->arrangement.houseCount();
    const auto moved = target->movingOwnIcon(ArrangeHost::iconName, houses);
    HouseDividerPlacing::Target into{settled.layout.houseIconKeys(), moved.arrangement.cuts(), moved.items};
    std::string intoName = "icon into House " + std::to_string(houses);
    const auto outcome = co_await place(std::move(into), std::move(intoName));
    if (stopped_) co_return;
    // Comparing the handles shows that the move kept the very item made above instead of replacing
    // it with a new one.
    const bool kept = host_->icon() && host_->icon() == made && made->isVisible();
    log_("    same NSStatusItem, still visible: " + std::string(kept ? "YES" : "NO"));
    record("icon object kept", kept);
    if (!outcome) co_return;
    const auto target2 = HousePlacementPlanner::currentTarget(outcome->layout.coreLayout(), outcome->layout.expectedDividers);
    if (!target2) co_return;
    host_->setLevel(0, false);
    bool hidden = false;
    double x = 0;
    // Up to 15 looks, 0.2 s apart, give the icon about 3 s to leave. It counts as hidden only when
    // its right edge is below 0; a missing window doesn't count.
    for (int check = 0; check < 15 && !hidden; ++check) {
        co_await sleep(0.2, TimeBase::continuous);
        if (stopped_) co_return;
        const auto window = made->buttonWindow();
        x = window ? window->minX() : 0;
        hidden = window && window->maxX() < 0;
    }
    log_("    hidden while every house is closed: " + std::string(hidden ? "YES" : "NO") + " (x = " + Diagnostics::whole(x) + ")");
    record("icon hides with its house", hidden);
    host_->setLevel(0, true);
    if (elapsed() < 95) {
        // Section 0 is the part that is always visible. The new target starts from the layout
        // after the first move, so the cuts match the icon keys sent with them.
        const auto back = target2->movingOwnIcon(ArrangeHost::iconName, 0);
        HouseDividerPlacing::Target home{outcome->layout.houseIconKeys(), back.arrangement.cuts(), back.items};
        co_await place(std::move(home), "icon back to always visible");
    } else {
        log_("    SKIP moving it back: out of time (" + Diagnostics::oneDecimal(elapsed()) + " s)");
    }
}

// Moves the outermost divider past one icon and back again. Both targets use placedKeys, the list
// placed was counted in, so the two must be passed in from the same layout.
Task<void> HouseArrangeDiagnostics::moveWall(HouseArrangement placed, std::vector<std::string> placedKeys) {
    const int houses = placed.houseCount();
    // If the boundary is 5, the divider is asked to go to 4. An arrangement that comes back
    // unchanged means there was no room on the left.
    const auto moved = placed.movingWall(houses, placed.boundary(houses) - 1);
    if (moved == placed) {
        log_("\n[A3] SKIP: |" + std::to_string(houses) + " is already at the far left");
        co_return;
    }
    if (elapsed() >= 92) {
        log_("\n[A3] SKIP: out of time (" + Diagnostics::oneDecimal(elapsed()) + " s)");
        co_return;
    }
    log_("\n[A3] Moving |" + std::to_string(houses) + " one icon left, then back");
    HouseDividerPlacing::Target leftward{placedKeys, moved.cuts(), {}};
    const auto left = co_await place(std::move(leftward), "move left");
    if (stopped_ || !left) co_return;
    if (elapsed() < 100) {
        HouseDividerPlacing::Target back{placedKeys, placed.cuts(), {}};
        co_await place(std::move(back), "move back");
    } else
        log_("    SKIP move back: out of time (" + Diagnostics::oneDecimal(elapsed()) + " s)");
}

// The flag is set before the items go, so a suspended run gives up at its next check instead of
// working on with removed items. end calls the host directly because it still has to compare and
// report.
void HouseArrangeDiagnostics::removeAll() {
    stopped_ = true;
    if (host_) host_->removeAll();
}

double HouseArrangeDiagnostics::elapsed() const {
    return (system_.clock ? toSeconds(system_.clock->continuous()) : 0) - start_;
}

void HouseArrangeDiagnostics::record(const std::string& check, bool passed) {
    results_.push_back(check + " " + (passed ? "PASS" : "FAIL"));
}

// Not unique by itself: icons without an identifier share their application's bundle ID. Code that
// builds lookups from these keys passes them through uniqued first.
std::string HouseArrangeDiagnostics::iconKey(const MenuBarIcon& icon) {
    return icon.identifier.empty() ? icon.bundleID : icon.identifier;
}

std::string HouseArrangeDiagnostics::ownLabel(const MenuBarOwnItem& item) {
    if (const auto house = item.role.house()) return "|" + std::to_string(*house);
    if (const auto* name = item.role.autosaveName()) return "[" + *name + "]";
    return "\u2302";
}

// Reads the windows as they are now, not from a stored layout. Dividers that aren't visible are
// left out, while a visible one without a window is passed on as an empty entry, so the verdict
// can take it into account.
SafetyVerdict HouseArrangeDiagnostics::safetyVerdict() const {
    std::optional<ItemSpan> buttons;
    std::vector<std::optional<ItemSpan>> dividers;
    if (host_) {
        if (host_->buttons())
            if (auto window = host_->buttons()->buttonWindow()) buttons = ItemSpan{window->minX(), window->maxX()};
        for (const auto& divider : host_->dividers()) {
            if (!divider || !divider->isVisible()) continue;
            const auto window = divider->buttonWindow();
            dividers.push_back(window ? std::optional(ItemSpan{window->minX(), window->maxX()}) : std::nullopt);
        }
    }
    return Safety::verdict(buttons, dividers, system_.screen.visibleMinX, system_.screen.maxX);
}

void HouseArrangeDiagnostics::logBar(const MenuBarLiveLayout& layout) {
    struct Entry {
        double x;
        std::string text;
    };
    std::vector<Entry> entries;
    for (const auto& live : layout.icons) {
        if (live.placement == MenuBarIconPlacement::hiddenByMacOS) continue;
        const auto& f = live.icon.frame;
        std::string text = live.icon.name() + "@" + Diagnostics::whole(f.origin.x);
        if (live.savedPosition) text += "=" + Diagnostics::oneDecimal(*live.savedPosition);
        entries.push_back({f.origin.x + f.size.width * 0.5, text});
    }
    for (const auto& item : layout.own) {
        std::string text = ownLabel(item) + "@" + Diagnostics::whole(item.span.minX) + "=" +
                           (item.savedPosition ? Diagnostics::oneDecimal(*item.savedPosition) : std::string("?"));
        std::optional<std::string> key;
        if (const auto house = item.role.house()) {
            // Houses count from 1 and names from 0, so house 1 uses the first name. A number
            // outside the host's range gets no key and so no comparison.
            if (host_ && *house >= 1 && *house <= host_->dividerCount()) key = host_->names()[static_cast<std::size_t>(*house - 1)];
        } else if (const auto* name = item.role.autosaveName()) {
            if (!name->empty()) key = *name;
        } else {
            key = ArrangeHost::buttonsName;
        }
        // The value macOS holds is shown only when it differs from the item's saved one by more
        // than 0.01, which keeps the line short in the normal case.
        if (key && item.savedPosition && system_.statusItems)
            if (auto macOS = system_.statusItems->preferredPosition(*key); macOS && std::abs(*macOS - *item.savedPosition) > 0.01)
                text += " (macOS key " + Diagnostics::oneDecimal(*macOS) + ")";
        entries.push_back({item.midX(), text});
    }
    std::ranges::stable_sort(entries, {}, &Entry::x);
    std::string bar;
    for (const auto& entry : entries) bar += (bar.empty() ? "" : "  ") + entry.text;
    log_("    bar: " + bar);
    if (auto arrangement = layout.coreLayout().arrangement(layout.expectedDividers)) {
        std::vector<std::int64_t> cuts(arrangement->cuts().begin(), arrangement->cuts().end());
        log_("    cuts now: " + listText(cuts) + " of " + std::to_string(arrangement->iconCount()));
    }
}

// Sets the real displacement of the icons beside two predictions, one from the items' windows and
// one from their wider footprints. An icon centred at 1200 before and 1130 now is logged as moved
// 70, and a good prediction comes close to that.
void HouseArrangeDiagnostics::logShift(const std::vector<MenuBarIcon>& first, const MenuBarLiveLayout& layout) {
    std::vector<std::string> firstKeys;
    for (const auto& icon : first) firstKeys.push_back(iconKey(icon));
    firstKeys = MenuBarIconKeys::uniqued(firstKeys);
    std::map<std::string, const MenuBarIcon*> before;
    for (std::size_t i = 0; i < first.size(); ++i) before.emplace(firstKeys[i], &first[i]);
    std::vector<ItemSpan> own, icons;
    for (const auto& item : layout.own) own.push_back(item.span);
    for (const auto& live : layout.icons) icons.push_back({live.icon.frame.origin.x, live.icon.frame.origin.x + live.icon.frame.size.width});
    const auto footprints = Placement::spreading(own, icons);
    auto houseIcons = layout.houseIcons();
    // Only the last four are logged, those at the right end of the list.
    if (houseIcons.size() > 4) houseIcons.erase(houseIcons.begin(), houseIcons.end() - 4);
    std::string shift;
    for (const auto& live : houseIcons) {
        const auto at = before.find(live.key);
        if (at == before.end()) continue;
        const double now = live.icon.frame.origin.x + live.icon.frame.size.width * 0.5;
        const double then = at->second->frame.origin.x + at->second->frame.size.width * 0.5;
        shift += (shift.empty() ? "" : "; ") + live.icon.name() + ": moved " + Diagnostics::whole(then - now) +
                 " pt, windows say " + Diagnostics::whole(Placement::adjustedX(now, own) - now) + ", footprints say " +
                 Diagnostics::whole(Placement::adjustedX(now, footprints) - now);
    }
    log_("    shift caused by Kelvory's items: " + shift);
    std::string items;
    for (std::size_t k = 0; k < layout.own.size() && k < footprints.size(); ++k)
        items += (items.empty() ? "" : "; ") + ownLabel(layout.own[k]) + " window " +
                 Diagnostics::whole(layout.own[k].span.maxX - layout.own[k].span.minX) + " / footprint " +
                 Diagnostics::whole(footprints[k].maxX - footprints[k].minX);
    log_("    Kelvory's items: " + items);
}

// Returns the first thing found wrong, or nothing if all items lie between the plan's neighbours
// and in order. Missing items are reported before positions are compared.
std::optional<std::string> HouseArrangeDiagnostics::startingSpotsProblem(const MenuBarLiveLayout& layout,
                                                                         const HouseStartingPlan& plan) const {
    const auto* buttons = layout.buttonsItem();
    if (!buttons) return "the house buttons aren't on screen";
    struct Expected {
        std::string label;
        ItemSpan span;
    };
    std::vector<Expected> expected;
    const int count = host_ ? host_->dividerCount() : 0;
    for (int n = count; n >= 1; --n) {
        const auto found = std::ranges::find_if(layout.own, [&](const MenuBarOwnItem& item) {
            const auto house = item.role.house();
            return house && *house == n;
        });
        if (found == layout.own.end()) return "|" + std::to_string(n) + " isn't on screen";
        expected.push_back({"|" + std::to_string(n), found->span});
    }
    expected.push_back({"the buttons", buttons->span});
    // Both key and process ID must match, so another copy of the same application isn't taken for
    // the planned neighbour.
    const auto same = [&](const MenuBarIcon& wanted) -> const MenuBarIcon* {
        for (const auto& live : layout.icons)
            if (iconKey(live.icon) == iconKey(wanted) && live.icon.pid == wanted.pid) return &live.icon;
        return nullptr;
    };
    // Edges allow 4 points of overlap: a left neighbour at 1000 that is 30 wide sets the limit at
    // 1026. A neighbour no longer found leaves its side unchecked.
    std::optional<double> leftEdge, rightEdge;
    if (const auto* left = same(plan.left)) leftEdge = left->frame.origin.x + left->frame.size.width - 4;
    if (plan.right)
        if (const auto* right = same(*plan.right)) rightEdge = right->frame.origin.x + 4;
    for (const auto& item : expected) {
        if (leftEdge && item.span.minX < *leftEdge) return item.label + " landed left of " + plan.left.name();
        if (rightEdge && item.span.maxX > *rightEdge) return item.label + " landed right of " + plan.right->name() + " (wrong side)";
    }
    // Equal centres also count as out of order, because the left one must be strictly smaller.
    for (std::size_t i = 0; i + 1 < expected.size(); ++i)
        if (!(expected[i].span.midX() < expected[i + 1].span.midX()))
            return expected[i].label + " isn't left of " + expected[i + 1].label;
    return std::nullopt;
}

// Removes the temporary items, gives the bar 0.8 s to close up and compares the icon order with
// the first reading.
Task<void> HouseArrangeDiagnostics::end(std::vector<MenuBarIcon> first) {
    if (host_) host_->removeAll();
    co_await sleep(0.8, TimeBase::continuous);
    if (stopped_) co_return;
    const auto after = co_await system_.readIcons(0.15);
    if (stopped_) co_return;
    const auto keysOf = [](const std::vector<MenuBarIcon>& icons) {
        std::vector<std::string> keys;
        for (const auto& icon : icons) keys.push_back(iconKey(icon));
        return MenuBarIconKeys::uniqued(keys);
    };
    const auto beforeKeys = keysOf(first), afterKeys = keysOf(after);
    const auto in = [](const std::vector<std::string>& keys, const std::string& key) { return std::ranges::find(keys, key) != keys.end(); };
    // Only icons present both times are compared, so an application starting or quitting meanwhile
    // doesn't fail the check. With A B C before and A C D after, both lists are A C: the order is
    // restored, and +D and −B are merely logged.
    std::vector<std::string> beforeCommon, afterCommon;
    std::string went, came;
    for (const auto& key : beforeKeys) {
        if (in(afterKeys, key)) beforeCommon.push_back(key);
        else went += (went.empty() ? "" : " ") + std::string("\u2212") + key;
    }
    for (const auto& key : afterKeys) {
        if (in(beforeKeys, key)) afterCommon.push_back(key);
        else came += (came.empty() ? "" : " ") + std::string("+") + key;
    }
    const bool restored = beforeCommon == afterCommon;
    log_(std::string("\n[A5] Removed temporary items. Icon order restored: ") + (restored ? "YES" : "NO"));
    if (!came.empty() || !went.empty())
        log_("    icons that came or went during the run (not counted): " + came + (came.empty() || went.empty() ? "" : " ") + went);
    if (!restored) log_("    after: " + iconList(after));
    record("order restored", restored);
    std::string summary;
    for (const auto& result : results_) summary += (summary.empty() ? "" : ", ") + result;
    log_("\nARRANGE SUMMARY (" + Diagnostics::oneDecimal(elapsed()) + " s): " + summary);
}

}  // namespace kelvory
