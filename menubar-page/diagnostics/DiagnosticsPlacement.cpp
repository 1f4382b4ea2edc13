// The placement steps of the self-test: three temporary items placed among four test icons by
// preferred-position values, houses closed level by level, a divider moved, what Accessibility
// reports with everything open, and where a new application's icon lands while houses are closed.
#include <signal.h>

#include <algorithm>
#include <array>
#include <map>

#include "app/StatusItems.hpp"
#include "menubar-model/MenuBarSavedValues.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-page/diagnostics/DiagnosticsState.hpp"
#include "platform/appkit/StatusBarPort.hpp"

namespace kelvory {

namespace {

// A divider this long pushes whatever stands to its left off the screen, which is how applyLevel
// closes a house; length 0 opens it again. It has to stay wider than the screen, or icons to the
// left could remain in view.
constexpr double closedLength = 10000;
// These three strings are keys as well as labels: make looks them up in itemNames(), items is
// indexed by them, and checkOrder compares them with the keys of its expected order. A changed
// string has to match in all those places.
const std::string dividerOne = "|1";
const std::string dividerTwo = "|2";
const std::string buttons = "\u2302";
// Which of the test icons a, b, c, d are to be off the screen at levels 0, 1 and 2.
constexpr bool hiddenAt[3][4] = {{true, true, true, false}, {true, true, false, false}, {false, false, false, false}};
// Milliseconds after the probe starts, in rising order, because runProbe sleeps for the difference
// between neighbours. The first one matches the fixed 500 ms pause before its loop.
constexpr int probeTimes[4] = {500, 1000, 1800, 3000};

double midX(const CGRect& r) { return r.origin.x + r.size.width * 0.5; }

// When two icons share a test key, try_emplace keeps the first and ignores the later one.
std::map<std::string, MenuBarIcon> byKey(const std::vector<MenuBarIcon>& icons) {
    std::map<std::string, MenuBarIcon> map;
    for (const auto& icon : icons) map.try_emplace(Diagnostics::testKey(icon), icon);
    return map;
}

}  // namespace

// Registers the new item in items under its report name, where span, applyLevel and checkOrder
// find it. A failed creation is not registered, so waitForItemsToSettle doesn't wait for it. The
// report must be a name itemNames() knows, since at() throws otherwise.
std::shared_ptr<StatusItemHandle> Diagnostics::State::make(const std::string& report, double position, double length) {
    if (!system_.statusItems) return nullptr;
    auto item = system_.statusItems->make(itemNames().at(report), position, length);
    if (item) items[report] = item;
    return item;
}

std::optional<ItemSpan> Diagnostics::State::span(const std::string& report) const {
    const auto at = items.find(report);
    if (at == items.end() || !at->second) return std::nullopt;
    const auto window = at->second->buttonWindow();
    if (!window) return std::nullopt;
    return ItemSpan{window->minX(), window->maxX()};
}

// The icons must come in screen order from left to right, as the expected orders and the hiddenAt
// table are built on that. They are taken by value so that they live in the coroutine's own frame
// across suspensions. Each wait is followed by a check for an abort, so no later step touches the
// menu bar after one.
Task<void> Diagnostics::State::runPlacementSteps(MenuBarIcon a, MenuBarIcon b, MenuBarIcon c, MenuBarIcon d) {
    const auto& screen = system_.screen;
    const auto value = [&](double x) { return Placement::value(x, screen.maxX); };
    const auto mean = [](double x, double y) { return (x + y) * 0.5; };

    // A test icon's value: its application's saved one where that can be read and trusted
    // (macOS places by it, whether or not it follows the icon's position), else its position's.
    std::map<std::string, double> saved;
    if (system_.loadSavedPositions) {
        const std::vector<MenuBarIcon> tested{a, b, c, d};
        const auto found = co_await system_.loadSavedPositions(tested);
        if (aborted) co_return;
        const auto trusted = MenuBarSavedValues::trusted(found.readings, {});
        for (std::size_t i = 0; i < tested.size() && i < trusted.size(); ++i)
            if (trusted[i]) saved[testKey(tested[i])] = *trusted[i];
    }
    // A saved value wins over the position: when one is known, x is ignored entirely.
    const auto valueOf = [&](const MenuBarIcon& icon, double x) {
        const auto known = saved.find(testKey(icon));
        return known != saved.end() ? known->second : value(x);
    };

    // [1] placing
    const double p1 = mean(valueOf(c, midX(c.frame)), valueOf(d, midX(d.frame)));
    // The buttons go halfway between d and |1, so they land to the right of that divider. With c
    // at 300 and d at 200, |1 gets 250 and the buttons 225.
    const double pb = mean(valueOf(d, midX(d.frame)), p1);
    const double p2 = mean(valueOf(b, midX(b.frame)), valueOf(c, midX(c.frame)));
    log("\n[1] Placing |1 at " + oneDecimal(p1) + " (between " + c.appAndLabel() + " and " + d.appAndLabel() +
        "), \u2302 at " + oneDecimal(pb) + ", |2 at " + oneDecimal(p2) + " (between " + b.appAndLabel() + " and " +
        c.appAndLabel() + ")");
    // Both dividers start at length 0, so nothing is hidden while the order is being checked.
    make(dividerOne, p1, 0);
    if (auto item = make(buttons, pb, StatusItems::variableLength); item && item->button() && system_.showButtons)
        system_.showButtons(*item, 2, 2);
    make(dividerTwo, p2, 0);
    double settled = co_await waitForItemsToSettle(6.0);
    if (aborted) co_return;
    log("    items settled after " + oneDecimal(settled) + " s");
    // Named first: g++ 12 can't keep a braced list alive across a suspension.
    std::vector<std::string> placementOrder{testKey(b), dividerTwo, testKey(c), dividerOne, buttons, testKey(d)};
    const bool placed = co_await checkOrder(std::move(placementOrder), "placement");
    if (aborted) co_return;
    log("    safety verdict for these buttons: " + safetyText());

    // [2] stacked opening
    log("\n[2] Stacked opening (expected: level 0 hides a,b,c; level 1 shows c; level 2 shows all)");
    // The steps run levels 0, 1, 2 and then 0 again, so closing is also tested after everything
    // has been open.
    for (int step = 0; step < 4; ++step) {
        const int level = step == 3 ? 0 : step;
        applyLevel(level);
        if (!co_await pause(450)) co_return;
        const auto reading = byKey(co_await system_.readIcons(0));
        if (aborted) co_return;
        bool pass = true;
        std::string texts;
        std::vector<const MenuBarIcon*> tested;
        tested.push_back(&a);
        tested.push_back(&b);
        tested.push_back(&c);
        tested.push_back(&d);
        for (std::size_t i = 0; i < tested.size(); ++i) {
            const std::string letter(1, static_cast<char>('a' + i));
            if (!texts.empty()) texts += "  ";
            const auto found = reading.find(testKey(*tested[i]));
            if (found == reading.end()) {
                texts += letter + "=missing";
                pass = false;
                continue;
            }
            const auto now = Diagnostics::state(found->second.frame, screen);
            texts += letter + "=" + stateText(now) + "@" + whole(found->second.frame.origin.x);
            // Only offScreen counts as hidden. An icon behind the notch therefore passes where the
            // table expects it to be open, and fails where it should be hidden.
            if ((now == IconState::offScreen) != hiddenAt[level][i]) pass = false;
        }
        log("    level " + std::to_string(level) + ": " + texts + "  safety=" + safetyText() + "  \u2192 " +
            (pass ? "PASS" : "FAIL"));
    }
    // The loop ended at level 0 with a, b and c pushed away. Everything has to be open again
    // before their centres can be measured for the move.
    applyLevel(2);
    if (!co_await pause(450)) co_return;

    // [3] moving |2
    log("\n[3] Moving |2 to between " + a.appAndLabel() + " and " + b.appAndLabel());
    // The local pointer keeps the item alive after it leaves the map, until the status bar has
    // removed it. With the entry gone, the spans and the settling below no longer count the old
    // divider.
    if (auto at = items.find(dividerTwo); at != items.end()) {
        auto item = at->second;
        items.erase(at);
        if (item && system_.statusItems) system_.statusItems->bar().removeItem(*item);
    }
    const auto kept = system_.statusItems ? system_.statusItems->preferredPosition(itemNames().at(dividerTwo)) : std::nullopt;
    log("    saved position after removing the item: " + (kept ? oneDecimal(*kept) : std::string("WIPED by macOS")));
    if (!co_await pause(300)) co_return;
    const auto now = byKey(co_await system_.readIcons(0));
    if (aborted) co_return;
    // |2 is left out because it has just been removed; only items still in the bar can be shifting
    // the icons now.
    std::vector<ItemSpan> own;
    if (auto s = span(dividerOne)) own.push_back(*s);
    if (auto s = span(buttons)) own.push_back(*s);
    const auto centreNow = [&](const MenuBarIcon& icon) {
        const auto found = now.find(testKey(icon));
        return found != now.end() ? midX(found->second.frame) : midX(icon.frame);
    };
    // The icons have been displaced by the temporary items, so their present centres are corrected
    // for those items' spans before being turned into values. An icon absent from the new reading
    // falls back to its centre from before the test.
    const double aNow = centreNow(a), bNow = centreNow(b);
    const double aCorr = Placement::adjustedX(aNow, own), bCorr = Placement::adjustedX(bNow, own);
    log("    a centre now " + whole(aNow) + " \u2192 corrected " + whole(aCorr) + " (before Kelvory: " +
        whole(midX(a.frame)) + "); b now " + whole(bNow) + " \u2192 " + whole(bCorr) + " (before: " +
        whole(midX(b.frame)) + ")");
    const double corrected = mean(valueOf(a, aCorr), valueOf(b, bCorr));
    // Worked out only for comparison in the log; the divider is placed with the corrected value.
    const double fromBefore = mean(value(midX(a.frame)), value(midX(b.frame)));
    log("    position from corrected estimate " + oneDecimal(corrected) + "; from positions before Kelvory " +
        oneDecimal(fromBefore) + "; using corrected");
    make(dividerTwo, corrected, 0);
    settled = co_await waitForItemsToSettle(6.0);
    if (aborted) co_return;
    log("    items settled after " + oneDecimal(settled) + " s");
    std::vector<std::string> moveOrder{testKey(a), dividerTwo, testKey(b), testKey(c), dividerOne, buttons, testKey(d)};
    const bool moved = co_await checkOrder(std::move(moveOrder), "move");
    if (aborted) co_return;

    // [4] everything open
    log("\n[4] Everything open \u2014 what Accessibility reports for icons pushed past the notch");
    const auto open = co_await system_.readIcons(0);
    if (aborted) co_return;
    std::string described;
    int behind = 0, off = 0, overlapping = 0;
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (!described.empty()) described += "  ";
        described += describeIcon(open[i], screen);
        const auto s = Diagnostics::state(open[i].frame, screen);
        if (s == IconState::behindNotch) ++behind;
        if (s == IconState::offScreen) ++off;
        // Neighbours are compared in the order readIcons returned them, with 4 points of
        // tolerance. An icon at 100 that is 30 wide overlaps one starting at 125, since 126 > 125,
        // but not one starting at 126.
        if (i + 1 < open.size() && open[i].frame.origin.x + open[i].frame.size.width - 4 > open[i + 1].frame.origin.x)
            ++overlapping;
    }
    log("    " + described);
    log("    behind notch: " + std::to_string(behind) + ", off-screen: " + std::to_string(off) +
        ", overlapping neighbours: " + std::to_string(overlapping));

    // [5] a new icon while hidden
    log("\n[5] New icon while hidden (default-house check)");
    if (!system_.probePath) {
        log("    SKIP: no --probe helper given");
    } else {
        // The houses are closed before the probe starts, so its icon appears while icons are
        // hidden, which is the case under test.
        applyLevel(0);
        if (!co_await pause(450)) co_return;
        co_await runProbe(*system_.probePath);
        if (aborted) co_return;
    }

    log(std::string("\nSUMMARY: placement ") + (placed ? "PASS" : "FAIL") + ", move " + (moved ? "PASS" : "FAIL") +
        " \u2014 details above");
}

// Returns the seconds waited, not whether the items settled: a result at or above the limit means
// time ran out. Success needs a window for every item, each with its left edge at 50 or more, and
// positions unchanged for 0.3 s. An abort also returns early, so callers check aborted afterwards.
Task<double> Diagnostics::State::waitForItemsToSettle(double limit) {
    const double start = now();
    double lastChange = start;
    std::vector<double> previous;
    while (true) {
        const double elapsed = now() - start;
        if (elapsed >= limit) co_return elapsed;
        std::vector<double> positions;
        for (const auto& [name, item] : items)
            if (auto s = span(name)) positions.push_back(s->minX);
        const bool ready = positions.size() >= items.size() &&
                           std::ranges::all_of(positions, [](double x) { return x >= 50; });
        // Sorting makes the comparison about the set of positions, not about which item holds
        // which one.
        std::ranges::sort(positions);
        if (positions != previous) {
            previous = positions;
            lastChange = now();
        }
        if (ready && now() - lastChange >= 0.3) co_return now() - start;
        if (!co_await pause(100)) co_return now() - start;
    }
}

// Merges the icons Accessibility reports with the temporary items, sorts them by centre and looks
// for the expected keys as a run in the result. It also returns false on an abort, so callers must
// check aborted before reading false as a failure.
Task<bool> Diagnostics::State::checkOrder(std::vector<std::string> expected, std::string name) {
    struct Entry {
        double x;
        std::string key, name;
    };
    std::vector<Entry> entries;
    for (const auto& icon : co_await system_.readIcons(0))
        entries.push_back({midX(icon.frame), testKey(icon), icon.appAndLabel()});
    if (aborted) co_return false;
    // An item without a window is left out, so an expected order that names it can't be matched.
    for (const auto& [report, item] : items)
        if (auto s = span(report)) entries.push_back({s->midX(), report, report});
    std::ranges::stable_sort(entries, {}, &Entry::x);
    std::vector<std::string> keys;
    std::string actual;
    for (const auto& entry : entries) {
        keys.push_back(entry.key);
        if (!actual.empty()) actual += "  ";
        actual += entry.name + "@" + whole(entry.x);
    }
    const bool pass = containsRun(keys, expected);
    log("    actual: " + actual);
    log("    RESULT " + name + ": " + (pass ? "PASS" : "FAIL"));
    co_return pass;
}

std::string Diagnostics::State::safetyText() const {
    return verdictText(Safety::verdict(span(buttons), {span(dividerOne), span(dividerTwo)}, system_.screen.visibleMinX,
                                       system_.screen.maxX));
}

// At most one divider is long at a time. Level 0 stretches |1, which pushes a, b, |2 and c away
// together, so |2 can stay short. Level 1 stretches only |2, leaving c in view, and level 2 opens
// both. Items that are missing are skipped.
void Diagnostics::State::applyLevel(int level) {
    if (auto at = items.find(dividerOne); at != items.end() && at->second) at->second->setLength(level > 0 ? 0 : closedLength);
    if (auto at = items.find(dividerTwo); at != items.end() && at->second) at->second->setLength(level == 1 ? closedLength : 0);
    if (auto at = items.find(buttons); at != items.end() && at->second && at->second->button() && system_.showButtons)
        system_.showButtons(*at->second, level, 2);
}

Task<void> Diagnostics::State::runProbe(std::string path) {
    auto started = ChildProcess::spawn({.executable = path,
                                        .arguments = {path, "4"},
                                        .standardInput = ChildProcess::Stdio::null,
                                        .standardOutput = ChildProcess::Stdio::null,
                                        .standardError = ChildProcess::Stdio::null});
    if (!started) {
        log("    could not start probe: " + started.error().message());
        co_return;
    }
    // The process moves into the shared state, so it isn't tied to this coroutine's frame and
    // other methods can still reach it.
    probe.emplace(std::move(*started));
    const pid_t pid = probe->pid();
    if (!co_await pause(500)) co_return;
    for (std::size_t i = 0; i < std::size(probeTimes); ++i) {
        const int t = probeTimes[i];
        const auto reading = co_await system_.readIcons(0);
        if (aborted) co_return;
        // The process ID identifies the new icon, since its key isn't known beforehand.
        const auto found = std::ranges::find(reading, pid, &MenuBarIcon::pid);
        if (found == reading.end()) {
            log("    t=" + std::to_string(t) + " ms: probe icon not found via Accessibility");
        } else {
            const double centre = midX(found->frame);
            const auto divider = span(dividerOne);
            // The closed |1 stretches far to the left, so its right edge is the border of the
            // hidden part. An icon whose centre lies left of that edge is in a house.
            const std::string side = !divider                ? "?"
                                     : divider->maxX > centre ? "LEFT of |1 \u2192 in a hidden house"
                                                              : "RIGHT of |1 \u2192 visible";
            log("    t=" + std::to_string(t) + " ms: probe icon at x=" + whole(found->frame.origin.x) + " [" +
                stateText(Diagnostics::state(found->frame, system_.screen)) + "] " + side);
            const auto again = co_await system_.readIcons(0);
            if (aborted) co_return;
            const MenuBarIcon* left = nullptr;
            const MenuBarIcon* right = nullptr;
            for (const auto& icon : again) {
                if (icon.pid == pid) continue;
                const double x = midX(icon.frame);
                // Keeps the closest centre on each side. With the probe at 950 and icons at 900,
                // 940 and 1000, the neighbours are 940 and 1000.
                if (x < centre && (!left || x > midX(left->frame))) left = &icon;
                if (x > centre && (!right || x < midX(right->frame))) right = &icon;
            }
            log("        neighbours: left " + (left ? left->appAndLabel() : std::string("nothing (far left)")) +
                ", right " + (right ? right->appAndLabel() : std::string("nothing")));
        }
        // Sleeps for 500, 800 and then 1200 ms. The time spent reading icons comes on top, so the
        // logged t is nominal.
        if (i + 1 < std::size(probeTimes) && !co_await pause(probeTimes[i + 1] - t)) co_return;
    }
    // Gives the probe up to 40 waits of 100 ms, about 4 s, to end by itself before it is sent
    // SIGTERM.
    for (int check = 0; check < 40 && probeRunning(); ++check)
        if (!co_await pause(100)) co_return;
    if (probeRunning()) probe->sendSignal(SIGTERM);
}

}  // namespace kelvory
