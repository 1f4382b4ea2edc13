/*
 * Puts the Cleaning icon in the menu bar and builds its rows from the session's present state.
 * install() creates the item and registers this object as the menu's delegate; each
 * menuNeedsUpdate() then replaces the rows. The start row calls the session, while the settings
 * row calls onOpenSettings, which the owner sets.
 */
#include "cleaning/CleaningStatusItem.hpp"


#include "platform/appkit/StatusBar.hpp"
#include "platform/ui/SymbolArt.hpp"

namespace kelvory {

namespace {

constexpr double iconSize = 18;

// The "bubbles.and.sparkles" symbol as a template image for the button.
std::optional<StatusItemImage> symbolImage() {
    // Made once and kept for the life of the process, including a failure: an empty PNG leaves the
    // button without an image from then on.
    static const std::optional<StatusItemImage> image = []() -> std::optional<StatusItemImage> {
        auto png = ui::symbols::templatePNG("bubbles.and.sparkles", iconSize);
        if (png.empty()) return std::nullopt;
        return StatusItemImage{std::move(png), iconSize};
    }();
    return image;
}

}  // namespace

std::shared_ptr<CleaningStatusItem> CleaningStatusItem::make(std::shared_ptr<CleaningSession> session,
                                                             std::shared_ptr<StatusItems> statusItems) {
    return std::shared_ptr<CleaningStatusItem>(new CleaningStatusItem(std::move(session), std::move(statusItems)));
}

// With no position of its own, the item first lands just left of the house buttons.
std::optional<double> CleaningStatusItem::initialPosition() const {
    // A position already known for this item wins, and nullopt means no position is suggested.
    // Otherwise buttons at 200 give 200.5, since larger values lie further left.
    if (statusItems_->preferredPosition(autosaveName) || statusItems_->savedPosition(autosaveName)) return std::nullopt;
    auto buttons = statusItems_->savedPosition(buttonsAutosaveName);
    if (!buttons) buttons = statusItems_->preferredPosition(buttonsAutosaveName);
    if (!buttons) return std::nullopt;
    return *buttons + 0.5;
}

void CleaningStatusItem::install() {
    if (item_ || !statusItems_) return;
    auto item = statusItems_->make(autosaveName, initialPosition(), StatusItems::squareLength);
    // On failure item_ stays empty, so a later install() can try again.
    if (!item) return;
    if (auto* button = item->button()) {
        if (auto image = symbolImage()) button->setImage(*image);
        button->setAccessibilityLabel("Cleaning");
        button->setToolTip("Cleaning: block the keyboard and trackpad while you wipe the Mac");
    }
    item->setMenuDelegate(weak_from_this());
    item->setMenu(buildMenuItems());
    item_ = std::move(item);
}

void CleaningStatusItem::remove() {
    if (!item_) return;
    statusItems_->remove(*item_);
    item_.reset();
}

void CleaningStatusItem::menuNeedsUpdate(StatusItemHandle& item) { item.setMenu(buildMenuItems()); }

std::vector<StatusMenuItem> CleaningStatusItem::buildMenuItems() {
    // Only missing Accessibility and secure input have a status text of their own. Any other
    // refusal keeps the unlock hint, but the start row is still disabled.
    const auto refusal = session_->wouldRefuse();
    std::string status = "Hold both ⌘ keys for 3 seconds to unlock";
    // Tested first, so a refusal that arises during the delay doesn't replace the starting text.
    if (session_->isStarting())
        status = "Starting…";
    else if (refusal && refusal->kind == CleaningRefusal::noAccessibility)
        status = "Needs Accessibility";
    else if (refusal && refusal->kind == CleaningRefusal::secureInput)
        status = "Can't Start Right Now";
    std::weak_ptr<CleaningStatusItem> weak = weak_from_this();
    return {
        {.title = status, .enabled = false},
        {.title = "Start Cleaning Mode",
         .enabled = !refusal && !session_->isStarting() && !session_->isOn(),
         .action =
             [weak] {
                 if (auto self = weak.lock()) self->session_->requestStart();
             }},
        StatusMenuItem::separatorItem(),
        {.title = "Cleaning Settings…",
         .action =
             [weak] {
                 auto self = weak.lock();
                 if (self && self->onOpenSettings) self->onOpenSettings();
             }},
    };
}

std::vector<StatusMenuItem> CleaningStatusItem::menuItems() {
    return {{.title = "Cleaning", .submenu = buildMenuItems()}};
}

}  // namespace kelvory
