#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/InputBlock.hpp"
#include "control/ControlCatalog.hpp"
#include "control/ControlCommandSpec.hpp"
#include "control/ControlError.hpp"
#include "control/ControlValue.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// Why a failable utility could not start or stop; the description reaches the user.
struct UtilityError {
    std::string localizedDescription;
    const std::string& description() const { return localizedDescription; }
    friend bool operator==(const UtilityError&, const UtilityError&) = default;
};

// What the shell sees of every utility. Utilities are held by shared_ptr; the refinements
// below are found with dynamic_cast. Everything runs on the main queue.
class KelvoryUtility {
public:
    virtual ~KelvoryUtility() = default;

    // A lower-case word: it keys the on/off default, the Settings page and the commands.
    virtual std::string id() const = 0;
    virtual std::string title() const = 0;
    virtual std::string symbol() const = 0;  // an SF Symbols name
    // Switches the utility on; never fails (failable utilities log instead).
    virtual void start() = 0;
    // Switches it off and undoes what it changed in the system; never fails.
    virtual void stop() = 0;
    virtual ui::View settingsView() = 0;
    virtual bool enabledByDefault() const = 0;
    // The user closed the Settings window: what the page had open on it ends with it.
    virtual void settingsWindowDidClose() {}
};

// A utility that can be scripted with `--ctl <id> …`.
class ControllableUtility : public virtual KelvoryUtility {
public:
    virtual std::vector<ControlCommandSpec> controlCommands() const = 0;
    // Usage and failure errors are ControlErrors; both reach the client as a failed reply.
    virtual Task<std::expected<ControlValue, ControlError>> handleControl(std::string command,
                                                                          ControlArguments values) = 0;
};

// The page colour and the text the page shows while the utility is off.
class StyledUtility : public virtual KelvoryUtility {
public:
    virtual ui::Color tint() const { return defaultTint(); }
    virtual std::string offNote() const = 0;
    // The colour the shared style gives this utility's id.
    ui::Color defaultTint() const;
};

// One sentence under the title in Settings and in `--ctl status`.
class DescribedUtility : public virtual KelvoryUtility {
public:
    virtual std::string summary() const = 0;
};

// Starting and stopping that can fail with an error the user sees. The registry calls
// tryStart/tryStop; start/stop here only log a failure.
class FailableUtility : public virtual KelvoryUtility {
public:
    virtual std::expected<void, UtilityError> tryStart() = 0;
    virtual std::expected<void, UtilityError> tryStop() = 0;
    void start() override;
    void stop() override;
};

// A utility whose page shows its own live state: the Settings window builds the page again
// after each change the utility reports.
class ObservedUtility : public virtual KelvoryUtility {
public:
    virtual Subscription observePageChanges(std::function<void()> handler) = 0;
};

// Opens the Settings window: a page to select (none keeps the current one) and a one-off
// message for it (none leaves an earlier message). Held weakly by utilities and the registry.
class SettingsPresenting {
public:
    virtual ~SettingsPresenting() = default;
    virtual void show(std::optional<std::string> page, std::optional<std::string> message) = 0;
};

// The shared style's palette for utilities without a colour of their own.
const std::array<ui::Color, 6>& utilityPalette();
// The tint of a utility id in the shared style: fixed colours for the first six
// utilities, else a palette entry chosen by the sum of the id's Unicode scalars.
ui::Color utilityTint(std::string_view id);
// The page colour of a utility: its own tint when styled, else the one of its id.
ui::Color settingsTint(const KelvoryUtility& utility);
// The text a page shows while the utility is off, for styled utilities.
std::optional<std::string> settingsOffNote(const KelvoryUtility& utility);

}  // namespace kelvory
