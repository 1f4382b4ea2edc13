/*
 * Puts a sun button in the menu bar whose popover shows the display controls as a rendered
 * picture. install() builds the item, popover, view host and input router; a click reaches
 * togglePopover(), which shows the popover and updates the host, and the host's update callback
 * leads to draw(). context_ is asked anew at each of these steps, so an absent context is handled
 * wherever it is used. The callbacks hold weak references, and remove() takes the parts down in
 * the order their dependencies require.
 */
#include "displays/utility/DisplaysMenuBarItem.hpp"

#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/SymbolArt.hpp"

namespace kelvory {

namespace {

constexpr double iconSize = 18;

std::optional<StatusItemImage> sunImage() {
    // Rendered once and kept for the life of the process, and a failed rendering is kept too.
    static const std::optional<StatusItemImage> image = []() -> std::optional<StatusItemImage> {
        auto png = ui::symbols::templatePNG("sun.max", iconSize);
        if (png.empty()) return std::nullopt;
        return StatusItemImage{std::move(png), iconSize};
    }();
    return image;
}

// Tall enough for each display's name and rows, the spacing between them and the padding.
double popoverHeight(const DisplaysModel& model) {
    double height = 32;
    int shown = 0;
    for (const auto& d : *model.displays) {
        if (!isAppControlled(d->info->kind)) continue;
        // The 14 of spacing comes before each display but the first. Two displays, the second with
        // a volume row, give 32 + 54 + (14 + 54 + 34) = 188.
        height += (shown++ ? 14 : 0) + 20 + 6 + 28 + (d->volumeRowAvailable() ? 6 + 28 : 0);
    }
    // With no display to show, the height is a fixed 52.
    return shown ? height : 32 + 20;
}

}  // namespace

std::shared_ptr<DisplaysMenuBarItem> DisplaysMenuBarItem::make(std::shared_ptr<StatusItems> statusItems, std::shared_ptr<Application> application,
                                                               DispatchQueuePtr mainQueue,
                                                               std::function<std::optional<DisplaysViewContext>()> context) {
    // The object must belong to a shared_ptr, because install() takes weak references to it.
    return std::shared_ptr<DisplaysMenuBarItem>(
        new DisplaysMenuBarItem(std::move(statusItems), std::move(application), std::move(mainQueue), std::move(context)));
}

DisplaysMenuBarItem::DisplaysMenuBarItem(std::shared_ptr<StatusItems> statusItems, std::shared_ptr<Application> application,
                                         DispatchQueuePtr mainQueue, std::function<std::optional<DisplaysViewContext>()> context)
    : statusItems_(std::move(statusItems)), application_(std::move(application)), mainQueue_(std::move(mainQueue)), context_(std::move(context)) {}

void DisplaysMenuBarItem::install() {
    // Does nothing when already installed. Without a context it returns with nothing built, so it
    // can be called again once there is one.
    if (item_ || !statusItems_ || !context_ || !context_()) return;
    auto item = statusItems_->make(autosaveName, std::nullopt, StatusItems::squareLength);
    if (!item) return;
    // The members below store these callbacks, so a strong reference would form a cycle and the
    // item would never be freed.
    std::weak_ptr<DisplaysMenuBarItem> weak = weak_from_this();
    if (auto* button = item->button()) {
        if (auto image = sunImage()) button->setImage(*image);
        button->setAccessibilityLabel("Displays");
        button->setAction([weak](const std::optional<StatusClickEvent>&) {
            if (auto self = weak.lock()) self->togglePopover();
        });
    }
    // Without an application the button still appears, but togglePopover() finds no popover and
    // returns.
    if (application_) {
        popover_ = std::make_unique<Popover>(application_, mainQueue_);
        popover_->setBehavior(Popover::Behavior::transient);
        content_ = std::make_unique<ui::ViewHost>(
            [weak] {
                auto self = weak.lock();
                auto context = self && self->context_ ? self->context_() : std::nullopt;
                return context ? DisplaysPopoverView{*context}.body() : ui::Empty();
            },
            [weak, queue = mainQueue_](std::function<void()> work) {
                // Checked again when the queue gets to it: work for an item destroyed in the
                // meantime is dropped.
                if (queue) queue->async([weak, work = std::move(work)] {
                    if (weak.lock()) work();
                });
            });
        content_->setOnUpdate([weak](const ui::View& content) {
            if (auto self = weak.lock()) self->draw(content);
        });
        // Only a shown popover takes input: events still queued for one closed meanwhile are dropped.
        input_ = std::make_unique<WindowInputRouter>(
            application_, mainQueue_, *content_,
            [weak] {
                auto self = weak.lock();
                return self && self->popover_ ? self->popover_->windowNumber() : 0;
            },
            [weak] {
                auto self = weak.lock();
                return self && self->popover_ ? self->popover_->contentSize() : ui::Size{};
            });
        // Escape closes the popover, as a transient NSPopover's cancel does.
        input_->setUnhandledKey([weak](const ui::KeyEvent& key) {
            if (auto self = weak.lock(); self && self->popover_ && key.key == "escape") self->popover_->close();
        });
        // Pairs with the appear actions run on opening, so they can run again next time.
        popover_->setDidClose([weak] {
            if (auto self = weak.lock(); self && self->content_) self->content_->disappear();
        });
    }
    // Set last, as item_ is what marks the installation as done.
    item_ = std::move(item);
}

void DisplaysMenuBarItem::remove() {
    // The input router holds a reference to *content_, so it goes before the view host.
    input_.reset();
    if (popover_) {
        // Closed while content_ still exists, so a close callback that runs at once can still tell
        // it to disappear.
        popover_->close();
        popover_.reset();
    }
    content_.reset();
    if (item_) {
        statusItems_->remove(*item_);
        item_.reset();
    }
}

void DisplaysMenuBarItem::togglePopover() {
    if (!popover_) return;
    if (popover_->isShown()) {
        popover_->close();
        return;
    }
    auto* button = item_ ? item_->button() : nullptr;
    if (!button) return;
    const auto bounds = button->bounds();
    if (!bounds) return;
    if (application_) application_->activate();
    // Sized before it is shown, so the popover opens at the height its displays need.
    if (auto context = context_ ? context_() : std::nullopt)
        popover_->setContentSize({DisplaysPopoverView::width, popoverHeight(*context->model)});
    if (!popover_->show(*bounds, *button, Popover::Edge::minY) || !content_) return;
    // Shown: the content is built (its appear actions run) and drawn into the popover.
    content_->invalidate();
    // Updates now instead of waiting for the queue; the content was marked stale first because
    // refresh() skips a closed popover.
    content_->update();
}

void DisplaysMenuBarItem::refresh() {
    if (popover_ && popover_->isShown() && content_) content_->invalidate();
}

void DisplaysMenuBarItem::draw(const ui::View& content) {
    auto context = context_ ? context_() : std::nullopt;
    // An update may arrive after the popover has closed or the context has gone, and is then
    // ignored.
    if (!context || !popover_ || !popover_->isShown()) return;
    const ui::Size size{DisplaysPopoverView::width, popoverHeight(*context->model)};
    // Worked out again on each draw, since displays and volume rows can come and go while the
    // popover is open.
    popover_->setContentSize(size);
    auto png = ui::renderPNG(content, {.size = size, .opaque = false});
    // If rendering fails, the previous picture stays.
    if (png) popover_->setContentImage(std::move(*png));
    if (input_) input_->publishAccessibility();
}

}  // namespace kelvory
