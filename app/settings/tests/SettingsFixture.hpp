/*
 * Provides scriptable substitutes for what the Settings code talks to outside itself. A test sets
 * public fields that steer the outcome, runs the real code, then reads the counters and recorded
 * values. References and raw pointers handed to the fakes aren't owned, so their targets have to
 * live longer than the fakes. UpdaterRig goes one step further and builds a real KelvoryUpdater
 * around FakeFramework, with its queued work run on a TestDispatch.
 */
#pragma once

// Small stand-ins the Settings tests share: a utility whose start and stop can fail, the
// update framework, the login-item service, the control service, the lifecycle and the window.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/LaunchAtLogin.hpp"
#include "app/KelvoryUpdater.hpp"
#include "app/PlaceholderUtility.hpp"
#include "app/UtilityRegistry.hpp"
#include "app/settings/GeneralSettingsView.hpp"
#include "app/settings/SettingsWindowController.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/UI.hpp"

namespace kelvory::testing {

// Fails to start or stop for as long as startError or stopError holds a text; resetting the field
// lets the next attempt succeed. Attempts are counted before the error is looked at, so failed
// ones count too.
class BrittleUtility : public FailableUtility, public DescribedUtility {
public:
    explicit BrittleUtility(std::string id) : id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string title() const override { return "Brittle"; }
    std::string symbol() const override { return "bolt"; }
    std::string summary() const override { return "Breaks on request."; }
    // On by default, so a registry tries to start it in startEnabled(); an error meant for that
    // first start has to be set earlier.
    bool enabledByDefault() const override { return true; }
    ui::View settingsView() override {
        return ui::Form({ui::Section({ui::Text("Brittle page")})}).onAppear([this] { ++pageAppearances; });
    }
    std::expected<void, UtilityError> tryStart() override {
        ++starts;
        if (startError) return std::unexpected(UtilityError{*startError});
        return {};
    }
    std::expected<void, UtilityError> tryStop() override {
        ++stops;
        if (stopError) return std::unexpected(UtilityError{*stopError});
        return {};
    }
    std::optional<std::string> startError;
    std::optional<std::string> stopError;
    int starts = 0;
    int stops = 0;
    int pageAppearances = 0;
    int windowCloses = 0;
    void settingsWindowDidClose() override { ++windowCloses; }

private:
    std::string id_;
};

struct FakeFramework : UpdateFramework {
    bool automatic = true;
    bool canCheck = true;
    std::optional<WallTime> lastCheckDate;
    int checks = 0;
    std::optional<std::string> startUpdater() override { return std::nullopt; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
    std::optional<WallTime> lastUpdateCheckDate() const override { return lastCheckDate; }
    bool canCheckForUpdates() const override { return canCheck; }
    Subscription observeCanCheckForUpdates(std::function<void()> handler) override {
        // The handler runs once, before this returns, and isn't kept. Changing canCheck later
        // notifies nobody, and the returned Subscription has nothing to end.
        handler();
        return {};
    }
    void checkForUpdates() override { ++checks; }
};

struct FakeLoginItems : LoginItemService {
    LoginItemStatus current = LoginItemStatus::notRegistered;
    bool approvalNeeded = false;
    LoginItemStatus status() const override { return current; }
    std::expected<void, LoginItemError> registerItem() override {
        // Needing approval isn't a failure here: registration succeeds either way, and the status
        // alone tells the two outcomes apart.
        current = approvalNeeded ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
        return {};
    }
    std::expected<void, LoginItemError> unregisterItem() override {
        current = LoginItemStatus::notRegistered;
        return {};
    }
};

class FakeControl : public GeneralPageControl {
public:
    explicit FakeControl(UserDefaults& defaults) : defaults_(defaults) {}
    bool isAllowed() const override { return state_->allowed; }
    bool isListening() const override { return state_->listening; }
    std::optional<std::string> problem() const override { return state_->problem; }
    UserDefaults& defaults() override { return defaults_; }
    void apply() override {
        ++applies;
        State s;
        s.allowed = defaults_.boolForKey(allowKey);
        // A failure matters only while control is allowed. With allowed true and failure "Port in
        // use", the state is not listening and has that problem; with allowed false it is not
        // listening and has no problem.
        s.listening = s.allowed && !failure;
        if (s.allowed && failure) s.problem = failure;
        // Set as one finished value, so an observer never sees a new allowed beside an old
        // listening or problem.
        state_.set(s);
    }
    Subscription observeChanges(std::function<void()> handler) override {
        return state_.observe([handler](const State&) { handler(); });
    }
    std::optional<std::string> failure;
    int applies = 0;

private:
    struct State {
        bool allowed = false;
        bool listening = false;
        std::optional<std::string> problem;
        bool operator==(const State&) const = default;
    };
    UserDefaults& defaults_;
    Observable<State> state_;
};

class FakeLifecycle : public GeneralPageLifecycle {
public:
    FakeLifecycle(LaunchAtLogin& login, GeneralPageControl* control) : login_(login), control_(control) {}
    LaunchAtLogin& launchAtLogin() override { return login_; }
    GeneralPageControl* control() override { return control_; }
    void reset() override { ++resets; }
    int resets = 0;

private:
    LaunchAtLogin& login_;
    // Handed on as given, null included.
    GeneralPageControl* control_;
};

// Records what the controller asks of its window. makeKeyAndOrderFront() changes the flags without
// reporting a presence; the handler is called from present() alone, which a test uses to act as
// the user.
struct FakeWindow : SettingsWindow {
    std::string title;
    bool visible = false;
    bool key = false;
    int fronted = 0;
    int redraws = 0;
    void setTitle(const std::string& t) override { title = t; }
    void makeKeyAndOrderFront() override {
        ++fronted;
        visible = key = true;
    }
    bool isVisible() const override { return visible; }
    bool isKeyWindow() const override { return key; }
    ui::Size contentSize() const override { return {780, 560}; }
    std::string content;  // the tree last drawn, as ui::dumpTree writes it
    void contentDidChange(const ui::View& root) override {
        ++redraws;
        content = ui::dumpTree(root);
    }
    std::function<void(WindowPresence)> presenceHandler;
    void setPresenceHandler(std::function<void(WindowPresence)> handler) override { presenceHandler = std::move(handler); }
    // What the window server reports when the user closes, miniaturizes or brings it back.
    void present(WindowPresence presence) {
        // The flags change before the handler is called, so a handler that asks isVisible() gets
        // the new state. Coming back on screen doesn't make the window key.
        visible = presence == WindowPresence::onScreen;
        if (presence != WindowPresence::onScreen) key = false;
        if (presenceHandler) presenceHandler(presence);
    }
    // The user closes the window.
    void close() { present(WindowPresence::closed); }
};

// An updater driven by a fake framework, started (ready) unless told otherwise.
struct UpdaterRig {
    // Declared before updater so that it is destroyed after it, because the updater is given its
    // main queue.
    TestDispatch dispatch;
    // Null until makeFramework runs, and valid only while the fake's owner keeps it.
    FakeFramework* framework = nullptr;
    std::unique_ptr<KelvoryUpdater> updater;

    explicit UpdaterRig(bool start = true, std::optional<std::string> key = std::string(
                                               "iRBt9tKBmWvbhL2ai0d1ZNt5bRVtoxJWk0ZQEBkc3Qo=")) {
        KelvoryUpdater::Environment env;
        env.arguments = {"Kelvory"};
        env.publicKey = std::move(key);
        // Captures this, so a rig has to stay at the address where it was built.
        env.makeFramework = [this](KelvoryUpdater&) {
            auto fake = std::make_unique<FakeFramework>();
            framework = fake.get();
            return fake;
        };
        env.mainQueue = dispatch.mainQueue();
        updater = std::make_unique<KelvoryUpdater>(std::move(env));
        if (start) updater->start();
        dispatch.runUntilIdle();
    }
};

}  // namespace kelvory::testing
