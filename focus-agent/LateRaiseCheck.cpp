/*
 * Works out from window stacks and time stamps whether a window came forward without the user,
 * counts such cases per application and settles when to pause for the own application. The stack
 * functions take lists ordered front to back, so a lower index means nearer the front.
 * SelfRaisingApps keeps counts and names under the same bundle ID until reset clears both.
 */
#include "focus-agent/LateRaiseCheck.hpp"

#include <algorithm>

namespace kelvory {

namespace LateRaiseCheck {

namespace {

std::optional<std::size_t> indexOf(std::uint32_t number, const std::vector<StackedWindow>& list) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].number == number) return i;
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> coveringWindow(std::uint32_t target, const std::vector<StackedWindow>& frontToBack) {
    const auto at = indexOf(target, frontToBack);
    if (!at || *at == 0) return std::nullopt;
    const auto& bounds = frontToBack[*at].bounds;
    for (std::size_t i = 0; i < *at; ++i) {
        const auto& w = frontToBack[i];
        // The negated comparisons also skip a NaN alpha or size.
        if (w.layer != 0 || !(w.alpha > 0) || !(w.bounds.width > 1) || !(w.bounds.height > 1)) continue;
        const double overlapWidth = std::min(w.bounds.maxX(), bounds.maxX()) - std::max(w.bounds.minX(), bounds.minX());
        const double overlapHeight = std::min(w.bounds.maxY(), bounds.maxY()) - std::max(w.bounds.minY(), bounds.minY());
        // Disjoint windows give a negative overlap, and frames that share only an edge give 0, so
        // neither counts as covering.
        if (overlapWidth > 1 && overlapHeight > 1) return w.number;
    }
    return std::nullopt;
}

std::optional<bool> isInFront(std::uint32_t a, std::uint32_t b, const std::vector<StackedWindow>& frontToBack) {
    const auto ia = indexOf(a, frontToBack);
    if (!ia) return std::nullopt;
    const auto ib = indexOf(b, frontToBack);
    if (!ib) return std::nullopt;
    return *ia < *ib;
}

bool userActedSince(double secondsSinceInput, double secondsSinceRequest) {
    // With a request 1.00 s ago, input 0.98 s ago is within the margin and gives false; input 0.90
    // s ago gives true.
    return secondsSinceInput < secondsSinceRequest - inputMargin;
}

}  // namespace LateRaiseCheck

bool SelfRaisingApps::record(const std::string& bundleID, const std::string& name) {
    const int count = ++counts[bundleID];
    names[bundleID] = name;
    // Equality makes this true once: the third record reports it, the fourth doesn't, until a
    // reset.
    return count == threshold;
}

bool SelfRaisingApps::contains(const std::optional<std::string>& bundleID) const {
    if (!bundleID) return false;
    const auto at = counts.find(*bundleID);
    return at != counts.end() && at->second >= threshold;
}

void SelfRaisingApps::reset() {
    counts.clear();
    names.clear();
}

std::vector<std::string> SelfRaisingApps::sortedNames() const {
    std::vector<std::string> list;
    for (const auto& [bundleID, count] : counts) {
        if (count < threshold) continue;
        const auto name = names.find(bundleID);
        list.push_back(name != names.end() ? name->second : bundleID);
    }
    std::sort(list.begin(), list.end());
    return list;
}

namespace OwnAppPause {

bool shouldPause(bool appIsActive, bool keyWindowIsTitledNonPanel, RaiseMode mode, FocusRoute route) {
    if (!appIsActive) return false;
    return !(keyWindowIsTitledNonPanel && mode == RaiseMode::focusOnly && route != FocusRoute::inProcess);
}

std::optional<Tracker::Change> Tracker::update(bool paused) {
    // An unchanged state yields nothing, so callers see transitions only.
    if (paused == isPaused) return std::nullopt;
    isPaused = paused;
    return paused ? Change::paused : Change::resumed;
}

}  // namespace OwnAppPause

}  // namespace kelvory
