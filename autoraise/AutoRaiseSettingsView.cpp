/*
 * Builds the AutoRaise settings page from the stored choices and the engine's current state. The
 * body method reads both afresh on each call and lays out the permission callout, the pointer and
 * keyboard controls, two application lists and the last decision, with at most one banner above
 * them. Controls write through the settings object, which saves and announces the change; buttons
 * that act on the engine reach it through a weak pointer. The note and banner methods turn engine
 * state into text, and an empty result means that nothing is shown.
 */
#include "autoraise/AutoRaiseSettingsView.hpp"


#include "app/settings/KelvoryBanner.hpp"
#include "app/settings/KelvoryPermissionCallout.hpp"
#include "autoraise/AutoRaiseConflictScan.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DateText.hpp"
#include "platform/foundation/ListText.hpp"
#include "platform/foundation/NumberText.hpp"

namespace kelvory {

using namespace ui;

namespace {

// Returns a clause that waitingNote places after "because", so each text starts in lower case and
// has no full stop. No recorded fallback reads the same as a helper that isn't running.
std::string fallbackReason(const std::optional<FocusAgentFallback>& fallback) {
    if (!fallback) return "the focus helper isn't running";
    switch (*fallback) {
        case FocusAgentFallback::missing: return "the focus helper is missing from Kelvory.app";
        case FocusAgentFallback::couldNotStart: return "the focus helper couldn't be started";
        case FocusAgentFallback::keepsQuitting: return "the focus helper kept quitting";
        case FocusAgentFallback::wrongVersion: return "the focus helper is from another Kelvory version";
        case FocusAgentFallback::symbolsMissing: return "the focus helper can't find the private macOS calls";
    }
    return "the focus helper isn't running";
}

}  // namespace

// The engine must not be null, as its environment is read here. The workspace, machine and own
// bundle identifier gathered in info_ go to both application list editors.
AutoRaiseSettingsView::AutoRaiseSettingsView(AutoRaiseSettings& settings, std::shared_ptr<AutoRaiseEngine> engine,
                                             std::function<void()> askForAccessibility)
    : settings_(settings), engine_(std::move(engine)), askForAccessibility_(std::move(askForAccessibility)) {
    info_.workspace = engine_->environment().system.workspace;
    info_.machine = engine_->environment().system.machine;
    info_.ownBundleID = Bundle::mainBundle().bundleIdentifier();
}

std::string AutoRaiseSettingsView::delayText(double seconds, std::string_view locale) {
    return localizedDecimal(seconds, 2, locale) + " s";
}

// Raise mode is tested first, so its note appears whether or not focus-only works. The empty
// result is left for focus-only mode when that is unavailable.
std::optional<std::string> AutoRaiseSettingsView::modeNote() const {
    if (settings_.mode() == RaiseMode::raise) return "Moving across windows on the way somewhere else changes nothing.";
    if (!engine_->focusOnlyAvailable()) return std::nullopt;  // the warning label stands in its place
    return "Typing and shortcuts go to the window under the pointer while it stays where it is. Like the AutoRaise app, Kelvory "
           "sends that window a click with no position through a private macOS call: your pointer doesn't move and nothing else "
           "is clicked.";
}

std::optional<std::string> AutoRaiseSettingsView::waitingNote() const {
    // Unavailable focus-only counts as raise mode here, because windows are then brought to the
    // front and could cover Kelvory's own.
    if (settings_.mode() == RaiseMode::raise || !engine_->focusOnlyAvailable())
        return "AutoRaise waits while a Kelvory window is in front, so it never covers it.";
    // In working focus-only mode the note appears just for the in-process route, where it names
    // why the helper isn't used. With the route at waitForHelper, for example, there is no note.
    if (engine_->focusRoute() != FocusRoute::inProcess) return std::nullopt;
    return "AutoRaise waits while a Kelvory window is in front, because " + fallbackReason(engine_->focusHelperFallback()) + ".";
}

// Picks one banner from the engine's status. Problems that stop AutoRaise come from the status
// itself; while it is active, the lesser notices are checked in order and the first match wins.
std::optional<AutoRaiseSettingsView::Banner> AutoRaiseSettingsView::banner() const {
    const auto& status = engine_->status();
    switch (status.kind) {
        // Neither state needs a banner: off is the user's choice, and the permission callout in
        // the page already covers missing Accessibility.
        case AutoRaiseStatus::Kind::off:
        case AutoRaiseStatus::Kind::needsAccessibility: return std::nullopt;
        case AutoRaiseStatus::Kind::trackingUnavailable:
            return Banner{KelvoryStatusKind::error, "Can't follow the pointer",
                          "Accessibility is on, but macOS refused to let Kelvory follow mouse movements. Switch AutoRaise off and on "
                          "again, or remove Kelvory from Accessibility in System Settings and add it back.",
                          std::nullopt};
        // This is the one banner with an action title, and body gives a banner a button action
        // only when it has one.
        case AutoRaiseStatus::Kind::paused: {
            const auto& n = status.pausedFor;
            return Banner{KelvoryStatusKind::warning, "Paused while " + n + " is running",
                          n + " also brings windows forward, and the two would fight over the focus. Quit " + n +
                              " to use Kelvory's, or turn Kelvory's off to keep " + n + ".",
                          "Quit " + n};
        }
        case AutoRaiseStatus::Kind::active:
            // Checked before the idle launcher, so if both hold, the user reads about the refused
            // pointer tap and not about the other app.
            if (engine_->trackingMode() == AutoRaisePointerTap::Mode::eventMonitors)
                return Banner{KelvoryStatusKind::warning, std::nullopt,
                              "macOS refused Kelvory's pointer tap, so AutoRaise follows the pointer another way. Moving over "
                              "Kelvory's own windows may not count.",
                              std::nullopt};
            if (engine_->conflict().kind == ConflictStatus::Kind::launcherIdle)
                return Banner{KelvoryStatusKind::info, std::nullopt,
                              "The AutoRaise app is open but switched off. If you switch it on there, Kelvory pauses so the two don't "
                              "fight over the focus.",
                              std::nullopt};
            return std::nullopt;
    }
    return std::nullopt;
}

// The control closures hold settings_ by reference, so the settings object must outlive the views
// returned here. They hold the engine weakly, so a button pressed after the engine is gone does
// nothing.
View AutoRaiseSettingsView::body() {
    auto& settings = settings_;
    std::weak_ptr<AutoRaiseEngine> weak = engine_;
    std::vector<View> sections;

    // Copied so that the button's closure doesn't depend on this view object still existing. An
    // empty function is allowed and makes the button do nothing.
    auto ask = askForAccessibility_;
    sections.push_back(Section({KelvoryPermissionCallout{KelvoryPermissionCallout::Permission::accessibility(), engine_->isTrusted(),
                                                         "Kelvory needs this to see which window is under the pointer and give it the "
                                                         "focus. It never moves the pointer.",
                                                         "Open System Settings…", [ask] {
                                                             if (ask) ask();
                                                         }}
                                    .body()}));

    std::vector<View> pointer;
    // The tags are this page's own strings, turned back into a RaiseMode in the handler, where
    // anything other than "raise" selects focusOnly.
    pointer.push_back(Picker("When the pointer rests on a window", settings.mode() == RaiseMode::raise ? "raise" : "focus",
                             {{"focus", "Focus it, keep it behind", ""}, {"raise", "Bring it to the front", ""}},
                             [&settings](const std::string& tag) { settings.setMode(tag == "raise" ? RaiseMode::raise : RaiseMode::focusOnly); }));
    // Slider values are snapped before they are saved, and the text beside the slider shows the
    // saved delay. The fixed width and monospaced digits keep the slider from shifting as the
    // number changes.
    pointer.push_back(LabeledContent("Delay", "How long the pointer rests on a window first.",
                                     HStack(8, {Slider("Delay", settings.delay(), RaiseSettings::delayMin, RaiseSettings::delayMax,
                                                       [&settings](double value) { settings.setDelay(RaiseSettings::snappedDelay(value)); })
                                                    .labelsHidden(),
                                                Text(delayText(settings.delay())).monospacedDigits().secondary().frame(FrameSpec{.width = 44, .alignment = HAlignment::trailing})})
                                         .frame(FrameSpec{.maxWidth = 240})));
    pointer.push_back(Toggle("Switch between windows of the same app", settings.raiseWithinSameApp(),
                             [&settings](bool on) { settings.setRaiseWithinSameApp(on); })
                          .detail("Also move the focus between windows of the app that's already in front."));
    // Shown only in focus-only mode and once at least one application is recorded, as the record
    // has no bearing on raise mode.
    if (settings.mode() == RaiseMode::focusOnly && !engine_->appsThatRaiseThemselves().empty())
        pointer.push_back(LabeledContent("Apps that come forward by themselves",
                                         "These apps bring their own window forward when focused, so AutoRaise leaves them alone: " +
                                             ListText::joined(engine_->appsThatRaiseThemselves()) + ".",
                                         Button("Reset", [weak] {
                                             if (auto engine = weak.lock()) {
                                                 // The record is emptied before the engine refreshes
                                                 // its focus-only state, so the refresh sees the
                                                 // emptied list.
                                                 engine->inspector().focuser().resetSelfRaisingApps();
                                                 engine->refreshFocusOnlyState();
                                             }
                                         })));
    std::vector<View> footer;
    // The warning and the mode note exclude each other, but waitingNote is added independently.
    // With focus-only chosen but unavailable, the footer therefore holds two lines: the warning,
    // then the note that AutoRaise waits behind a Kelvory window.
    if (settings.mode() == RaiseMode::focusOnly && !engine_->focusOnlyAvailable())
        footer.push_back(Label("Focus-only isn't available on this macOS version; windows are brought to the front.",
                               "exclamationmark.triangle.fill")
                             .rendering(SymbolRendering::multicolor));
    else if (auto note = modeNote())
        footer.push_back(Text(*note).secondary());
    if (auto note = waitingNote()) footer.push_back(Text(*note).secondary());
    // Below the card, as the other sections' footers are.
    sections.push_back(Section("Pointer", std::move(pointer)).footerView(VStack(HAlignment::leading, 4, std::move(footer))));

    std::vector<Option> keys;
    for (auto key : kAllModifierKeys) {
        // Titles are looked up by the key's numeric value, so this order must match the
        // ModifierKey enumerators, starting at 0. A key with the value 2 shows "Option ⌥". A new
        // modifier key needs its title added here at the same position.
        static const char* titles[] = {"None", "Control ⌃", "Option ⌥", "Command ⌘", "Shift ⇧"};
        keys.push_back({std::string(rawValue(key)), titles[static_cast<int>(key)], ""});
    }
    // The key picker falls back to none for a tag it can't read, whereas loading an unknown stored
    // key gives control. "Holding it" is disabled while the key is none, since there is then
    // nothing to hold; its stored choice is left alone and applies again once a key is picked.
    sections.push_back(
        Section("Keyboard",
                {Toggle("Wait while I'm typing", settings.waitWhileTyping(), [&settings](bool on) { settings.setWaitWhileTyping(on); })
                     .detail("If the pointer drifts while you type, the window you're typing in keeps the focus."),
                 Picker("Modifier key", std::string(rawValue(settings.modifierKey())), keys,
                        [&settings](const std::string& tag) { settings.setModifierKey(modifierKeyNamed(tag).value_or(ModifierKey::none)); }),
                 Picker("Holding it", std::string(rawValue(settings.modifierMode())),
                        {{"pauses", "Pauses AutoRaise", ""}, {"required", "Is needed for AutoRaise", ""}},
                        [&settings](const std::string& tag) { settings.setModifierMode(modifierModeNamed(tag).value_or(ModifierMode::pauses)); })
                     .disabled(settings.modifierKey() == ModifierKey::none)})
            .footerText("Hold the modifier key to cross windows without AutoRaise acting, or choose to have it act only while the key is held."));

    // Both lists use the same editor, and the kind passed in decides which stored list its rows
    // show and change.
    sections.push_back(Section("Ignored Apps", AutoRaiseAppListEditor{settings, AutoRaiseSettings::AppListKind::ignored, info_}.rows())
                           .footerText("Resting on these apps' windows does nothing."));
    sections.push_back(Section("Keep Focus", AutoRaiseAppListEditor{settings, AutoRaiseSettings::AppListKind::keepFocus, info_}.rows())
                           .footerText("While one of these apps is in front, other windows don't take the focus away. Screenshots, "
                                       "password prompts, Spotlight, Raycast and Alfred always keep it."));

    // Before the first decision there is no time or detail to show, so the row has a placeholder
    // instead.
    View last = engine_->lastDecision()
                    ? LabeledContent("Last decision", engine_->lastDecision()->detail,
                                     Text(DateText::mediumTime(engine_->lastDecision()->time)).monospacedDigits().secondary())
                    : LabeledContent("Last decision", Text("None yet").secondary());
    sections.push_back(Section("Activity", {last})
                           .footerText("Kelvory never moves the pointer. Menus, popovers, the Dock, Mission Control and the menu bar "
                                       "are left alone, and nothing happens while a mouse button is down."));

    // Refreshes the engine when the page appears, so a permission granted or an app opened in the
    // meantime can be taken into account.
    auto form = Form(std::move(sections)).onAppear([weak] {
        if (auto engine = weak.lock()) engine->refresh();
    });
    // Without a banner the form is returned by itself. Both paths put the "autoraise" identifier
    // on the outermost view, so the page is found under the same name either way.
    const auto shown = banner();
    if (!shown) return form.id("autoraise");
    KelvoryBanner view{shown->kind, shown->title, shown->message, shown->actionTitle, {}, {}};
    if (shown->actionTitle)
        view.action = [weak] {
            // Looks for the conflicting apps at the moment of the click, through the engine's
            // workspace, and ignores the result.
            if (auto engine = weak.lock()) (void)AutoRaiseConflictScan::quitAll(*engine->environment().system.workspace);
        };
    // The banner sits above the form rather than inside it, so it has its own padding: 8 above and
    // 20 at each side.
    return VStack(HAlignment::leading, 0, {view.body().padding(EdgeInsets{8, 20, 0, 20}), std::move(form)}).id("autoraise");
}

}  // namespace kelvory
