#pragma once

#include <functional>
#include <memory>

#include "app/StatusItems.hpp"
#include "displays/utility/DisplaysSettingsView.hpp"
#include "platform/appkit/Popover.hpp"
#include "platform/appkit/WindowInputRouter.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {

class Application;

// The optional Displays icon in the menu bar and the popover it opens below itself: the
// brightness and volume of each display Kelvory controls. Main thread only.
class DisplaysMenuBarItem : public std::enable_shared_from_this<DisplaysMenuBarItem> {
public:
    static constexpr const char* autosaveName = "com.pomerind.kelvory.displays";

    // `context` builds the popover's view context afresh; empty once the utility is gone.
    static std::shared_ptr<DisplaysMenuBarItem> make(std::shared_ptr<StatusItems> statusItems, std::shared_ptr<Application> application,
                                                     DispatchQueuePtr mainQueue, std::function<std::optional<DisplaysViewContext>()> context);

    void install();
    void remove();
    // The button's action: shows the popover below the button, or closes it.
    void togglePopover();
    // Builds the popover's content again while it is shown (the model changed).
    void refresh();

    const std::shared_ptr<StatusItemHandle>& item() const { return item_; }
    Popover* popover() const { return popover_.get(); }

private:
    DisplaysMenuBarItem(std::shared_ptr<StatusItems> statusItems, std::shared_ptr<Application> application, DispatchQueuePtr mainQueue,
                        std::function<std::optional<DisplaysViewContext>()> context);
    void draw(const ui::View& content);

    std::shared_ptr<StatusItems> statusItems_;
    std::shared_ptr<Application> application_;
    DispatchQueuePtr mainQueue_;
    std::function<std::optional<DisplaysViewContext>()> context_;
    std::shared_ptr<StatusItemHandle> item_;
    std::unique_ptr<Popover> popover_;
    // The popover's live content: appear actions run when it shows and as displays join it.
    std::unique_ptr<ui::ViewHost> content_;
    // The pointer and keys the window server sends the popover's window go to its content.
    std::unique_ptr<WindowInputRouter> input_;
};

}  // namespace kelvory
