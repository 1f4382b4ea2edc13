#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "displays/ControlledDisplay.hpp"
#include "platform/ax/CGGeometry.hpp"

namespace kelvory {

// What the dimmer asks of the Mac: the displays' transfer tables and one black, click-through
// overlay window per screen.
class DisplayDimmingSystem {
public:
    struct Transfer {
        std::vector<float> red, green, blue;
        friend bool operator==(const Transfer&, const Transfer&) = default;
    };
    class OverlayWindow {
    public:
        virtual ~OverlayWindow() = default;
        virtual void setFrame(const CGRect& frame) = 0;
        virtual void setAlpha(double alpha) = 0;
        virtual void orderFrontRegardless() = 0;
        virtual void orderOut() = 0;
    };

    virtual ~DisplayDimmingSystem() = default;
    virtual std::uint32_t gammaTableCapacity(std::uint32_t displayID) = 0;
    // The tables and the sample count, or none with the call's error.
    virtual std::optional<Transfer> transferTables(std::uint32_t displayID, std::uint32_t capacity) = 0;
    virtual void setTransferTables(std::uint32_t displayID, const Transfer& tables) = 0;
    // Resets every display's tables to its colour profile.
    virtual void restoreColorSyncSettings() = 0;
    // The full frame of the display's screen (menu bar and Dock included); none without a screen.
    virtual std::optional<CGRect> screenFrame(std::uint32_t displayID) = 0;
    // A borderless, black, shadowless window that ignores the mouse, joins all spaces, is left
    // out of screen captures and sits at `level`.
    virtual std::unique_ptr<OverlayWindow> makeOverlayWindow(std::int32_t level) = 0;
};

// Darkens the displays whose brightness is not set over DDC/CI: by scaling their transfer
// tables (gamma) or with an overlay window. Tables are always scaled from the ones read before
// the first change, so repeated levels never compound. Main thread only.
class DisplaySoftwareDimmer {
public:
    explicit DisplaySoftwareDimmer(DisplayDimmingSystem& system);
    ~DisplaySoftwareDimmer();

    // The level of the overlay window key; the level indicator sits one above it.
    static std::int32_t overlayWindowLevel();

    void apply(DisplayBrightnessMethod method, std::uint32_t displayID, double level);
    // Drops every display not in `keep` without touching its hardware; re-applies the rest.
    void forget(const std::set<std::uint32_t>& keep);
    void restoreAll();

    std::optional<double> gammaLevel(std::uint32_t displayID) const;
    std::optional<double> overlayLevel(std::uint32_t displayID) const;
    bool hasOverlayWindow(std::uint32_t displayID) const { return overlays_.contains(displayID); }

private:
    void applyGamma(std::uint32_t displayID, double level);
    void removeGamma(std::uint32_t displayID);
    void showOverlay(std::uint32_t displayID, double level);
    void removeOverlay(std::uint32_t displayID);
    std::optional<DisplayDimmingSystem::Transfer> readBaseTables(std::uint32_t displayID);

    DisplayDimmingSystem& system_;
    std::map<std::uint32_t, DisplayDimmingSystem::Transfer> baseTables_;
    std::map<std::uint32_t, double> gammaLevels_;
    std::map<std::uint32_t, double> overlayLevels_;
    std::map<std::uint32_t, std::unique_ptr<DisplayDimmingSystem::OverlayWindow>> overlays_;
};

}  // namespace kelvory
