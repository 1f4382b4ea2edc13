#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/KelvoryUtility.hpp"
#include "app/settings/SettingsModel.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/Renderer.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {

class GeneralSettingsView;
class UserDefaults;
class UtilityRegistry;

// How the Settings window is made: titled, closable, resizable, full-size content, no
// miniaturize button, zoom disabled, released never, frame remembered under its autosave name.
struct SettingsWindowSpec {
    ui::Size contentSize{780, 560};
    ui::Size minimumContentSize{700, 448};
    std::string frameAutosaveName = "KelvorySettings";
    bool miniaturizable = false;
    bool zoomable = false;
    bool releasedWhenClosed = false;
    bool joinsFullScreen = false;
    bool movesToActiveSpace = true;

    // The window server's style names for this window: titled, closable, resizable and
    // full-size content, plus miniaturizable only when asked for.
    std::vector<std::string> styleMask() const;
};

// Where the window stands for the user: on screen, out of sight (miniaturized or ordered
// out) or closed.
enum class WindowPresence { onScreen, hidden, closed };

// The window object in the window server, as the controller drives it.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual bool isVisible() const = 0;
    virtual bool isKeyWindow() const = 0;
    virtual ui::Size contentSize() const = 0;
    // The content's tree changed: the window draws it again.
    virtual void contentDidChange(const ui::View& root) = 0;
    // Called on the main queue after the user resized the window (contentSize() is then new).
    virtual void setResizeHandler(std::function<void()> handler) { (void)handler; }
    // Called on the main queue when the user closes, miniaturizes, orders out or brings back
    // the window.
    virtual void setPresenceHandler(std::function<void(WindowPresence)> handler) { (void)handler; }
    // The view tree that fills the window: the window hands it the pointer, wheel and keys
    // the window server routes to it, and shows its controls to Accessibility.
    virtual void setContentHost(ui::ViewHost& host) { (void)host; }
};

// Owns the Settings window and its model; everything that opens Settings goes through
// show(). Main queue only.
class SettingsWindowController : public SettingsPresenting {
public:
    struct Environment {
        // Creates the window; none when the window server can't make one.
        std::function<std::unique_ptr<SettingsWindow>(const SettingsWindowSpec&)> makeWindow;
        std::function<void()> activate;  // brings the application forward
        // Runs work later on the main queue. With it, a change of the model or of a page draws
        // the window again there while it is on screen, once for the changes of one turn;
        // without it the window is drawn again only when shown, resized or read.
        ui::ViewHost::Post post;
    };

    SettingsWindowController(UserDefaults& defaults, Environment environment);
    ~SettingsWindowController() override;

    // Assigned once, after the registry is built; until then show() only stores its arguments.
    void setRegistry(UtilityRegistry& registry);
    // The General page's view; the page shows nothing of its own until it is given.
    void setGeneralPage(GeneralSettingsView& general);

    void show(std::optional<std::string> page, std::optional<std::string> message) override;

    SettingsModel& model() { return model_; }
    UtilityRegistry* registry() const { return registry_; }
    SettingsWindow* window() const { return window_.get(); }
    // The window's content; none before the registry is assigned.
    ui::ViewHost* host() { return host_.get(); }
    // Where the Edit menu's cut, copy and paste go; kept for the window's content.
    void setPasteboard(std::shared_ptr<ui::Pasteboard> pasteboard);
    // An Edit menu action for the focused text field of the page shown, only while the
    // window is key; false otherwise, so the action goes on.
    bool perform(std::string_view action);
    // The title of the page shown.
    std::string title() const;

    // The whole window (title bar included) as PNG, at the window's size and the given
    // backing scale; an error before the registry is assigned.
    std::expected<std::vector<std::uint8_t>, std::string> screenshotPNG(ui::Appearance appearance,
                                                                        double scale = 2);
    std::expected<void, std::string> writeScreenshot(const std::string& path, ui::Appearance appearance,
                                                     double scale = 2);

    // Whether the window is on screen: only then are its pages built and drawn.
    bool isOnScreen() const { return onScreen_; }

private:
    void refreshWindow();
    void presenceChanged(WindowPresence presence);
    void runHeldRedraw();
    void clearResolvedMessage();
    ui::RenderOptions renderOptions(ui::Appearance appearance, double scale) const;

    SettingsModel model_;
    Environment environment_;
    UtilityRegistry* registry_ = nullptr;
    GeneralSettingsView* general_ = nullptr;
    std::unique_ptr<SettingsWindow> window_;
    std::unique_ptr<ui::ViewHost> host_;
    Subscription modelObservation_;
    std::string shownPage_;
    // The registry's problems as last seen: tells a message whose problem has since gone.
    std::map<std::string, std::string, std::less<>> problemsSeen_;
    std::shared_ptr<ui::Pasteboard> pasteboard_;
    // A redraw posted while the window was not on screen: it runs once the window is shown.
    std::function<void()> heldRedraw_;
    bool onScreen_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvory
