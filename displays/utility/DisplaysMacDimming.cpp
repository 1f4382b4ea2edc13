/*
 * Connects the dimmer to the two ways of darkening a display: gamma tables, passed through to
 * transfer_, and black overlay windows opened by the application. The table calls need no
 * application; the screen frame and overlays do. makeOverlayWindow() returns an object in every
 * case, with a do-nothing one standing in when no window can be had, so its caller needs no null
 * check.
 */
#include "displays/utility/DisplaysMacDimming.hpp"

#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"

namespace kelvory {

namespace {

// Joins all spaces, stays put, is skipped by window cycling and shows beside full-screen windows.
constexpr std::uint32_t overlayCollectionBehavior = 0x151;

// Owns one open window by its number. The application pointer is used unchecked, so it must not be
// null; makeOverlayWindow() checks it first.
class OverlayPanel final : public DisplayDimmingSystem::OverlayWindow {
public:
    OverlayPanel(std::shared_ptr<Application> application, int number) : application_(std::move(application)), number_(number) {}
    // Destroying the object is what closes the window; orderOut() only hides it.
    ~OverlayPanel() override { application_->closeWindow(number_); }
    void setFrame(const CGRect& frame) override {
        application_->setWindowFrame(number_, {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height});
    }
    void setAlpha(double alpha) override { application_->setWindowAlpha(number_, alpha); }
    void orderFrontRegardless() override {
        application_->setWindowVisible(number_, true);
        application_->orderFrontRegardless(number_);
    }
    void orderOut() override { application_->orderOut(number_); }

private:
    std::shared_ptr<Application> application_;
    int number_;
};

// Accepts the same calls as a real overlay and ignores them.
class NoWindow final : public DisplayDimmingSystem::OverlayWindow {
public:
    void setFrame(const CGRect&) override {}
    void setAlpha(double) override {}
    void orderFrontRegardless() override {}
    void orderOut() override {}
};

}  // namespace

DisplaysMacDimming::DisplaysMacDimming(std::shared_ptr<simmac::MachineAccess> machine, std::shared_ptr<Application> application)
    : transfer_(std::move(machine)), application_(std::move(application)) {}

std::uint32_t DisplaysMacDimming::gammaTableCapacity(std::uint32_t displayID) { return transfer_.gammaTableCapacity(displayID); }

std::optional<DisplayDimmingSystem::Transfer> DisplaysMacDimming::transferTables(std::uint32_t displayID, std::uint32_t capacity) {
    auto tables = transfer_.getDisplayTransferByTable(displayID, capacity);
    // None means the tables could not be read, which differs from tables that are empty.
    if (!tables) return std::nullopt;
    return Transfer{std::move(tables->red), std::move(tables->green), std::move(tables->blue)};
}

void DisplaysMacDimming::setTransferTables(std::uint32_t displayID, const Transfer& tables) {
    (void)transfer_.setDisplayTransferByTable(displayID, {tables.red, tables.green, tables.blue});
}

// Takes no display ID because macOS restores the ColorSync tables of all displays at once,
// including those set for other displays.
void DisplaysMacDimming::restoreColorSyncSettings() { transfer_.restoreColorSyncSettings(); }

std::optional<CGRect> DisplaysMacDimming::screenFrame(std::uint32_t displayID) {
    if (!application_) return std::nullopt;
    // A display can be known by ID and still have no screen; that gives none, as a missing
    // application does.
    const auto screen = Screen::forDisplay(Screen::screens(*application_), displayID);
    if (!screen) return std::nullopt;
    return CGRect{{screen->frame.x, screen->frame.y}, {screen->frame.width, screen->frame.height}};
}

std::unique_ptr<DisplayDimmingSystem::OverlayWindow> DisplaysMacDimming::makeOverlayWindow(std::int32_t level) {
    if (!application_) return std::make_unique<NoWindow>();
    // Clicks pass through to the windows below, and screen captures leave the overlay out, so they
    // keep the undimmed picture. The window is black and not opaque, so its alpha sets the
    // dimming: 0.3 lets 70 percent of the light through. It has no area until setFrame() is
    // called.
    WindowRequest request{.title = "Displays dimming",
                          .className = "NSPanel",
                          .frame = {},
                          .style = {},
                          .level = level,
                          .collectionBehavior = overlayCollectionBehavior,
                          .ignoresMouseEvents = true,
                          .opaque = false,
                          .hasShadow = false,
                          .backgroundColor = "black",
                          .sharedInScreenCaptures = false};
    const auto number = application_->openWindow(request);
    if (!number) return std::make_unique<NoWindow>();
    return std::make_unique<OverlayPanel>(application_, *number);
}

}  // namespace kelvory
