#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/KelvoryUtility.hpp"
#include "app/UtilityEnvironment.hpp"
#include "menubar-model/live/MenuBarSystem.hpp"

namespace kelvory {

// Menu Bar, as the utility registry knows it. Turning it on makes the houses and starts them;
// turning it off stops and drops them. The houses are built on top of this library, so the
// composition root hands their maker in. Without one, it warms the menu-bar reader up once (its
// skip marks) and nothing more, and its page says so. Main thread only.
class MenuBarUtility : public ControllableUtility,
                       public StyledUtility,
                       public DescribedUtility,
                       public ObservedUtility {
public:
    // The `menubar` commands, handed in by the composition root: they read and drive the houses,
    // which are built on this utility.
    class Commands {
    public:
        virtual ~Commands() = default;
        virtual std::vector<ControlCommandSpec> specs() const = 0;
        virtual Task<std::expected<ControlValue, ControlError>> handle(std::string command, ControlArguments values) = 0;
    };
    void setCommands(std::shared_ptr<Commands> commands) { commands_ = std::move(commands); }
    // The running houses: whatever keeps them alive, and how they stop.
    struct Houses {
        std::shared_ptr<void> owner;
        std::function<void()> stop;
    };
    // Makes and starts the houses; the function opens Settings at the Menu Bar page with a
    // one-off message.
    using HousesFactory = std::function<Houses(const MenuBarSystem&, std::function<void(std::optional<std::string>)>)>;

    MenuBarUtility(std::weak_ptr<SettingsPresenting> settings, MenuBarSystem system);
    void setHousesFactory(HousesFactory factory) { housesFactory_ = std::move(factory); }
    bool hasHouses() const { return houses_.has_value(); }
    // The page that arranges the running houses, handed in by whoever made them: its body and
    // how it reports its changes. None puts the sentence back.
    struct SettingsPage {
        std::function<ui::View()> body;
        std::function<Subscription(std::function<void()>)> observeChanges;
    };
    void setSettingsPage(std::optional<SettingsPage> page);
    // Makes the page shown while Menu Bar is off: the stored houses' editor. A fresh one each
    // time Menu Bar stops, so it starts from what the houses just wrote back.
    void setOffPageMaker(std::function<SettingsPage()> maker);
    bool hasSettingsPage() const { return page_.has_value(); }
    // Made by the composition root from the environment every utility gets.
    static std::shared_ptr<MenuBarUtility> make(const UtilityEnvironment& environment);

    std::string id() const override { return id_; }
    std::string title() const override { return title_; }
    std::string symbol() const override { return symbol_; }
    bool enabledByDefault() const override { return true; }
    std::string offNote() const override;
    std::string summary() const override;
    void start() override;
    void stop() override;
    ui::View settingsView() override;
    Subscription observePageChanges(std::function<void()> handler) override;

    std::vector<ControlCommandSpec> controlCommands() const override {
        return commands_ ? commands_->specs() : std::vector<ControlCommandSpec>{};
    }
    Task<std::expected<ControlValue, ControlError>> handleControl(std::string command, ControlArguments values) override;

    bool isOn() const { return isOn_; }
    const MenuBarSystem& system() const { return system_; }
    // How many warm-up readings have been started.
    int warmUpReadings() const { return warmUpReadings_; }
    // The sentence of the page while the houses are not built.
    static std::string notBuiltText();
    // The page's sentence while the houses run but cannot be arranged here yet.
    static std::string housesText();

private:
    std::string id_ = "menubar";
    std::string title_ = "Menu Bar";
    std::string symbol_ = "menubar.rectangle";
    std::weak_ptr<SettingsPresenting> settings_;
    MenuBarSystem system_;
    bool isOn_ = false;
    int warmUpReadings_ = 0;
    std::shared_ptr<Commands> commands_;
    HousesFactory housesFactory_;
    std::optional<Houses> houses_;
    std::optional<SettingsPage> page_;
    std::function<SettingsPage()> offPageMaker_;
    Subscription pageObservation_;
    // The Settings window's handlers, kept apart from the utility so a cancelled token outliving it is harmless.
    using PageObservers = std::map<int, std::function<void()>>;
    std::shared_ptr<PageObservers> pageObservers_ = std::make_shared<PageObservers>();
    int nextObserver_ = 0;
    static void notify(const PageObservers& observers);
};

}  // namespace kelvory
