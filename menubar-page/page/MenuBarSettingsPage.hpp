#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "houses/HouseArranger.hpp"
#include "app/UtilityEnvironment.hpp"
#include "houses/HouseStoreEditor.hpp"
#include "menubar-page/page/MenuBarHousesSection.hpp"
#include "menubar-page/page/MenuBarPicture.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The Menu Bar page of Settings: the Accessibility callout, then, while Menu Bar runs, the live
// picture, the houses and the icons macOS keeps out of the bar; while it is off, an editor of
// the stored houses. It tells the arranger when it is on screen, which starts and ends the
// arranger's loop.
class MenuBarSettingsPage {
public:
    struct Environment {
        std::function<bool()> accessibilityTrusted;
        // The trust check with the system's prompt, then System Settings at the Accessibility list.
        std::function<void()> openAccessibilitySettings;
        // The stored houses' editor, made once, when the page has no arranger.
        std::function<std::unique_ptr<HouseStoreEditor>()> makeEditor;
        // An own item's label by autosave name.
        std::function<std::string(const std::string&)> ownLabel;
        // An own item's picture by autosave name (none: the picture draws the item's symbol).
        std::function<StatusItemImage(const std::string&)> ownImage;
    };

    // The environment of the running application: the trust check, System Settings and the
    // stored houses on the standard defaults.
    static Environment liveEnvironment(const UtilityEnvironment& utility);

    static constexpr double resumeAfterPause = 2.0;  // seconds
    static constexpr const char* accessibilitySettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

    MenuBarSettingsPage(std::shared_ptr<HouseArranger> arranger, std::optional<HouseStripDrag> previewDrag,
                        Environment environment);

    ui::View body();
    // Calls the handler after every change the page shows: the arranger's or editor's data,
    // a drag, the focus or the removal dialog.
    Subscription observeChanges(std::function<void()> handler);

    // Visibility: the page appears or disappears, and the window showing it becomes visible
    // (key, main, deminiaturised) or hidden (closed, miniaturised).
    void appeared();
    void disappeared();
    void windowVisibilityChanged(bool visible);

    MenuBarPicture& picture() { return picture_; }
    std::optional<House>& removing() { return removing_; }
    HouseStoreEditor* editor() const { return editor_.get(); }

private:
    bool accessGranted() const;
    ui::View onSections();
    ui::View offSections();

    std::shared_ptr<HouseArranger> arranger_;
    Environment environment_;
    MenuBarPicture picture_;
    std::optional<House> removing_;
    std::optional<MenuBarHousesSection::SymbolPicking> picking_;
    std::unique_ptr<HouseStoreEditor> editor_;
    std::shared_ptr<std::function<void()>> changed_ = std::make_shared<std::function<void()>>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
