/*
 * Builds the view trees of the Displays settings page and of the menu bar popover from a
 * DisplaysViewContext. Values are read straight from context.model while a tree is built, so a
 * change in the model shows once body() runs again. Changes go the other way: a control's closure
 * copies context.withModel, with the display's ID where one is concerned, and looks the display up
 * again when it is used. No closure keeps the model pointer or a display, so an action on a
 * display that has left does nothing. When a display's rows appear, they also ask the model to
 * read its values.
 */
#include "displays/utility/DisplaysSettingsView.hpp"

#include "app/settings/KelvoryPermissionCallout.hpp"
#include "app/settings/KelvoryStatusPill.hpp"
#include "displays/control/DisplaysReplies.hpp"

namespace kelvory {

namespace {

using namespace ui;

using DisplayAction = std::function<void(DisplaysModel&, ControlledDisplay&)>;

// An action on one display, found again by ID when the control is used.
std::function<void()> onDisplay(const DisplaysViewContext& context, std::uint32_t id, DisplayAction action) {
    // Copies the function alone, not the context: the closure outlives this call and must not hold
    // on to the context's raw model pointer.
    auto withModel = context.withModel;
    return [withModel, id, action] {
        if (!withModel) return;
        withModel([&](DisplaysModel& model) {
            // A display that was disconnected after the view was built isn't found here, and the
            // action is dropped.
            if (auto d = model.display(id)) action(model, *d);
        });
    };
}

// The counterpart of onDisplay for sliders: the same late lookup by ID, with the slider's value
// passed along. levelRow sets the range, so `level` is a fraction from 0 to 1, not a percentage.
std::function<void(double)> levelSetter(const DisplaysViewContext& context, std::uint32_t id,
                                        std::function<void(DisplaysModel&, ControlledDisplay&, double)> set) {
    auto withModel = context.withModel;
    return [withModel, id, set](double level) {
        if (!withModel) return;
        withModel([&](DisplaysModel& model) {
            if (auto d = model.display(id)) set(model, *d, level);
        });
    };
}

// A labelled row whose label has the symbol as its icon, as a Label does.
View labelled(const std::string& title, const std::string& symbol, View content) {
    auto row = LabeledContent(title, std::move(content));
    row.symbol = symbol;
    return row;
}

// A labelled slider with its percent; the label carries the level's symbol.
View levelRow(const std::string& title, const std::string& symbol, std::optional<double> level, bool enabled,
              std::function<void(double)> set) {
    // An unknown level puts the knob at 0 as a mere placeholder, while the text beside it shows a
    // dash. The text's fixed width keeps the slider from changing length between "5 %" and "100
    // %".
    auto stack = HStack({Slider(title, level.value_or(0), 0, 1, std::move(set)).labelsHidden(),
                         Text(displayLevelText(level)).monospacedDigits().secondary().frame(FrameSpec{.width = 48, .alignment = HAlignment::trailing})})
                     .align(VAlignment::center);
    // An unknown level disables the slider even when the caller enables the row; otherwise a drag
    // would start from the placeholder 0.
    stack.disabled(!enabled || !level);
    return labelled(title, symbol, std::move(stack));
}

// Several states share a pill: softwareOnly and unsupported both read "Software", noPath and
// silent both read "No DDC". The pill alone doesn't tell them apart; displaySection puts the
// display's status text in the footer as well.
KelvoryStatusPill badge(DisplayDDCState state) {
    switch (state) {
        case DisplayDDCState::macos: return {"macOS", KelvoryStatusKind::neutral};
        case DisplayDDCState::softwareOnly: return {"Software", KelvoryStatusKind::info};
        case DisplayDDCState::noPath: return {"No DDC", KelvoryStatusKind::warning};
        case DisplayDDCState::reading: return {"Reading…", KelvoryStatusKind::neutral};
        case DisplayDDCState::failing: return {"DDC failing", KelvoryStatusKind::error};
        case DisplayDDCState::ok: return {"DDC OK", KelvoryStatusKind::ok};
        case DisplayDDCState::unsupported: return {"Software", KelvoryStatusKind::info};
        case DisplayDDCState::writeOnly: return {"Write-only", KelvoryStatusKind::info};
        case DisplayDDCState::silent: return {"No DDC", KelvoryStatusKind::warning};
        case DisplayDDCState::notChecked: return {"Not checked", KelvoryStatusKind::neutral};
    }
    // Reached by a value outside the listed states. The switch has no default, so a compiler can
    // warn when a new state lacks a case.
    return {"Not checked", KelvoryStatusKind::neutral};
}

// Decides on both the "Not available" row and the extra footer line. While a channel exists but
// hasn't been read, a missing volume proves nothing yet, so there is no note; without a channel
// there is nothing to wait for. The note itself is tested last, so a caller that gets true may
// dereference it.
bool showsVolumeNote(const ControlledDisplay& d) {
    return d.info->kind == DisplayKind::external && (*d.hasRead || !d.channel) && d.volumeNote();
}

// Read, and no code answered as supported or unsupported.
bool readWithoutAnswer(const ControlledDisplay& d) {
    if (!*d.hasRead) return false;
    // Codes with some other support value don't count as an answer. A finished read that left the
    // map empty therefore gives true as well.
    for (const auto& [code, support] : *d.support)
        if (support == DDCControlSupport::supported || support == DDCControlSupport::unsupported) return false;
    return true;
}

// Text for the picker alone. The option's tag is toString(choice), so these words can change
// without touching what is stored.
std::string dimmingText(DisplayDimmingChoice choice) {
    switch (choice) {
        case DisplayDimmingChoice::automatic: return "Automatic";
        case DisplayDimmingChoice::hardware: return "Display hardware (DDC)";
        case DisplayDimmingChoice::gamma: return "Software: gamma";
        case DisplayDimmingChoice::overlay: return "Software: overlay";
    }
    return "Automatic";
}

// The section of one display. Level, mute and dimming rows depend on its kind, while the Status
// row is there for each kind. `d` is used during the build and no closure captures it; they get
// `id` instead. Level and mute controls and the read button are disabled while a read runs, so a
// reply can't cross a change made here.
View displaySection(const DisplaysViewContext& context, const ControlledDisplay& d) {
    const auto id = d.displayID();
    const auto& info = *d.info;
    const bool reading = *d.isReading;
    std::string caption = displayKindText(info.kind);
    // An external display on HDMI gives "External display · HDMI"; with an unknown connection the
    // kind stands alone, without the separator.
    if (auto connection = displayConnectionText(info.connection)) caption += " · " + *connection;
    std::vector<View> rows;
    if (isAppControlled(info.kind)) {
        rows.push_back(levelRow("Brightness", "sun.max", d.shownBrightness(), !reading,
                                levelSetter(context, id, [](DisplaysModel& m, ControlledDisplay& x, double v) { m.setBrightness(x, v); })));
        // While d.contrast holds no level, the one in the display's preferences is shown in its
        // place.
        if (d.canSetContrast())
            rows.push_back(levelRow("Contrast", "circle.lefthalf.filled", d.contrast->has_value() ? *d.contrast : d.preferences->contrast,
                                    !reading,
                                    levelSetter(context, id, [](DisplaysModel& m, ControlledDisplay& x, double v) { m.setContrast(x, v); })));
        const auto volume = d.shownVolume();
        if (d.volumeRowAvailable()) {
            // The slider passes false for muted, so moving it also unmutes the display.
            rows.push_back(levelRow("Volume", volume.muted ? "speaker.slash" : "speaker.wave.2", volume.level, !reading,
                                    levelSetter(context, id, [](DisplaysModel& m, ControlledDisplay& x, double v) { m.setVolume(x, false, v); })));
            auto withModel = context.withModel;
            rows.push_back(Toggle("Mute", volume.muted, [withModel, id](bool muted) {
                               if (!withModel) return;
                               withModel([&](DisplaysModel& m) {
                                   // The level comes from the display at the moment of the click,
                                   // not from `volume` above. A captured level could be older than
                                   // the last slider move and would undo it.
                                   if (auto x = m.display(id)) m.setVolume(*x, muted, x->shownVolume().level);
                               });
                           }).disabled(reading));
        } else if (showsVolumeNote(d)) {
            // Takes the place of the slider, so that the missing volume is visible; the reason
            // follows in the footer below.
            rows.push_back(labelled("Volume", "speaker.slash", KelvoryStatusPill{"Not available", KelvoryStatusKind::warning}.body()));
        }
        // Narrower than the test around it: a kind that is controlled by the app but isn't
        // external gets the level rows without this picker.
        if (info.kind == DisplayKind::external) {
            std::vector<Option> options;
            for (auto choice : allDisplayDimmingChoices()) options.push_back({toString(choice), dimmingText(choice), ""});
            auto withModel = context.withModel;
            rows.push_back(Picker("Brightness control", toString(d.preferences->dimming), std::move(options),
                                  [withModel, id](const std::string& tag) {
                                      // Turns the tag back into a choice, so toString and
                                      // displayDimmingChoiceFrom have to agree on the strings. A
                                      // tag that doesn't parse changes nothing.
                                      const auto choice = displayDimmingChoiceFrom(tag);
                                      if (!withModel || !choice) return;
                                      withModel([&](DisplaysModel& m) {
                                          if (auto x = m.display(id)) m.setDimming(*x, *choice);
                                      });
                                  }));
        }
    }
    std::vector<View> status;
    if (d.channel)
        status.push_back(Button(readWithoutAnswer(d) ? "Try DDC Again" : "Read Again",
                                onDisplay(context, id, [](DisplaysModel& m, ControlledDisplay& x) {
                                    // readValues takes the shared pointer but the action gets a
                                    // reference, hence the second lookup by ID. The true forces a
                                    // new read, where the one on appearing below passes false.
                                    if (auto shared = m.display(x.displayID())) m.readValues(shared, true);
                                }))
                             .controlSizeOf(ControlSize::small)
                             .disabled(reading));
    status.push_back(badge(d.ddcState()).body());
    // The read on appearing hangs on this row because the section has it for each kind of display,
    // while the rows above may all be missing. Moving it to one of them would leave some displays
    // unread.
    rows.push_back(LabeledContent("Status", HStack(8, std::move(status)).align(VAlignment::center))
                       .onAppear(onDisplay(context, id, [](DisplaysModel& m, ControlledDisplay& x) {
                           if (auto shared = m.display(x.displayID())) m.readValues(shared, false);
                       })));
    // Timing matters only where there is a DDC channel to talk over, so the switch follows the
    // same condition as the read button.
    if (d.channel) {
        auto withModel = context.withModel;
        rows.push_back(Toggle("Slower DDC timing", d.preferences->relaxedTiming,
                              [withModel, id](bool relaxed) {
                                  if (!withModel) return;
                                  withModel([&](DisplaysModel& m) {
                                      if (auto x = m.display(id)) m.setRelaxedTiming(*x, relaxed);
                                  });
                              })
                           .help("For displays that miss messages or answer slowly. Switches on by itself when only that works."));
    }
    std::string footer = d.statusText();
    // The volume note becomes a second line below the status text, under the same condition as the
    // "Not available" row.
    if (showsVolumeNote(d)) footer += "\n" + *d.volumeNote();
    // The section's ID comes from the display, not from its place in the list, so a section stays
    // the same one when a display before it goes away.
    return Section(info.identity.name, std::move(rows)).detail(std::move(caption)).footerText(std::move(footer)).id("display." + std::to_string(id));
}

// The switch, the permission callout, the target picker and what is known about the key tap. Which
// rows appear depends on the setting and on context.keyStatus, whose strings come from
// toString(KeyStatus) in the utility.
View keyboardSection(const DisplaysViewContext& context) {
    const auto& model = *context.model;
    // The context's model is const and settings() is called on a non-const one. The reference here
    // only reads; changes go through withModel.
    const auto& settings = const_cast<DisplaysModel&>(model).settings();
    const bool enabled = *settings.keysEnabled();
    auto withModel = context.withModel;
    std::vector<View> rows;
    rows.push_back(Toggle("Brightness and volume keys control external displays", enabled, [withModel](bool on) {
        if (withModel) withModel([on](DisplaysModel& m) { m.settings().setKeysEnabled(on); });
    }));
    if (enabled) {
        // "failed" counts as granted because the utility reports it when the tap wouldn't start
        // although the process is trusted. With the keys enabled, "off" means the utility isn't
        // running the tap, so the trust answer decides: "off" and trusted gives true,
        // "needsPermission" gives false.
        const bool granted = context.keyStatus == "active" || context.keyStatus == "failed" ||
                             (context.keyStatus == "off" && context.accessibilityTrusted);
        auto request = context.requestAccessibility;
        rows.push_back(KelvoryPermissionCallout{
            .permission = KelvoryPermissionCallout::Permission::accessibility(),
            .isGranted = granted,
            .reason = "Kelvory needs this to use the brightness and volume keys. It only reads those keys: it never moves the pointer or types.",
            .actionTitle = "Open System Settings…",
            .action = [request] {
                if (request) request();
            }}
                           .body());
    }
    // Stays visible but disabled while the keys are off. The tags here must be the strings that
    // toString(target) gives and displayBrightnessKeyTargetFrom reads; otherwise the current
    // choice isn't matched or a new one is ignored.
    rows.push_back(Picker("Brightness keys change", toString(*settings.keyTarget()),
                          {{"pointer", "The display with the pointer", ""},
                           {"frontmostWindow", "The display with the frontmost window", ""},
                           {"allExternal", "All external displays", ""}},
                          [withModel](const std::string& tag) {
                              const auto target = displayBrightnessKeyTargetFrom(tag);
                              if (withModel && target) withModel([&](DisplaysModel& m) { m.settings().setKeyTarget(*target); });
                          })
                       .disabled(!enabled));
    if (context.keyStatus == "failed") rows.push_back(LabeledContent("Keys", KelvoryStatusPill{"Not working", KelvoryStatusKind::error}.body()));
    // The last key is left out unless the tap is active, since an old key would suggest that the
    // keys still work.
    if (context.keyStatus == "active" && *model.lastKey)
        rows.push_back(LabeledContent("Last key", Text(**model.lastKey).secondary()));
    if (*model.audioOutput) rows.push_back(LabeledContent("Sound output", Text(model.audioOutput->value().name)));
    // On failure the footer gives the way out instead of the general rules: switching the keys off
    // drops the tap, and switching them on makes and starts a new one.
    return Section("Keyboard", std::move(rows))
        .footerText(context.keyStatus == "failed"
                        ? "macOS didn't allow the key tap. Switch the keys off and on again."
                        : "Built-in and Apple displays stay with macOS. Option-Shift changes in small steps. The volume keys control "
                          "a display only when sound plays through its HDMI or DisplayPort audio.");
}

View generalSection(const DisplaysViewContext& context) {
    auto& settings = const_cast<DisplaysModel&>(*context.model).settings();
    auto withModel = context.withModel;
    // Shares one closure shape between the three switches through a pointer to the setter. This
    // lambda may refer to locals because it runs at once, but the inner closure outlives the
    // function and so copies withModel and set.
    const auto toggle = [&](const char* title, bool value, void (DisplaysSettings::*set)(bool)) {
        return Toggle(title, value, [withModel, set](bool on) {
            if (withModel) withModel([&](DisplaysModel& m) { (m.settings().*set)(on); });
        });
    };
    auto copy = context.copyReport;
    return Section({toggle("Show an indicator when the keys change a display", *settings.showIndicator(), &DisplaysSettings::setShowIndicator),
                    toggle("Show Displays in the menu bar", *settings.showInMenuBar(), &DisplaysSettings::setShowInMenuBar),
                    toggle("Restore brightness and volume when a display connects", *settings.restoreOnConnect(),
                           &DisplaysSettings::setRestoreOnConnect),
                    LabeledContent("Troubleshooting", Button("Copy Display Report", [copy] {
                                       if (copy) copy();
                                   }))})
        .footerText("The report lists displays, how they're connected and their DDC paths: display names and serial numbers, and "
                    "the sound output's name only if it's a display. It's copied, never sent.");
}

}  // namespace

std::string displayLevelText(std::optional<double> level) {
    if (!level) return "–";
    return std::to_string(DisplaysReplies::percentOf(*level)) + " %";
}

std::string displayKindText(DisplayKind kind) {
    switch (kind) {
        case DisplayKind::builtIn: return "Built-in display, controlled by macOS";
        case DisplayKind::nativeExternal: return "Controlled by macOS";
        case DisplayKind::external: return "External display";
        case DisplayKind::virtualDisplay: return "AirPlay, Sidecar or DisplayLink screen";
    }
    return "External display";
}

// Empty for an unknown connection, so that the caller can leave out the separator too.
std::optional<std::string> displayConnectionText(DisplayConnection connection) {
    switch (connection) {
        case DisplayConnection::builtInHDMIPort: return "The Mac's HDMI port";
        case DisplayConnection::hdmi: return "HDMI";
        case DisplayConnection::displayPort: return "USB-C or DisplayPort";
        case DisplayConnection::unknown: return std::nullopt;
    }
    return std::nullopt;
}

// The notice depends on the state, but the keyboard and general sections are there in each case,
// so their settings can be changed while Displays is off.
View DisplaysSettingsView::body() const {
    std::vector<View> sections;
    const auto& model = *context.model;
    // Tested before the empty list: while Displays is off, an empty list says nothing about what
    // is connected, and a rescan button would be out of place.
    if (!*model.isRunning) {
        sections.push_back(Section({Text("Turn on Displays to find your displays.").secondary()}));
    } else if (model.displays->empty()) {
        auto withModel = context.withModel;
        sections.push_back(Section({LabeledContent("No displays found.", Button("Check Again", [withModel] {
                                                       if (withModel) withModel([](DisplaysModel& m) { m.rescan(); });
                                                   }))}));
    }
    for (const auto& d : *model.displays) sections.push_back(displaySection(context, *d));
    sections.push_back(keyboardSection(context));
    sections.push_back(generalSection(context));
    return Form(std::move(sections));
}

// A shorter form of the settings page: brightness, and volume where it can be set, for the
// displays the app controls. It uses the same setters and the same read on appearing, so both
// places act on the model alike.
View DisplaysPopoverView::body() const {
    std::vector<View> rows;
    const auto& model = *context.model;
    bool any = false;
    for (const auto& d : *model.displays) {
        if (!isAppControlled(d->info->kind)) continue;
        any = true;
        const auto id = d->displayID();
        const bool reading = *d->isReading;
        std::vector<View> stack{Text(d->info->identity.name).fontStyle(Font::headline()),
                                levelRow("Brightness", "sun.max", d->shownBrightness(), !reading,
                                         levelSetter(context, id, [](DisplaysModel& m, ControlledDisplay& x, double v) { m.setBrightness(x, v); }))};
        // There is no mute switch here and the symbol doesn't change with the mute state; moving
        // the slider unmutes, as on the settings page.
        if (d->volumeRowAvailable())
            stack.push_back(levelRow("Volume", "speaker.wave.2", d->shownVolume().level, !reading,
                                     levelSetter(context, id, [](DisplaysModel& m, ControlledDisplay& x, double v) { m.setVolume(x, false, v); })));
        rows.push_back(VStack(HAlignment::leading, 6, std::move(stack)).onAppear(onDisplay(context, id, [](DisplaysModel& m, ControlledDisplay& x) {
            if (auto shared = m.display(x.displayID())) m.readValues(shared, false);
        })));
    }
    // Counts the displays listed, not those in the model: when macOS controls each one in the
    // list, the list isn't empty but this text still shows.
    if (!any) rows.push_back(Text("No external displays to control.").secondary());
    return VStack(HAlignment::leading, 14, std::move(rows)).padding(16).frame(FrameSpec{.width = width});
}

}  // namespace kelvory
