/*
 * Darkens displays in software and can undo it. apply picks gamma or overlay for a display and
 * first clears the other, so the two never add up. Levels are recorded apart from the base tables
 * and windows, which lets forget and removeGamma write them again later. Restoring colour settings
 * hits all displays at once, and that shapes the order of steps wherever gamma is dropped.
 */
#include "displays/DisplaySoftwareDimmer.hpp"

#include <algorithm>
#include <cmath>

#include "platform/appkit/WindowLevel.hpp"

namespace kelvory {

namespace {

// From 0.999 up, a level counts as undimmed, and values above 1 do too. Zero and below are not
// full, so they take the dimming path.
bool isFull(double level) { return level > 0 && std::min(level, 1.0) >= 0.999; }

}  // namespace

DisplaySoftwareDimmer::DisplaySoftwareDimmer(DisplayDimmingSystem& system) : system_(system) {}

DisplaySoftwareDimmer::~DisplaySoftwareDimmer() = default;

std::int32_t DisplaySoftwareDimmer::overlayWindowLevel() {
    static const std::int32_t level = CGWindowLevelForKey(CGWindowLevelKey::overlay);
    return level;
}

void DisplaySoftwareDimmer::apply(DisplayBrightnessMethod method, std::uint32_t displayID, double level) {
    if (method == DisplayBrightnessMethod::gamma && !isFull(level)) {
        removeOverlay(displayID);
        // Recorded before the tables are read, so a failed read still leaves a level that forget
        // can apply later.
        gammaLevels_[displayID] = level;
        applyGamma(displayID, level);
    } else if (method == DisplayBrightnessMethod::overlay && !isFull(level)) {
        removeGamma(displayID);
        overlayLevels_[displayID] = level;
        showOverlay(displayID, level);
    } else {
        // A full level, or a method that dims nothing here, ends both kinds of dimming.
        removeGamma(displayID);
        removeOverlay(displayID);
    }
}

std::optional<DisplayDimmingSystem::Transfer> DisplaySoftwareDimmer::readBaseTables(std::uint32_t displayID) {
    const auto capacity = system_.gammaTableCapacity(displayID);
    if (capacity == 0) return std::nullopt;
    auto tables = system_.transferTables(displayID, capacity);
    // The three channels are scaled side by side, so empty tables or ones of unequal length are
    // refused.
    if (!tables || tables->red.empty() || tables->red.size() != tables->green.size() || tables->red.size() != tables->blue.size())
        return std::nullopt;
    return tables;
}

void DisplaySoftwareDimmer::applyGamma(std::uint32_t displayID, double level) {
    auto base = baseTables_.find(displayID);
    // Only the first dimming reads the display: afterwards its tables are already scaled, and
    // reading them again would darken it twice.
    if (base == baseTables_.end()) {
        auto read = readBaseTables(displayID);
        if (!read) return;  // stays undimmed; the recorded level makes the next apply try again
        base = baseTables_.emplace(displayID, std::move(*read)).first;
    }
    const auto& tables = base->second;
    system_.setTransferTables(displayID, {dimmedTable(tables.red, level), dimmedTable(tables.green, level),
                                          dimmedTable(tables.blue, level)});
}

void DisplaySoftwareDimmer::removeGamma(std::uint32_t displayID) {
    // Without a recorded level nothing is restored, which spares the other dimmed displays a
    // reset.
    if (!gammaLevels_.erase(displayID)) return;
    // Dropped together with the level, so the next dimming reads the tables as they stand after
    // the restore.
    baseTables_.erase(displayID);
    // The restore resets every display, so the others are written again.
    system_.restoreColorSyncSettings();
    for (const auto& [id, level] : gammaLevels_) applyGamma(id, level);
}

void DisplaySoftwareDimmer::showOverlay(std::uint32_t displayID, double level) {
    const auto frame = system_.screenFrame(displayID);
    // With no screen the level stays recorded, and forget tries again on its next call.
    if (!frame) return;
    auto& window = overlays_[displayID];
    if (!window) window = system_.makeOverlayWindow(overlayWindowLevel());
    window->setFrame(*frame);
    // The window is black, so its opacity is the share of light to take away: a factor of 0.7
    // needs an alpha of 0.3.
    window->setAlpha(1 - dimmingFactor(level));
    window->orderFrontRegardless();
}

void DisplaySoftwareDimmer::removeOverlay(std::uint32_t displayID) {
    overlayLevels_.erase(displayID);
    if (const auto found = overlays_.find(displayID); found != overlays_.end()) {
        found->second->orderOut();
        overlays_.erase(found);
    }
}

void DisplaySoftwareDimmer::restoreAll() {
    if (!gammaLevels_.empty() || !baseTables_.empty()) {
        gammaLevels_.clear();
        baseTables_.clear();
        system_.restoreColorSyncSettings();
    }
    overlayLevels_.clear();
    for (auto& [id, window] : overlays_) window->orderOut();
    overlays_.clear();
}

void DisplaySoftwareDimmer::forget(const std::set<std::uint32_t>& keep) {
    // The IDs are collected first because the loop below erases from the maps they come from.
    std::set<std::uint32_t> present;
    for (const auto& [id, _] : gammaLevels_) present.insert(id);
    for (const auto& [id, _] : overlayLevels_) present.insert(id);
    for (const auto& [id, _] : overlays_) present.insert(id);
    for (auto id : present) {
        if (keep.contains(id)) continue;
        // Erased directly rather than through removeGamma, whose restore would reset the displays
        // that stay.
        gammaLevels_.erase(id);
        baseTables_.erase(id);
        removeOverlay(id);
    }
    for (const auto& [id, level] : gammaLevels_) applyGamma(id, level);
    const auto overlayLevels = overlayLevels_;
    for (const auto& [id, level] : overlayLevels) showOverlay(id, level);
}

std::optional<double> DisplaySoftwareDimmer::gammaLevel(std::uint32_t displayID) const {
    const auto found = gammaLevels_.find(displayID);
    return found == gammaLevels_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<double> DisplaySoftwareDimmer::overlayLevel(std::uint32_t displayID) const {
    const auto found = overlayLevels_.find(displayID);
    return found == overlayLevels_.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace kelvory
