/*
 * Puts the update framework behind one object. start checks that updates can run, creates and
 * starts the framework, and copies its settings into values the interface can read; a refusal
 * leaves its reason in availability_. The framework then calls back into the delegate methods,
 * which record the found update, run the change handlers and tell the hooks when an installation
 * starts or falls through. showUpdater does nothing until start has reached ready.
 */
#include "app/KelvoryUpdater.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/ShellLog.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

namespace {
std::unique_ptr<KelvoryUpdater>& sharedSlot() {
    static std::unique_ptr<KelvoryUpdater> slot;
    return slot;
}
}  // namespace

KelvoryUpdater::KelvoryUpdater(Environment environment) : environment_(std::move(environment)) {}

KelvoryUpdater::~KelvoryUpdater() {
    *alive_ = false;
    // The flag is already false here, so an assignment still queued on the main queue leaves the
    // updater alone.
    canCheckObservation_.cancel();
}

// The first call creates an updater with an empty environment if none was configured.
// configureShared must therefore come before any use of shared(), or it aborts.
KelvoryUpdater& KelvoryUpdater::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<KelvoryUpdater>(Environment{});
    return *slot;
}

void KelvoryUpdater::configureShared(Environment environment) {
    auto& slot = sharedSlot();
    // Replacing the one updater would leave whoever holds it with a dead object.
    if (slot) std::abort();
    slot = std::make_unique<KelvoryUpdater>(std::move(environment));
}

std::optional<std::string> KelvoryUpdater::updateKeyProblem(const std::optional<std::string>& key) {
    auto text = UnicodeText::trimmingWhitespaceAndNewlines(key.value_or(""));
    // A key that is absent, blank, the placeholder or begins with "$(" counts as not set up, which
    // is reported differently from a key that is present but malformed.
    if (text.empty() || text == placeholderKey || text.starts_with("$(")) return std::string(notSetUpReason);
    auto decoded = base64Decoded(text);
    // The decoded size counts, not the text length: 44 base64 characters ending in one "=" make 32
    // bytes.
    if (!decoded || decoded->size() != 32) return std::string(invalidKeyReason);
    return std::nullopt;
}

void KelvoryUpdater::start() {
    // Only the first call gets further. An unavailable result is final too, so a failed start
    // isn't tried again.
    if (availability().kind != Availability::Kind::notStarted) return;
    // Tested before the key and the framework, so a diagnostic run creates no updater whatever its
    // key.
    if (std::ranges::find(environment_.arguments, "--diagnose") != environment_.arguments.end()) {
        availability_.set(Availability::unavailable(std::string(diagnosticsReason)));
        return;
    }
    if (auto problem = updateKeyProblem(environment_.publicKey)) {
        updatesLog().notice("Updater not started: %{public}s", *problem);
        availability_.set(Availability::unavailable(*problem));
        return;
    }
    if (environment_.makeFramework) framework_ = environment_.makeFramework(*this);
    if (!framework_) {
        // No framework in this build is a failed start, not a silent success.
        std::string description = "The update framework isn't available.";
        updatesLog().error("Sparkle didn't start: %{public}s", description);
        availability_.set(Availability::unavailable("Kelvory couldn't start its updater: " + description));
        return;
    }
    if (auto error = framework_->startUpdater()) {
        updatesLog().error("Sparkle didn't start: %{public}s", *error);
        availability_.set(Availability::unavailable("Kelvory couldn't start its updater: " + *error));
        return;
    }
    // Set only after startUpdater succeeded, since showUpdater takes ready as leave to use the
    // framework.
    availability_.set(Availability::ready());
    checksAutomatically_.set(framework_->automaticallyChecksForUpdates());
    lastCheck_.set(framework_->lastUpdateCheckDate());
    std::weak_ptr<bool> alive = alive_;
    canCheckObservation_ = framework_->observeCanCheckForUpdates([this, alive] {
        if (!alive.lock() || !framework_) return;
        bool value = framework_->canCheckForUpdates();
        // The value is read where the callback runs but assigned on the main queue. The updater
        // can go away in between, so the assignment checks alive again before it touches this.
        auto assign = [this, alive, value] {
            if (alive.lock() && *alive.lock()) canCheckNow_.set(value);
        };
        if (environment_.mainQueue)
            environment_.mainQueue->async(assign);
        else
            assign();
    });
    updatesLog().notice("Updater started (automatic checks: %{bool}d, development build: %{bool}d)",
                        checksAutomatically(), environment_.isDebugBuild);
}

void KelvoryUpdater::showUpdater(std::string_view reason) {
    if (availability().kind != Availability::Kind::ready || !framework_) return;
    updatesLog().notice("%{public}s: showing Sparkle's window", reason);
    // The announcement and activation come before the check, so the application is prepared by the
    // time the framework opens a window.
    if (environment_.windowWillOpen) environment_.windowWillOpen();
    if (environment_.activate) environment_.activate();
    framework_->checkForUpdates();
}

void KelvoryUpdater::setChecksAutomatically(bool on) {
    if (!framework_) return;
    framework_->setAutomaticallyChecksForUpdates(on);
    // Read back from the framework, so the stored value is what it actually kept, not what was
    // asked for.
    checksAutomatically_.set(framework_->automaticallyChecksForUpdates());
    updatesLog().notice("Automatic update checks %{public}s", on ? "on" : "off");
}

std::vector<UpdateMenuItem> KelvoryUpdater::menuItems() {
    // The dereference of pendingVersion below relies on a pending state having a version.
    if (!state().isPending()) return {};
    UpdateMenuItem install;
    install.title = "Update Available — Install…";
    install.subtitle = "Kelvory " + *state().pendingVersion;
    install.symbol = "arrow.down.circle";
    std::weak_ptr<bool> alive = alive_;
    // The menu may outlive the updater; the weak flag turns a late click into nothing.
    install.action = [this, alive] {
        if (alive.lock()) installUpdateFromMenu();
    };
    UpdateMenuItem separator;
    separator.isSeparator = true;
    return {std::move(install), std::move(separator)};
}

void KelvoryUpdater::addChangeHandler(const std::shared_ptr<void>& owner, std::function<void()> handler) {
    if (!owner) return;
    // Keyed by the owner's address, so registering the same owner again replaces its handler. The
    // handler must not hold its owner strongly, or the owner would never expire and the entry
    // would stay.
    changeHandlers_[owner.get()] = HandlerEntry{owner, std::move(handler)};
}

void KelvoryUpdater::setState(KelvoryUpdateState state) {
    if (!state_.set(std::move(state))) return;
    // Entries of vanished owners go before the copy is taken, which also keeps a new owner at a
    // reused address from meeting an old entry here.
    std::erase_if(changeHandlers_, [](const auto& entry) { return entry.second.owner.expired(); });
    auto handlers = changeHandlers_;  // a handler may register another
    for (auto& [key, entry] : handlers)
        if (entry.handler) entry.handler();
}

void KelvoryUpdater::updateDidNotProceed() {
    if (environment_.hooks) environment_.hooks->updateDidNotProceed();
}

bool KelvoryUpdater::mayPerformUpdateCheck() {
    // Read so a debug build's choice is visible in one place; every build may check.
    if (environment_.defaults) (void)environment_.defaults->boolForKey("updates.checkInDebugBuilds");
    return true;
}

void KelvoryUpdater::didFinishUpdateCycle(const std::optional<UpdateFrameworkError>& error) {
    // The date is refreshed however the cycle ended, before the error is looked at.
    if (framework_) lastCheck_.set(framework_->lastUpdateCheckDate());
    // Finding no update is an ordinary end of a check, so it is neither logged nor passed to the
    // hook.
    if (error && error->code != UpdateFrameworkError::noUpdateFound) {
        updatesLog().notice("Update check ended: %{public}s", error->localizedDescription);
        updateDidNotProceed();
    }
}

// An abort and the end of the same cycle can each report one failure, so the hook has to tolerate
// repeated calls.
void KelvoryUpdater::didAbort(const UpdateFrameworkError&) { updateDidNotProceed(); }

void KelvoryUpdater::failedToDownloadUpdate(const AppcastItem&, const UpdateFrameworkError&) { updateDidNotProceed(); }

void KelvoryUpdater::userDidCancelDownload() { updateDidNotProceed(); }

void KelvoryUpdater::willInstallUpdate(const AppcastItem&) {
    if (environment_.hooks) environment_.hooks->updateWillInstall();
}

void KelvoryUpdater::willRelaunchApplication() {
    if (environment_.hooks) environment_.hooks->updaterWillQuit();
    updatesLog().notice("Installing the update; Kelvory quits and Sparkle relaunches the new version");
}

void KelvoryUpdater::willHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem& item) {
    updatesLog().notice("Update %{public}s (%{public}s) found; %{public}s", item.displayVersionString,
                        item.versionString, handleShowingUpdate ? "Sparkle shows it" : "showing the badge");
    // The second field starts as whether the framework shows the update itself;
    // didReceiveUserAttention later sets it to true and keeps the version.
    setState({item.displayVersionString, handleShowingUpdate});
}

void KelvoryUpdater::didReceiveUserAttention(const AppcastItem&) {
    if (state().isPending()) setState({state().pendingVersion, true});
}

// An empty state forgets the version, so a found update doesn't outlast its session.
void KelvoryUpdater::willFinishUpdateSession() { setState({}); }

void KelvoryUpdater::willShowModalAlert() {
    if (environment_.windowWillOpen) environment_.windowWillOpen();
}

}  // namespace kelvory
