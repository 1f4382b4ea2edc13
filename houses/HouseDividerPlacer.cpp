/*
 * Moves dividers and own icons to their wanted spots by writing position values and reading the
 * bar back to see where they landed. place repeats this: it carries the target onto the icons of
 * the latest reading, records what the previous write achieved, stops on success or a dead end,
 * and otherwise writes the planner's next values. The history gathered along the way is handed to
 * the planner for each further pass. putBack makes one write with values it is given and checks it
 * once. The describing functions word both the step log and the problem returned to the caller.
 */
#include "houses/HouseDividerPlacer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "menubar-model/HousePlacementPlanner.hpp"
#include "platform/foundation/NumberText.hpp"

namespace kelvory {

namespace {

std::string sectionText(int section) { return section == 0 ? "always visible" : "House " + std::to_string(section); }
std::string value(double v) { return formatted("%.1f", v); }

}  // namespace

// onStep and label may be empty, as both are tested before use. settle is called without a test
// and has to be set.
HouseDividerPlacer::HouseDividerPlacer(std::shared_ptr<HouseDividerHost> host, int maxRounds, double settleTimeout,
                                       std::function<void(const std::string&)> onStep, SettleWait settle,
                                       std::function<std::string(const std::string&)> label)
    : maxRounds(maxRounds),
      settleTimeout(settleTimeout),
      onStep(std::move(onStep)),
      host_(std::move(host)),
      settle_(std::move(settle)),
      label_(std::move(label)) {}

void HouseDividerPlacer::step(const std::string& line) const {
    if (onStep) onStep(line);
}

// Runs again for each reading, because applications can add or remove icons between passes and the
// target's cuts count against the keys it was made with.
HouseTarget HouseDividerPlacer::carried(const Target& target, const MenuBarLiveLayout& layout) {
    const auto keys = layout.houseIconKeys();
    const auto arrangement =
        HouseArrangement(static_cast<int>(target.keys.size()), target.cuts).remapped(target.keys, keys);
    std::map<std::string, HouseItemSpot> items;
    for (const auto& [name, spot] : target.items) {
        // The spot's cut is treated as the only wall of an arrangement, so own icons follow the
        // same remapping as the house walls; boundary(1) reads that wall back. Section and rank
        // stay as they were.
        const auto cut = HouseArrangement(static_cast<int>(target.keys.size()), {spot.cut}).remapped(target.keys, keys);
        items[name] = HouseItemSpot{cut.boundary(1), spot.section, spot.rank};
    }
    return HouseTarget(arrangement, std::move(items));
}

std::vector<std::pair<HouseElement, double>> HouseDividerPlacer::sortedEntries(const std::map<HouseElement, double>& values) {
    std::vector<std::pair<HouseElement, double>> entries(values.begin(), values.end());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto ha = a.first.house(), hb = b.first.house();
        // Two houses compare by number, a house comes before an own icon, and two own icons
        // compare by name. Houses 1 and 3 with icons a and b come out as 3, 1, a, b. An element
        // without a house must have an item name, since it is dereferenced.
        if (ha && hb) return *ha > *hb;
        if (ha || hb) return ha.has_value();
        return *a.first.itemName() < *b.first.itemName();
    });
    return entries;
}

// House 2 reads as |2. Without a label function, every own icon gets the same general name.
std::string HouseDividerPlacer::name(const HouseElement& element) const {
    if (auto house = element.house()) return "|" + std::to_string(*house);
    return label_ ? label_(*element.itemName()) : "Kelvory icon";
}

std::string HouseDividerPlacer::describeCurrent(const HouseElement& element, const MenuBarLayout& layout) {
    if (auto house = element.house()) {
        const auto* divider = layout.dividerItem(*house);
        if (!divider) return "not on screen";
        return std::to_string(layout.gap(*divider)) + " icons on its left";
    }
    const auto spot = layout.ownItemSpot(*element.itemName());
    if (!spot) return "not on screen";
    return "gap " + std::to_string(spot->cut) + ", " + sectionText(spot->section);
}

std::string HouseDividerPlacer::describeWanted(const HouseElement& element, const HouseTarget& target) {
    if (auto house = element.house()) return std::to_string(target.arrangement.boundary(*house)) + " icons on its left";
    auto spot = target.items.find(*element.itemName());
    if (spot == target.items.end()) return "?";
    return "gap " + std::to_string(spot->second.cut) + ", " + sectionText(spot->second.section);
}

// Puts into words why an element counts as misplaced, for elements the planner has already
// reported. The checks run from coarse to fine: absent, on the wrong side of the buttons, then off
// by a number of icons.
std::string HouseDividerPlacer::describeLanding(const HouseElement& element, const MenuBarLayout& layout,
                                                const HouseTarget& target) const {
    if (auto house = element.house()) {
        const std::string prefix = "the end of House " + std::to_string(*house);
        const auto* divider = layout.dividerItem(*house);
        if (!divider) return prefix + " didn't appear";
        // An overlap of up to 4 points with the buttons' left edge is tolerated.
        if (const auto* buttons = layout.buttonsItem(); buttons && divider->span.maxX > buttons->span.minX + 4)
            return prefix + " ended up right of the house buttons";
        // A positive difference means too few icons are on the divider's left, so it stands too
        // far left. With 5 wanted and 3 found, d is 2 and the text says 2 icons too far left.
        const int d = target.arrangement.boundary(*house) - layout.gap(*divider);
        // The count of icons is right here, so the planner's complaint can't be about the
        // distance.
        if (d == 0) return prefix + " is out of order";
        const int count = std::abs(d);
        return prefix + " landed " + std::to_string(count) + " icon" + (count == 1 ? "" : "s") + " too far " +
               (d < 0 ? "right" : "left");
    }
    const auto& itemName = *element.itemName();
    const auto now = layout.ownItemSpot(itemName);
    const auto wanted = target.items.find(itemName);
    if (!now || wanted == target.items.end()) return name(element) + " wasn't on screen";
    // Being in the right section isn't enough; the icon can still stand at the wrong place within
    // it.
    if (now->section == wanted->second.section)
        return name(element) + " isn't in its spot in " + sectionText(now->section);
    return name(element) + " landed in " + sectionText(now->section) + ", not " + sectionText(wanted->second.section);
}

std::string HouseDividerPlacer::misplacedProblem(const MenuBarLayout& layout, const HouseTarget& target) const {
    std::map<HouseElement, double> misplaced;
    // The zeros are placeholders that let sortedEntries put the elements in the same order as the
    // log.
    for (const auto& element : HousePlacementPlanner::misplaced(layout, target)) misplaced[element] = 0;
    std::vector<std::string> descriptions;
    for (const auto& [element, unused] : sortedEntries(misplaced))
        descriptions.push_back(describeLanding(element, layout, target));
    // The planner may have nothing to list, for instance when putBack fails only because its
    // reading never settled.
    if (descriptions.empty()) return "Kelvory couldn't confirm where its items are.";
    // toupper needs a value in the range of unsigned char, and a plain char may be negative.
    descriptions[0][0] = static_cast<char>(std::toupper(static_cast<unsigned char>(descriptions[0][0])));
    std::string text;
    for (std::size_t i = 0; i < descriptions.size(); ++i) text += (i ? "; " : "") + descriptions[i];
    return text + ".";
}

// Takes the map by value, so that it lives in the coroutine across the await. Dividers are handed
// over first, then own icons, and an empty group causes no call to the host.
Task<void> HouseDividerPlacer::apply(std::map<HouseElement, double> values) {
    std::map<int, double> dividers;
    std::map<std::string, double> icons;
    for (const auto& [element, v] : values) {
        if (auto house = element.house())
            dividers[*house] = v;
        else
            icons[*element.itemName()] = v;
    }
    if (!dividers.empty()) host_->applyDividerValues(dividers);
    if (!icons.empty()) co_await host_->placeOwnIcons(std::move(icons));
}

// The reported rounds are the writes made, so a target already in place returns placed with 0. The
// target itself is never changed; each pass works on a carried copy.
Task<HouseDividerPlacer::Outcome> HouseDividerPlacer::place(Target target) {
    HousePlacementHistory history;
    std::map<HouseElement, double> written;
    int passes = 0;
    bool retried = false;
    // The arguments are timeout, first delay and stable time. Nothing has been written yet, so a
    // first delay of 0.3 is used instead of the 1.0 that follows each write.
    auto reading = co_await settle_(settleTimeout, 0.3, 1.0);
    for (;;) {
        const auto working = carried(target, reading.layout);
        // Checked before the settled state, so missing buttons end the placement at once instead
        // of using up the retry.
        if (!reading.layout.buttonsItem()) co_return Outcome{false, passes, std::move(reading.layout), noButtonsProblem};
        if (!reading.settled) {
            step("    menu bar not settled: " + reading.layout.readiness().value_or("positions kept changing"));
            if (retried) co_return Outcome{false, passes, std::move(reading.layout), notSettledProblem};
            // One unsettled reading is forgiven per placement.
            retried = true;
            // written is left alone here, so the new reading is still recorded as the result of
            // the last write.
            reading = co_await settle_(settleTimeout, 0.3, 1.0);
            continue;
        }
        const auto core = reading.layout.coreLayout();
        if (!written.empty()) {
            // Has to come before the planner's calls below, which look at the history including
            // this latest landing.
            history.record(written, core, working);
            for (const auto& [element, v] : sortedEntries(written))
                step("    " + name(element) + " aimed at " + value(v) + " → " + describeCurrent(element, core) +
                     " (wanted " + describeWanted(element, working) + ")");
        }
        written.clear();
        // Tested before the pass limit, so the last write still counts: with maxRounds at 4, a
        // fifth reading judges the fourth write.
        if (HousePlacementPlanner::isPlaced(core, working)) co_return Outcome{true, passes, std::move(reading.layout), {}};
        if (auto gap = HousePlacementPlanner::sharedSpotGap(core, working, history)) {
            const auto icons = reading.layout.houseIcons();
            std::vector<std::string> names;
            // Gap g lies between icons g - 1 and g, so gap 3 names icons 2 and 3. The range check
            // leaves out a neighbour that doesn't exist at either end.
            for (int i : {*gap - 1, *gap})
                if (i >= 0 && i < static_cast<int>(icons.size())) names.push_back(icons[static_cast<std::size_t>(i)].icon.name());
            std::string joined;
            for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? " and " : "") + names[i];
            co_return Outcome{false, passes, std::move(reading.layout),
                              joined + " share one saved spot in macOS, so nothing can go between them. Choose a spot "
                                       "left or right of them."};
        }
        if (passes >= maxRounds) {
            auto problem = misplacedProblem(core, working);
            co_return Outcome{false, passes, std::move(reading.layout), std::move(problem)};
        }
        auto values = HousePlacementPlanner::nextValues(core, working, history);
        std::string line = "  round " + std::to_string(passes + 1) + ": ";
        bool first = true;
        for (const auto& [element, v] : sortedEntries(values)) {
            line += (first ? "" : ", ") + name(element) + " → " + value(v) + " (" + describeWanted(element, working) + ")";
            first = false;
        }
        step(line);
        // apply gets a copy, because the same values are kept in written for comparison with the
        // next reading.
        co_await apply(values);
        written = std::move(values);
        ++passes;
        reading = co_await settle_(settleTimeout, 1.0, 1.0);
    }
}

// The planner chooses nothing here; target serves only to check the result. There is no second
// try, so the round count is 1 either way.
Task<HouseDividerPlacer::Outcome> HouseDividerPlacer::putBack(std::map<HouseElement, double> values, Target target) {
    std::string line = "  putting back: ";
    bool first = true;
    for (const auto& [element, v] : sortedEntries(values)) {
        line += (first ? "" : ", ") + name(element) + " → " + value(v);
        first = false;
    }
    step(line);
    co_await apply(std::move(values));
    auto reading = co_await settle_(settleTimeout, 1.0, 1.0);
    const auto working = carried(target, reading.layout);
    const auto core = reading.layout.coreLayout();
    // Positions read from an unsettled bar may still change, so they don't count as placed even if
    // they match.
    if (reading.settled && HousePlacementPlanner::isPlaced(core, working))
        co_return Outcome{true, 1, std::move(reading.layout), {}};
    auto problem = misplacedProblem(core, working);
    co_return Outcome{false, 1, std::move(reading.layout), std::move(problem)};
}

}  // namespace kelvory
