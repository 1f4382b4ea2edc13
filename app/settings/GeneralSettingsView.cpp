/*
 * Builds the first Settings page as a tree of views and keeps it current.
 * GeneralSettingsView::body assembles short-lived section structs, which read their models and
 * return rows whose actions hold pointers to those models. A click changes a model or the reset
 * flag, not the views. watch subscribes the host to the models and the flag, so a change
 * invalidates the host and the page is built again from fresh values. The lifecycle object may be
 * null; then the Startup and Control sections are left out and Reset is disabled.
 */
#include "app/settings/GeneralSettingsView.hpp"

#include "app/LaunchAtLogin.hpp"
#include "app/settings/KelvoryStatusPill.hpp"
#include "platform/foundation/DateText.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/ui/ViewHost.hpp"

namespace kelvory {

using namespace ui;

// Picks the text from the availability kind; the last check matters only while the updater is
// ready. A ready updater with a check on record gives that time relative to now, and an
// unavailable one gives its own reason unchanged.
std::string updateStatusLine(const KelvoryUpdater::Availability& availability,
                             const std::optional<WallTime>& lastCheck, WallTime now) {
    using Kind = KelvoryUpdater::Availability::Kind;
    switch (availability.kind) {
        case Kind::ready:
            if (!lastCheck) return "Not checked yet.";
            return "Last checked " +
                   DateText::relative(*lastCheck, now, RelativeDateStyle::named, RelativeUnitsStyle::full) + ".";
        case Kind::unavailable: return availability.reason;
        case Kind::notStarted: return "The updater isn't running in this copy of Kelvory.";
    }
    return {};
}

View LaunchAtLoginSection::body() const {
    // The actions capture this pointer and not the section, which the page builds as a temporary
    // and which is gone by the time a click arrives.
    LaunchAtLogin* m = &model;
    bool eligible = model.eligibility().kind == LaunchAtLoginEligibility::Kind::eligible;
    std::vector<View> rows;
    rows.push_back(Toggle("Launch at login", model.isOn(), [m](bool on) { m->setEnabled(on); })
                       .detail(model.note().value_or(""))
                       .disabled(!eligible));
    if (eligible) {
        std::vector<View> trailing;
        if (model.status() == LoginItemStatus::requiresApproval)
            trailing.push_back(KelvoryStatusPill{"Needs approval", KelvoryStatusKind::warning}.body());
        // Copied out of the section for the same lifetime reason. The check inside matters because
        // calling an empty std::function throws.
        auto open = openLoginItemsSettings;
        trailing.push_back(Button("Open Login Items Settings…", [open] {
            if (open) open();
        }));
        rows.push_back(LabeledContent("Login Items", HStack(8, std::move(trailing))));
    }
    return Section("Startup", std::move(rows)).onAppear([m] { m->refresh(); });
}

View KelvoryUpdatesSection::body() const {
    using Kind = KelvoryUpdater::Availability::Kind;
    KelvoryUpdater* u = &updater;
    bool ready = updater.availability().kind == Kind::ready;
    std::vector<View> rows;
    if (const auto& pending = updater.state().pendingVersion) {
        rows.push_back(LabeledContent("Kelvory " + *pending + " is available",
                                      "See what's new, then choose Install. Kelvory quits, updates and opens again; "
                                      "every utility undoes its changes first.",
                                      Button("Install Update…", [u] { u->showUpdater("Install Update"); })
                                          .buttonStyleOf(ButtonStyle::borderedProminent)));
    }
    // This row stays in place while checks are off, since its detail line is where the reason
    // appears. The button needs both a ready updater and one that can check at this moment.
    rows.push_back(LabeledContent("Version " + versionText,
                                  updateStatusLine(updater.availability(), updater.lastCheck(), now),
                                  Button("Check Now", [u] { u->showUpdater("Check Now"); })
                                      .disabled(!(ready && updater.canCheckNow()))));
    rows.push_back(Toggle("Check for updates automatically", updater.checksAutomatically(),
                          [u](bool on) { u->setChecksAutomatically(on); })
                       .detail("Once a day. A dot on the house button shows when an update is ready. Kelvory never "
                               "downloads or installs an update by itself.")
                       .disabled(!ready));
    return Section("Updates", std::move(rows));
}

View ControlSection::body() const {
    GeneralPageControl* c = &control;
    std::vector<View> rows;
    rows.push_back(Toggle("Allow control from Terminal", control.isAllowed(),
                          [c](bool on) {
                              // Store first, then apply: apply follows the stored default, so the
                              // other order would act on the old setting.
                              c->defaults().set(UserDefaults::Value(on), GeneralPageControl::allowKey);
                              c->apply();
                          })
                       .detail("Kelvory's own command-line tool can then inspect Kelvory, switch utilities, open "
                               "Settings and take screenshots of its windows. Only Kelvory's signed tool can "
                               "connect, but while this is on, any app or script running as you can use that tool."));
    if (control.isAllowed()) {
        auto problem = control.problem();
        // Stays empty when control is allowed but there is neither a problem nor a listener. A
        // problem takes precedence over listening.
        View trailing = Empty();
        if (problem) {
            trailing = KelvoryStatusPill{"Not listening", KelvoryStatusKind::error}.body().help(*problem);
        } else if (control.isListening()) {
            trailing = KelvoryStatusPill{"Listening", KelvoryStatusKind::ok}.body();
        }
        // The suffix belongs only to the path side of the conditional, so a problem is shown as it
        // is. With no known path the line reads "Kelvory.app/Contents/MacOS/Kelvory --ctl help".
        std::string line = problem ? *problem
                                   : executablePath.value_or("Kelvory.app/Contents/MacOS/Kelvory") + " --ctl help";
        View row = LabeledContent("Command", line, std::move(trailing)).textSelection().id("control.command");
        if (!problem) row.detailFont(Font::system(11).monospace());
        rows.push_back(std::move(row));
    }
    return Section("Control", std::move(rows));
}

GeneralSettingsView::GeneralSettingsView(GeneralPageLifecycle* app, Environment environment)
    : app_(app), environment_(std::move(environment)) {}

GeneralSettingsView::~GeneralSettingsView() = default;

KelvoryUpdater& GeneralSettingsView::updater() const {
    // Both body and watch go through this, so the page observes the same updater it shows.
    return environment_.updater ? *environment_.updater : KelvoryUpdater::shared();
}

View GeneralSettingsView::body() {
    std::vector<View> sections;
    if (app_) sections.push_back(LaunchAtLoginSection{app_->launchAtLogin(), environment_.openLoginItemsSettings}.body());
    WallTime now = environment_.now ? environment_.now() : std::chrono::system_clock::now();
    sections.push_back(KelvoryUpdatesSection{updater(), environment_.versionText, now}.body());
    if (app_) {
        if (GeneralPageControl* control = app_->control())
            sections.push_back(ControlSection{*control, environment_.executablePath}.body());
    }

    GeneralSettingsView* self = this;
    auto terminate = environment_.terminate;
    // Reset only raises the flag here; the watched flag then rebuilds the page with the alert
    // open, and the reset itself waits for the alert's own button.
    sections.push_back(
        Section({LabeledContent("Reset Kelvory", "Turns every utility off, forgets all settings and restarts.",
                                Button("Reset…", [self] { self->setConfirmingReset(true); })
                                    .role(ButtonRole::destructive)
                                    .disabled(app_ == nullptr)),
                 LabeledContent("Quit Kelvory",
                                "Every utility stops: hidden icons come back and fans return to automatic control.",
                                Button("Quit", [terminate] {
                                    if (terminate) terminate();
                                }))})
            .footerText(footer));

    GeneralPageLifecycle* app = app_;
    Alert confirm = AlertOf(
        "Reset Kelvory?",
        "Kelvory first turns every utility off, so hidden icons come back and fans return to automatic control. Then "
        "it forgets all its settings, including your houses, and restarts. Launch at login and Accessibility access "
        "stay as they are.",
        {Button("Reset and Restart",
                [app] {
                    if (app) app->reset();
                })
             .role(ButtonRole::destructive),
         Button("Cancel", [] {}).role(ButtonRole::cancel)},
        [self] { self->setConfirmingReset(false); });
    // The flag is read afresh on each build, so closing the alert has to clear it through the
    // callback above, or the next rebuild would ask for the alert again.
    return Form(std::move(sections)).alert(confirmingReset(), std::move(confirm)).id("general");
}

void GeneralSettingsView::watch(ViewHost& host) {
    host.watch(confirmingReset_);
    KelvoryUpdater& u = updater();
    host.watch(u.observableAvailability());
    host.watch(u.observableCanCheckNow());
    host.watch(u.observableLastCheck());
    host.watch(u.observableChecksAutomatically());
    ViewHost* h = &host;
    // The updater holds its handler's owner weakly: tie the owner to the host's life.
    auto owner = std::make_shared<std::shared_ptr<int>>(std::make_shared<int>(0));
    // The handler holds a bare host pointer, so it must no longer be called once the host is gone.
    // The outer shared_ptr is shared with the subscription below; the inner one is the owner
    // itself.
    u.addChangeHandler(*owner, [h] { h->invalidate(); });
    // Emptying the inner pointer drops the strong reference made here, which ends the updater's
    // weak hold. The extra level lets copies of the lambda reset the same owner.
    host.keep(Subscription([owner] { owner->reset(); }));
    if (app_) {
        host.watch(app_->launchAtLogin().observableStatus());
        host.watch(app_->launchAtLogin().observableErrorMessage());
        if (GeneralPageControl* control = app_->control()) host.keep(control->observeChanges([h] { h->invalidate(); }));
    }
}

}  // namespace kelvory
