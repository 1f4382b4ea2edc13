#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "app/KelvoryUpdater.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

class LaunchAtLogin;
class UserDefaults;
namespace ui {
class ViewHost;
}

// What the General page uses of the control service: its state and its switch.
class GeneralPageControl {
public:
    static constexpr std::string_view allowKey = "allowControlFromTerminal";
    virtual ~GeneralPageControl() = default;
    virtual bool isAllowed() const = 0;
    virtual bool isListening() const = 0;
    virtual std::optional<std::string> problem() const = 0;
    virtual UserDefaults& defaults() = 0;
    // Starts or stops listening after the switch's default changed.
    virtual void apply() = 0;
    // Calls the handler after each change of the state above.
    virtual Subscription observeChanges(std::function<void()> handler) = 0;
};

// What the General page uses of the running application's lifecycle.
class GeneralPageLifecycle {
public:
    virtual ~GeneralPageLifecycle() = default;
    virtual LaunchAtLogin& launchAtLogin() = 0;
    virtual GeneralPageControl* control() = 0;  // none without a control service
    // Turns every utility off, forgets the settings and relaunches.
    virtual void reset() = 0;
};

// The line under the version: never checked, when last checked, or why updates are off.
std::string updateStatusLine(const KelvoryUpdater::Availability& availability,
                             const std::optional<WallTime>& lastCheck, WallTime now);

// The "Startup" section: the login switch with its note and the Login Items row.
struct LaunchAtLoginSection {
    LaunchAtLogin& model;
    std::function<void()> openLoginItemsSettings;
    ui::View body() const;
};

// The "Updates" section: the install row while an update is pending, the version row and
// the automatic-checks switch.
struct KelvoryUpdatesSection {
    KelvoryUpdater& updater;
    std::string versionText;
    WallTime now;
    ui::View body() const;
};

// The "Control" section: the Terminal switch and, while allowed, the Command row.
struct ControlSection {
    GeneralPageControl& control;
    std::optional<std::string> executablePath;
    ui::View body() const;
};

// The first page of Settings. Keeps only whether the reset confirmation is open.
class GeneralSettingsView {
public:
    struct Environment {
        KelvoryUpdater* updater = nullptr;  // none: KelvoryUpdater::shared()
        std::function<void()> terminate;    // asks the application to quit
        std::function<void()> openLoginItemsSettings;
        std::optional<std::string> executablePath;  // the main bundle's executable
        std::string versionText = "? (?)";          // appVersionText of the main bundle
        std::function<WallTime()> now;              // none: the system clock
    };

    // `app` (none when no lifecycle runs) and the models must outlive the view.
    GeneralSettingsView(GeneralPageLifecycle* app, Environment environment);
    ~GeneralSettingsView();
    GeneralSettingsView(const GeneralSettingsView&) = delete;
    GeneralSettingsView& operator=(const GeneralSettingsView&) = delete;

    ui::View body();
    // Rebuilds the host's tree whenever anything the page shows changes. The host must not
    // outlive the view (its actions call back into it).
    void watch(ui::ViewHost& host);

    bool confirmingReset() const { return confirmingReset_.value(); }
    void setConfirmingReset(bool open) { confirmingReset_.set(open); }

    static constexpr const char* footer =
        "Can't see the house buttons? Open Kelvory again from Spotlight or Finder to come back here.";

private:
    KelvoryUpdater& updater() const;

    GeneralPageLifecycle* app_;
    Environment environment_;
    Observable<bool> confirmingReset_{false};
};

}  // namespace kelvory
