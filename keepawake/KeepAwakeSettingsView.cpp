/*
 * Builds the Keep Awake settings page from the controller's current state and turns what the user
 * does there into controller calls. Each drawing starts at body(), which rebuilds the sections
 * from settings, session and decision. Changes to stored settings pass through edit(), while the
 * start row's choices stay in this object until start() turns them into a session length. The
 * controls' callbacks hold the view or the controller weakly and do nothing once it is gone.
 * Drawing also starts a chain of one-second ticks that keeps the remaining time current and ends
 * by itself when a tick finds that nothing was drawn.
 */
#include "keepawake/KeepAwakeSettingsView.hpp"

#include "app/KelvoryUtility.hpp"
#include "app/settings/KelvoryStatusPill.hpp"
#include "app/settings/StylePalette.hpp"
#include "keepawake/KeepAwakePolicy.hpp"
#include "keepawake/KeepAwakeStatusItem.hpp"
#include "keepawake/KeepAwakeTexts.hpp"
#include "platform/foundation/CalendarTime.hpp"

namespace kelvory {

using namespace KeepAwake;

namespace {

// Minutes, from 5 up to 1440 (24 hours). The picker selects by value, so the initial
// durationMinutes_ of 60 has to stay in this list.
constexpr int startDurations[] = {5, 10, 15, 30, 45, 60, 90, 120, 180, 240, 300, 360, 480, 600, 720, 1440};
// Minutes as well, saved as quickStartMinutes. A stored number that is not listed here matches
// none of the picker's options.
constexpr int quickStartLengths[] = {0, 15, 30, 60, 120, 240, 480};

// Ties a start kind to the picker tag that stands for it, its menu title and the hint shown under
// "Keep awake".
struct KindRow {
    KeepAwakeSettingsView::StartKind kind;
    const char* tag;
    const char* title;
    const char* hint;
};
// The order here is the order in the menu. Tags must differ from one another, because the picker's
// callback finds the kind again by comparing tags.
constexpr KindRow kindRows[] = {
    {KeepAwakeSettingsView::StartKind::indefinitely, "indefinitely", "Indefinitely", "Until you stop it."},
    {KeepAwakeSettingsView::StartKind::duration, "duration", "For", "Ends on its own, even if the Mac slept meanwhile."},
    {KeepAwakeSettingsView::StartKind::untilTime, "untilTime", "Until", "Tomorrow if that time has already passed today."},
    {KeepAwakeSettingsView::StartKind::untilApp, "untilApp", "Until an App Quits", "Ends when the app quits."},
};

const KindRow& rowOf(KeepAwakeSettingsView::StartKind kind) {
    for (const auto& row : kindRows)
        if (row.kind == kind) return row;
    // Reached only by a kind without a row. A new StartKind needs its own row, or it would be
    // shown as the first one.
    return kindRows[0];
}

ui::View twoLine(std::string title, std::string subtitle, ui::View content) {
    return ui::LabeledContent(std::move(title), std::move(subtitle), std::move(content));
}

ui::View warning(const std::string& text) {
    return ui::Label(text, "exclamationmark.triangle.fill").color(StylePalette::orange());
}

}  // namespace

// Construction takes two steps because the recorder's callbacks need a weak pointer to the view,
// and that exists only once a shared_ptr owns it. The private constructor rules out make_shared,
// hence the plain new.
std::shared_ptr<KeepAwakeSettingsView> KeepAwakeSettingsView::make(Parts parts) {
    auto view = std::shared_ptr<KeepAwakeSettingsView>(new KeepAwakeSettingsView(std::move(parts)));
    std::weak_ptr<KeepAwakeSettingsView> weak = view;
    // The shortcut binding captures the controller itself and not the view, so reading and saving
    // a shortcut doesn't depend on the page being alive.
    auto controller = view->parts_.controller;
    view->recorder_ = std::make_shared<KeepAwakeShortcutRecorder>(
        KeepAwakeShortcutRecorder::Binding{
            [controller] { return controller->settings().shortcut; },
            [controller](std::optional<Shortcut> shortcut) {
                // Takes a copy of all settings and replaces one field, so the other settings go
                // back unchanged.
                auto settings = controller->settings();
                settings.shortcut = std::move(shortcut);
                controller->setSettings(std::move(settings));
            }},
        [weak](bool recording) {
            // The view owns the recorder. A strong pointer back to the view would form a cycle and
            // neither would be released.
            if (auto self = weak.lock()) self->recordingChanged(recording);
        },
        view->parts_.monitors);
    // The recorder is drawn as part of this page, so a change in its look has to ask for a redraw
    // of the page.
    view->recorder_->onViewChange = [weak] {
        if (auto self = weak.lock()) self->changed();
    };
    return view;
}

KeepAwakeSettingsView::KeepAwakeSettingsView(Parts parts) : parts_(std::move(parts)) {
    // Reads the controller through parts_, as the parameter has already been moved from. The
    // controller must not be null here.
    std::tie(untilHour_, untilMinute_) = defaultUntilTime(parts_.controller->now());
}

std::pair<int, int> KeepAwakeSettingsView::defaultUntilTime(WallTime now, const std::string& timeZone) {
    // Adding the hour before dropping the minutes keeps the result ahead of now: 14:20 becomes
    // 15:20 and gives 15:00, 14:59 gives 15:00 too, and 23:30 passes midnight and gives 0:00.
    const auto local = CalendarTime::localDateTime(now + std::chrono::hours(1), timeZone);
    return {local.hour, 0};
}

// Announces changes to the page's own state, which the controller knows nothing about. Settings
// edits don't come through here; they reach the controller by setSettings().
void KeepAwakeSettingsView::changed() {
    if (onChange) onChange();
}

void KeepAwakeSettingsView::setStartKind(StartKind kind) {
    startKind_ = kind;
    changed();
}
void KeepAwakeSettingsView::setDurationMinutes(int minutes) {
    durationMinutes_ = minutes;
    changed();
}
void KeepAwakeSettingsView::setUntilTime(int hour, int minute) {
    untilHour_ = hour;
    untilMinute_ = minute;
    changed();
}
// Keeps the id alone. selectedApp() looks the app up again at each use, so a choice whose app has
// quit no longer counts as one.
void KeepAwakeSettingsView::setAppID(std::optional<std::string> id) {
    appID_ = std::move(id);
    changed();
}

// Changes a copy and assigns it once, so the controller sees a single complete update. The change
// runs before this returns, which is why callers may capture their own parameters by reference.
void KeepAwakeSettingsView::edit(const std::function<void(Settings&)>& change) {
    auto settings = parts_.controller->settings();
    change(settings);
    parts_.controller->setSettings(std::move(settings));
}

// Describes a running hold first: time left or session status, then the automatic apps, then what
// the display does. Without a hold, the first matching case wins: an automatic pause, Keep Awake
// being off, nothing ended so far, and last the previous end with its reason.
std::string KeepAwakeSettingsView::statusDetail(WallTime now) const {
    const auto& controller = *parts_.controller;
    const auto& decision = controller.decision();
    if (decision.hold != Hold::none) {
        std::vector<std::string> parts;
        if (const auto& session = controller.session()) {
            if (session->endsAt) {
                // The end may already have passed when this is drawn. An end three seconds ago
                // counts as 0 left, not as -3.
                const double left = std::max(0.0, std::chrono::duration<double>(*session->endsAt - now).count());
                parts.push_back(durationText(left) + " left");
            } else {
                // A session without an end time has nothing to count down, so the controller's own
                // status line takes its place.
                parts.push_back(controller.statusLine(now));
            }
        }
        // Listed apps can hold the Mac awake with or without a session. Their summary opens the
        // line when it comes first and is lowercased when it follows a session's text.
        if (!decision.automaticApps.empty()) {
            auto summary = holdSummary(std::nullopt, decision.automaticApps);
            parts.push_back(parts.empty() ? summary : lowercasingFirst(summary));
        }
        // The locked wording needs all three: no display hold, a locked screen, and the setting
        // that lets the display sleep on lock. Otherwise an unheld display gets the general
        // wording.
        if (decision.hold == Hold::display)
            parts.push_back("display stays on");
        else if (parts_.controller->monitor().screenLocked() &&
                 controller.settings().lockBehavior == LockBehavior::letDisplaySleep)
            parts.push_back("display may sleep while locked");
        else
            parts.push_back("display may sleep");
        std::string joined;
        // The separator goes in only once something has been joined, so a single part stands
        // without one.
        for (const auto& part : parts) joined += (joined.empty() ? "" : " · ") + part;
        return capitalizingFirst(joined);
    }
    // From here on nothing is held.
    if (decision.automaticPause) return pauseText(*decision.automaticPause);
    if (!controller.isActive()) return "Turn on Keep Awake to start a session.";
    if (!controller.lastEnd()) return "Start a session, or list apps that keep it awake while they run.";
    return "Ended at " + standardTimeFormat()(controller.lastEnd()->date) + ". " + endedText(controller.lastEnd()->reason);
}

// Gives nothing when no app is chosen, when the chosen one no longer runs, or when the page was
// made without a list of running apps.
std::optional<App> KeepAwakeSettingsView::selectedApp() const {
    if (!appID_) return std::nullopt;
    const auto apps = parts_.runningApps ? parts_.runningApps() : std::vector<App>{};
    for (const auto& app : apps)
        if (app.bundleID == *appID_) return app;
    return std::nullopt;
}

// Drops the results of startSession. A refusal reaches the user through controller.startRefusal(),
// which the status section draws as a warning.
void KeepAwakeSettingsView::start() {
    auto& controller = *parts_.controller;
    switch (startKind_) {
        case StartKind::indefinitely: (void)controller.startSession(Length::indefinitely()); break;
        // The page counts in minutes and Length in seconds: 60 becomes 3600.
        case StartKind::duration: (void)controller.startSession(Length::duration(durationMinutes_ * 60.0)); break;
        case StartKind::untilTime: (void)controller.startSession(Length::until(untilHour_, untilMinute_)); break;
        case StartKind::untilApp:
            // The app can quit between the drawing and the click, so it is looked up again; if it
            // is gone, no session starts.
            if (auto app = selectedApp()) (void)controller.startSession(Length::untilAppQuits(*app));
            break;
    }
}

// The bundle id identifies an entry. Adding a listed app again returns before any edit, so its
// name and its display choice stay as they are.
void KeepAwakeSettingsView::addApp(const std::string& bundleID, const std::string& name) {
    const auto& apps = parts_.controller->settings().automaticApps;
    if (std::ranges::any_of(apps, [&](const AutomaticApp& app) { return app.bundleID == bundleID; })) return;
    edit([&](Settings& settings) { settings.automaticApps.push_back({bundleID, name, false}); });
}

// Removes by bundle id and not by position, so a button drawn before the list changed still
// removes the app it names. An unknown id leaves the list as it was.
void KeepAwakeSettingsView::removeApp(const std::string& bundleID) {
    edit([&](Settings& settings) {
        std::erase_if(settings.automaticApps, [&](const AutomaticApp& app) { return app.bundleID == bundleID; });
    });
}

void KeepAwakeSettingsView::addChosenApp() {
    if (!parts_.chooseApp) return;
    // The chooser returns nothing when no app was picked. A picked one goes through addApp, so the
    // duplicate check applies here too.
    if (auto app = parts_.chooseApp()) addApp(app->bundleID, app->name);
}

void KeepAwakeSettingsView::recordingChanged(bool recording) { parts_.controller->setRecordingShortcut(recording); }

// Draws the current state with its pill, then buttons while something is held, then a problem if
// there is one, then the power source.
ui::View KeepAwakeSettingsView::statusSection() {
    auto& controller = *parts_.controller;
    const auto& decision = controller.decision();
    const bool holding = decision.hold != Hold::none;
    const auto now = controller.now();
    KelvoryStatusPill pill;
    if (holding) {
        pill.kind = KelvoryStatusKind::ok;
        const auto& session = controller.session();
        // Only a session with an end time gets "Until …". An open-ended session, or a hold by
        // listed apps alone, reads "Awake".
        pill.text = session && session->endsAt ? "Until " + standardTimeFormat()(*session->endsAt) : "Awake";
    } else {
        pill.kind = KelvoryStatusKind::neutral;
        pill.text = decision.automaticPause ? "Paused" : "Off";
    }
    // Uses the same symbol choice as the menu bar item, so both show a given hold alike.
    auto symbol = ui::Image(KeepAwakeStatusItem::symbolFor(decision.hold));
    if (holding)
        symbol.color(utilityTint("keepawake"));
    else
        symbol.secondary();
    std::vector<ui::View> rows{ui::HStack(
        {symbol, ui::VStack(ui::HAlignment::leading, 2,
                            {ui::Text(holding ? "Keeping your Mac awake" : "Your Mac sleeps as usual").bold().id("keepawake.title"),
                             ui::Text(statusDetail(now)).secondary().id("keepawake.detail")}),
         ui::Spacer(), pill.body()})};
    if (holding) {
        std::weak_ptr<KeepAwakeController> weak = parts_.controller;
        std::vector<ui::View> buttons{ui::Spacer()};
        // Only a timed session has an end to move, so the two Add buttons are left out for the
        // rest. The amounts are seconds: 900 is 15 minutes, 3600 an hour.
        if (controller.session() && controller.session()->isTimed()) {
            buttons.push_back(ui::Button("Add 15 Minutes", [weak] {
                if (auto c = weak.lock()) (void)c->extendSession(900);
            }));
            buttons.push_back(ui::Button("Add 1 Hour", [weak] {
                if (auto c = weak.lock()) (void)c->extendSession(3600);
            }));
        }
        // Offered for any hold, also one that comes from listed apps without a session.
        buttons.push_back(ui::Button("Stop Keeping Awake", [weak] {
            if (auto c = weak.lock()) c->stopSession();
        }));
        rows.push_back(ui::HStack(std::move(buttons)));
    }
    // One warning at most: a problem with the hold itself takes precedence over the reason a start
    // was refused.
    if (auto problem = controller.assertionProblem() ? controller.assertionProblem() : controller.startRefusal())
        rows.push_back(warning(*problem).id("keepawake.problem"));
    // The active controller's reading comes first. While Keep Awake is off, the page uses the
    // reading its ticks refresh, and asks the monitor directly if it has none, as happens when no
    // main queue was given.
    const auto power = controller.isActive() ? controller.power()
                       : powerReading_       ? *powerReading_
                                             : controller.monitor().powerState();
    rows.push_back(ui::LabeledContent("Power", ui::Text(powerText(power))));
    return ui::Section(std::move(rows));
}

// Puts the length picker, the control that belongs to the chosen kind and the Start button in one
// row. Changing the kind calls changed(), and the redraw brings up the matching control.
ui::View KeepAwakeSettingsView::startSection() {
    auto& controller = *parts_.controller;
    // weak_from_this() works only for a view owned by a shared_ptr, which make() provides.
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    std::vector<ui::Option> kinds;
    for (const auto& row : kindRows) kinds.push_back({row.tag, row.title});
    // The row's own label names what is chosen: the controls show no label of their own.
    std::vector<ui::View> line{ui::Picker("Length", rowOf(startKind_).tag, kinds, [weak](const std::string& tag) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   // Translates the tag back to its kind. A tag that matches no
                                   // row leaves the choice alone.
                                   for (const auto& row : kindRows)
                                       if (tag == row.tag) self->setStartKind(row.kind);
                               })
                                   .labelsHidden()
                                   .fixed()};
    switch (startKind_) {
        case StartKind::indefinitely: break;
        case StartKind::duration: {
            std::vector<ui::Option> options;
            // The tag is the number of minutes as text. The picker's callback reads it back with
            // stoi, so tags here must remain plain numbers.
            for (int minutes : startDurations) options.push_back({std::to_string(minutes), durationText(minutes * 60.0)});
            line.push_back(ui::Picker("Duration", std::to_string(durationMinutes_), options, [weak](const std::string& tag) {
                               if (auto self = weak.lock()) self->setDurationMinutes(std::stoi(tag));
                           })
                               .labelsHidden()
                               .fixed());
            break;
        }
        case StartKind::untilTime:
            line.push_back(ui::TimePicker("Time", untilHour_, untilMinute_, [weak](int hour, int minute) {
                               if (auto self = weak.lock()) self->setUntilTime(hour, minute);
                           }).labelsHidden());
            break;
        case StartKind::untilApp: {
            // The first option stands for no choice: the callback turns its tag into nullopt, and
            // Start stays disabled until a running app is picked.
            std::vector<ui::Option> options{{"", "Choose an App"}};
            const auto apps = parts_.runningApps ? parts_.runningApps() : std::vector<App>{};
            for (const auto& app : apps) options.push_back({app.bundleID, app.name});
            line.push_back(ui::Picker("App", appID_.value_or(""), options, [weak](const std::string& tag) {
                               if (auto self = weak.lock())
                                   self->setAppID(tag.empty() ? std::nullopt : std::optional<std::string>(tag));
                           })
                               .labelsHidden()
                               .frame({.maxWidth = 180}));
            break;
        }
    }
    // Mirrors start(): with "Until an App Quits" and no running app selected, a click would do
    // nothing. The lookup is made only for that kind.
    const bool disabled = !controller.isActive() || (startKind_ == StartKind::untilApp && !selectedApp());
    line.push_back(ui::Button("Start", [weak] {
                       if (auto self = weak.lock()) self->start();
                   })
                       .disabled(disabled)
                       .help(controller.isActive() ? "Start keeping your Mac awake" : "Turn on Keep Awake to start a session"));
    return ui::Section("Start a Session", {twoLine("Keep awake", rowOf(startKind_).hint, ui::HStack(std::move(line)))});
}

ui::View KeepAwakeSettingsView::generalSection() {
    const auto& settings = parts_.controller->settings();
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    std::vector<ui::Option> lengths;
    // Tags are minutes as text again, read back with stoll.
    for (int minutes : quickStartLengths) lengths.push_back({std::to_string(minutes), lengthTitle(minutes)});
    return ui::Section(
        {ui::Toggle("Keep the display on", settings.keepDisplayOn,
                    [weak](bool on) {
                        if (auto self = weak.lock()) self->edit([on](Settings& s) { s.keepDisplayOn = on; });
                    })
             .detail("When off, the screen sleeps as usual but the Mac stays awake."),
         twoLine("Quick start length", "Used by the menu bar icon, the houses' menu and the keyboard shortcut.",
                 ui::Picker("Quick start length", std::to_string(settings.quickStartMinutes), lengths,
                            [weak](const std::string& tag) {
                                // Capturing the tag by reference works because edit() runs the
                                // inner function before it returns.
                                if (auto self = weak.lock()) self->edit([&](Settings& s) { s.quickStartMinutes = std::stoll(tag); });
                            })
                     .labelsHidden()),
         ui::Toggle("Notify when a session ends on its own", settings.notifyWhenSessionEnds,
                    [weak](bool on) {
                        if (auto self = weak.lock()) self->edit([on](Settings& s) { s.notifyWhenSessionEnds = on; });
                    })
             .detail("When time is up, the app quits, or the battery runs low.")});
}

// The second row appears only while the setting is on: the state of the lid hold when the helper
// is ready, or else a way to the Fans page.
ui::View KeepAwakeSettingsView::lidSection() {
    auto& controller = *parts_.controller;
    const auto& settings = controller.settings();
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    std::vector<ui::View> rows{
        ui::Toggle("Keep awake with the lid closed", settings.keepAwakeWithLidClosed,
                   [weak](bool on) {
                       if (auto self = weak.lock()) self->edit([on](Settings& s) { s.keepAwakeWithLidClosed = on; });
                   })
            .detail("During a session you start, even on battery with no display. Until you turn this off, the session "
                    "ends, or Kelvory quits.")};
    if (settings.keepAwakeWithLidClosed) {
        // 1 is handled as a helper ready for use and 2 as installed but not yet allowed. Other
        // values, and a missing daemonStatus, lead to the advice to install it.
        const auto status = parts_.daemonStatus ? parts_.daemonStatus() : 0;
        if (status == 1) {
            using Kind = LidClosedState::Kind;
            const auto& state = controller.lidClosed();
            // Kinds not named below stay neutral. Sleep settings changed outside the app are shown
            // as information, a missing helper or a problem as a warning.
            auto kind = KelvoryStatusKind::neutral;
            if (state.kind == Kind::keepingAwake) kind = KelvoryStatusKind::ok;
            else if (state.kind == Kind::disabledElsewhere || state.kind == Kind::turnedOffElsewhere) kind = KelvoryStatusKind::info;
            else if (state.kind == Kind::needsHelper || state.kind == Kind::problem) kind = KelvoryStatusKind::warning;
            rows.push_back(ui::LabeledContent("Lid closed", KelvoryStatusPill{state.text(), kind}.body()));
        } else {
            // This button needs only the controller, so it holds that weakly and leaves the view
            // out.
            std::weak_ptr<KeepAwakeController> weakController = parts_.controller;
            rows.push_back(twoLine("Needs the helper",
                                   status == 2 ? "The helper Fans uses is installed but not allowed yet. Allow it on the Fans page."
                                               : "It uses the same helper as Fans. Install it on the Fans page.",
                                   ui::Button("Open Fans…", [weakController] {
                                       auto c = weakController.lock();
                                       if (c && c->onOpenFansSettings) c->onOpenFansSettings();
                                   })));
        }
    }
    return ui::Section("Lid Closed", std::move(rows))
        .footerText("Kelvory's helper turns off sleep for the whole Mac while the session runs, so a closed MacBook keeps "
                    "working and keeps using its battery. Don't put it in a bag: it can get hot. Sleep comes back when the "
                    "session ends, when you turn this off, when Keep Awake is off or Kelvory quits, and even if Kelvory "
                    "crashes. If sleep was already turned off outside Kelvory (with pmset), Kelvory leaves it as it is.");
}

// Draws a row for each listed app, then a last row with the menu that adds more.
ui::View KeepAwakeSettingsView::appsSection() {
    const auto& settings = parts_.controller->settings();
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    std::vector<ui::View> rows;
    for (std::size_t i = 0; i < settings.automaticApps.size(); ++i) {
        // A copy, whose id the remove button keeps for its callback.
        const auto app = settings.automaticApps[i];
        rows.push_back(ui::HStack(
            {(!parts_.hasIcon || parts_.hasIcon(app.bundleID) ? ui::AppIcon(app.bundleID, app.name) : ui::Image("app.dashed"))
                 .frame(16, 16),
             ui::Text(app.name), ui::Spacer(),
             ui::Toggle("Display on", app.keepDisplayOn,
                        [weak, i](bool on) {
                            if (auto self = weak.lock())
                                self->edit([&](Settings& s) {
                                    // The index dates from the drawing. If the list has become
                                    // shorter since, the check drops the change instead of writing
                                    // past its end.
                                    if (i < s.automaticApps.size()) s.automaticApps[i].keepDisplayOn = on;
                                });
                        }),
             ui::SymbolButton("minus.circle", "Remove " + app.name,
                              [weak, id = app.bundleID] {
                                  if (auto self = weak.lock()) self->removeApp(id);
                              })
                 .help("Remove " + app.name)}));
    }
    std::vector<ui::View> menu;
    const auto running = parts_.runningApps ? parts_.runningApps() : std::vector<App>{};
    for (const auto& app : running) {
        // Leaves out apps already listed. addApp would ignore them, so their menu entries would do
        // nothing.
        if (std::ranges::any_of(settings.automaticApps, [&](const AutomaticApp& a) { return a.bundleID == app.bundleID; }))
            continue;
        menu.push_back(ui::Button(app.name, [weak, app] {
            if (auto self = weak.lock()) self->addApp(app.bundleID, app.name);
        }));
    }
    // The divider separates running apps from the chooser, so it is added only when there are
    // running apps above it.
    if (!menu.empty()) menu.push_back(ui::Divider());
    menu.push_back(ui::Button("Choose from Applications…", [weak] {
        if (auto self = weak.lock()) self->addChosenApp();
    }));
    std::vector<ui::View> last;
    // Shares the last row with the Add App menu, so an empty list still draws one row.
    if (settings.automaticApps.empty()) last.push_back(ui::Text("No apps yet.").secondary());
    last.push_back(ui::Spacer());
    last.push_back(ui::Menu("Add App", std::move(menu)));
    rows.push_back(ui::HStack(std::move(last)));
    return ui::Section("Keep Awake While These Apps Run", std::move(rows))
        .footerText("Starts on its own when a listed app opens and stops when it quits. Stopping by hand pauses it until "
                    "those apps quit.");
}

ui::View KeepAwakeSettingsView::stopSection() {
    const auto& settings = parts_.controller->settings();
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    // Turns a small change function into a control's callback. The value is generic, so the same
    // helper serves toggles (bool), the stepper (double) and the picker (string). The change is
    // copied into the callback because the callback outlives this method; edit() then applies it
    // at once.
    auto setting = [weak](auto change) {
        return [weak, change](auto value) {
            if (auto self = weak.lock()) self->edit([&](Settings& s) { change(s, value); });
        };
    };
    // The tags must be raw values that lockBehaviorFromRawValue knows. The picker marks the
    // current choice with rawValue() and saves through that function.
    std::vector<ui::Option> behaviors{{"keepEverythingOn", "Keep the display on"},
                                      {"letDisplaySleep", "Let the display sleep"},
                                      {"endSession", "Stop keeping awake"}};
    // Shows the floor as the policy applies it, not as stored: a stored 3 reads 5%, a stored 95
    // reads 90%. Drawing doesn't correct the stored number; it is replaced when the stepper is
    // used.
    auto floorRow = ui::LabeledContent(
        "Battery level",
        ui::HStack({ui::Text("Below " + std::to_string(limitedBatteryFloor(settings.batteryFloor)) + "%"),
                    ui::Stepper("Battery level", static_cast<double>(limitedBatteryFloor(settings.batteryFloor)), 5, 90, 5,
                                setting([](Settings& s, double v) { s.batteryFloor = static_cast<std::int64_t>(v); }))
                        .labelsHidden()}));
    // Turning the floor off only disables the row. The stored level stays and applies again when
    // the floor is turned back on.
    floorRow.disabled(!settings.batteryFloorEnabled);
    return ui::Section(
               "Stop Automatically",
               {ui::Toggle("Only while on the power adapter", settings.onlyOnPowerAdapter,
                           setting([](Settings& s, bool on) { s.onlyOnPowerAdapter = on; })),
                ui::Toggle("Stop when the battery runs low", settings.batteryFloorEnabled,
                           setting([](Settings& s, bool on) { s.batteryFloorEnabled = on; }))
                    .detail("Only on battery power. macOS still sleeps when the battery is nearly empty."),
                floorRow,
                ui::Picker("When the screen locks", std::string(rawValue(settings.lockBehavior)), behaviors,
                           setting([](Settings& s, const std::string& tag) {
                               // A tag that names no behavior leaves the setting as it was.
                               if (auto behavior = lockBehaviorFromRawValue(tag)) s.lockBehavior = *behavior;
                           })),
                ui::Toggle("End the session if the Mac sleeps anyway", settings.endWhenMacSleeps,
                           setting([](Settings& s, bool on) { s.endWhenMacSleeps = on; }))
                    .detail("For example when you close the lid or choose Sleep.")})
        .footerText("Closing the lid lets a MacBook sleep unless “Keep awake with the lid closed” is on. With an external "
                    "display and power, macOS keeps it awake on its own.");
}

// Draws the icon choice and the shortcut recorder. It needs recorder_, which make() sets after
// construction.
ui::View KeepAwakeSettingsView::menuBarSection() {
    auto& controller = *parts_.controller;
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    std::vector<ui::Option> icons{{"always", "Always"}, {"whileActive", "While keeping awake"}, {"never", "Never"}};
    std::vector<ui::View> rows{
        twoLine("Menu bar icon", "Click it to stop, extend or start a session. The Menu Bar page can put it in a house.",
                ui::Picker("Menu bar icon", std::string(rawValue(controller.settings().menuBarIcon)), icons,
                           [weak](const std::string& tag) {
                               if (auto self = weak.lock())
                                   self->edit([&](Settings& s) {
                                       // As with the lock behavior, an unknown tag changes
                                       // nothing.
                                       if (auto icon = menuBarIconFromRawValue(tag)) s.menuBarIcon = *icon;
                                   });
                           })
                    .labelsHidden()),
        twoLine("Keyboard shortcut", "Starts a quick-start session, or stops keeping awake. Works in any app.",
                recorder_->body())};
    if (controller.shortcutProblem()) rows.push_back(warning(*controller.shortcutProblem()).id("keepawake.shortcutProblem"));
    return ui::Section("Menu Bar and Shortcut", std::move(rows));
}

// Called for each drawing. The first one starts the ticks; later ones only leave the mark that
// tick() looks for. Without the running check, every redraw would add another chain of ticks.
void KeepAwakeSettingsView::shown() {
    // Set before the early return, because redraws during a running timeline are the ones that
    // keep it going.
    drawnSinceTick_ = true;
    if (timelineRunning_ || !parts_.mainQueue) return;
    timelineRunning_ = true;
    ticks_ = 0;
    // Taken at the start because the end of the previous timeline dropped its reading. body()
    // calls this before the status section, so the first drawing already has it.
    powerReading_ = parts_.controller->monitor().powerState();
    scheduleTick();
}

// Schedules a single tick; tick() asks for the next. The weak pointer lets the page go away while
// one is pending.
void KeepAwakeSettingsView::scheduleTick() {
    std::weak_ptr<KeepAwakeSettingsView> weak = weak_from_this();
    parts_.mainQueue->asyncAfter(statusPeriod, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

// Each tick clears the mark and calls changed(); a page still on screen is drawn again, and
// shown() sets the mark for the next tick. If nothing draws it, the next tick finds no mark and
// stops. Every tenth tick, so every ten seconds, also renews the power reading while Keep Awake is
// off.
void KeepAwakeSettingsView::tick() {
    if (!drawnSinceTick_) {
        // Clearing this lets the next drawing start a new timeline.
        timelineRunning_ = false;
        powerReading_.reset();
        return;
    }
    // Must come before changed(): a redraw made inside onChange sets the mark again, and clearing
    // it afterwards would end the timeline while the page is still shown.
    drawnSinceTick_ = false;
    // The power row's own timeline: a reading of its own only matters while the utility is off.
    if (++ticks_ % powerPeriodInStatusTicks == 0 && !parts_.controller->isActive())
        powerReading_ = parts_.controller->monitor().powerState();
    scheduleTick();
    changed();
}

ui::View KeepAwakeSettingsView::body() {
    // Comes before the sections, so the power row can use the reading taken here.
    shown();
    return ui::Form({statusSection(), startSection(), generalSection(), lidSection(), appsSection(), stopSection(),
                     menuBarSection()});
}

}  // namespace kelvory
