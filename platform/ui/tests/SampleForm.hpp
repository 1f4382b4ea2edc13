/*
 * Turns a Model into view trees whose controls write back to that same Model. A control's closure
 * edits a copy of the settings through Model::update, which puts the copy back with set; the next
 * tree comes from calling body or window again, as neither keeps anything between calls. The
 * closures hold a reference to the Model, so it has to outlive the trees built from it. Plain
 * counters beside the observables record what fired, for a test to read. gallery stands apart: it
 * takes no model and builds from constants.
 */
#pragma once

// A small settings page used by the ui tests: a model with observable values and a
// body() that builds a grouped form from it, the way the application's pages do.

#include <string>
#include <vector>

#include "platform/dispatch/Observable.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui::sample {

// Comparison covers every field, and a new one joins it without further work. Some strings are
// tags: mode takes the Picker's auto, constant or sensor, and page the tag of a sidebar row.
struct Settings {
    bool launchAtLogin = false;
    std::string mode = "auto";
    double speed = 1200;
    int batteryFloor = 20;
    std::string houseName = "House 1";
    std::string page = "general";
    // Two digits, a colon, two digits. body cuts it at fixed places, so half past nine has to be
    // stored as "09:30"; "9:30" would be read as 9 and 0.
    std::string until = "11:00";
    bool operator==(const Settings&) const = default;
};

// Holds two observables that a host can watch, with plain fields beside them. Changing a plain
// field announces nothing, so a tree shows it only once something else has it rebuilt.
struct Model {
    Observable<Settings> settings;
    // Whether the reset alert is up. The Reset… button sets it and the alert's last closure clears
    // it; the alert's own buttons leave it alone, and the destructive one only adds to resets.
    Observable<bool> confirmingReset{false};
    bool eligible = true;
    int resets = 0;
    int refreshes = 0;
    // Counts the speed Group leaving the tree, not the Fan section, which stays.
    int speedSectionGone = 0;
    int submitted = 0;
    std::vector<double> speedCommits;
    double speedDraft = -1;  // the slider's position while dragging, -1 when not dragging

    template <class F>
    void update(F&& change) {
        // Works on a copy and hands it over whole, so the changes made in one call arrive
        // together. set is called even if change did nothing, which the speed slider makes use of.
        Settings s = settings.value();
        change(s);
        settings.set(s);
    }
};

// Builds the whole form from one reading of the settings. s serves only while building; the
// closures capture m instead and look the settings up when they run. A row that doesn't apply is
// replaced by Empty(), so the lists keep their number of entries.
inline View body(Model& m) {
    const Settings& s = m.settings.value();
    // The draft wins while there is one: with speed 1200 and a draft of 3000, the slider and the
    // rpm text both get 3000. Values from 0 up count as a draft; the slider's speeds start at
    // 1200, so -1 can't be mistaken for one.
    double shownSpeed = m.speedDraft >= 0 ? m.speedDraft : s.speed;
    return Form({
        Section("Startup",
                {
                    Toggle("Launch at login", s.launchAtLogin,
                           [&m](bool on) { m.update([&](Settings& x) { x.launchAtLogin = on; }); })
                        .detail(m.eligible ? "" : "Kelvory can open at login once it is in Applications.")
                        .disabled(!m.eligible),
                    m.eligible ? LabeledContent("Login Items", HStack(8, {Text("Needs approval").color(Color::orange()),
                                                                          Button("Open Login Items Settings…", [] {})}))
                               : Empty(),
                })
            .onAppear([&m] { ++m.refreshes; }),
        Section("Fan",
                {
                    Picker("Control", s.mode, {{"auto", "Auto"}, {"constant", "Constant"}, {"sensor", "Sensor-based"}},
                           [&m](const std::string& tag) { m.update([&](Settings& x) { x.mode = tag; }); })
                        .pickerStyleOf(PickerStyle::segmented)
                        .labelsHidden(),
                    s.mode == "constant"
                        ? Group({HStack(12, {Slider("Speed", shownSpeed, 1200, 5000,
                                                    [&m](double v) {
                                                        m.speedDraft = v;
                                                        // Changes no setting: it sends an equal copy through
                                                        // set, the route by which the other controls
                                                        // announce a change, because writing speedDraft
                                                        // announces nothing.
                                                        m.update([](Settings&) {});
                                                    })
                                                 .onEditingEnded([&m](double v) {
                                                     m.speedCommits.push_back(v);
                                                     // Cleared before the update, so a tree built from
                                                     // that update shows the stored speed. After a drag
                                                     // from 1200 to 3000, speedCommits has gained 3000,
                                                     // the draft is -1 and speed is 3000.
                                                     m.speedDraft = -1;
                                                     m.update([&](Settings& x) { x.speed = v; });
                                                 })
                                                 .valueLabels("Min", "Max")
                                                 .labelsHidden(),
                                             Text(std::to_string(static_cast<int>(shownSpeed)) + " rpm").monospacedDigits()})})
                              .onDisappear([&m] { ++m.speedSectionGone; })
                        : Empty(),
                    LabeledContent("Battery level",
                                   HStack(8, {Text("Below " + std::to_string(s.batteryFloor) + "%").monospacedDigits(),
                                              Stepper("Battery level", s.batteryFloor, 5, 90, 5,
                                                      [&m](double v) {
                                                          m.update([&](Settings& x) { x.batteryFloor = static_cast<int>(v); });
                                                      })
                                                  .labelsHidden()})),
                    TextField("House name", s.houseName,
                              [&m](const std::string& t) { m.update([&](Settings& x) { x.houseName = t; }); })
                        .prompt("Name")
                        .onSubmit([&m] { ++m.submitted; }),
                    TimePicker("Until", std::stoi(s.until.substr(0, 2)), std::stoi(s.until.substr(3)),
                               [&m](int h, int mi) {
                                   char b[8];
                                   // The zero padding keeps the form that body splits: 7 and 5
                                   // give "07:05", which reads back as 7 and 5. That is five
                                   // characters and the closing zero, within the eight of b.
                                   std::snprintf(b, sizeof b, "%02d:%02d", h, mi);
                                   m.update([&](Settings& x) { x.until = b; });
                               }),
                    ProgressView("Checking for updates…", 0.4),
                }),
        Section({
                    LabeledContent("Reset Kelvory", "Turns every utility off, forgets all settings and restarts.",
                                   Button("Reset…", [&m] { m.confirmingReset.set(true); }).role(ButtonRole::destructive)),
                    LabeledContent("Quit Kelvory", "Every utility stops: hidden icons come back.",
                                   Button("Quit", [] {}).help("Quits Kelvory")),
                })
            .footerText("Can't see the house buttons? Open Kelvory again from Spotlight or Finder to come back here."),
    })
        .alert(m.confirmingReset.value(),
               AlertOf("Reset Kelvory?", "Kelvory first turns every utility off.",
                       {Button("Reset and Restart", [&m] { ++m.resets; }).role(ButtonRole::destructive),
                        Button("Cancel", [] {}).role(ButtonRole::cancel)},
                       [&m] { m.confirmingReset.set(false); }));
}

// A two-column window: a sidebar list of pages and the selected page's header and form.
inline View window(Model& m) {
    // Choosing a sidebar row stores its tag in page, and the next tree passes that tag to the list
    // as its selection. The header, the banner and the form beside it are built the same for
    // whichever page is selected.
    const Settings& s = m.settings.value();
    // Strings come in by value so that they can be moved on. badge isn't moved, as it is used
    // twice, for the text and for the accessibility value. With an empty badge the third child is
    // Empty(), so the row still has three.
    auto row = [&](std::string tag, std::string title, std::string symbol, std::string badge) {
        return HStack(4, {Label(std::move(title), std::move(symbol)), Spacer(4),
                          badge.empty() ? Empty() : Text(badge).fontStyle(Font::subheadline()).secondary()})
            .tagged(std::move(tag))
            .accessibilityValue(badge);
    };
    View sidebar = List(s.page, [&m](const std::string& tag) { m.update([&](Settings& x) { x.page = tag; }); },
                        {row("general", "General", "gearshape", ""),
                         Section("Utilities", {row("fans", "Fans", "fanblades", ""), row("keepawake", "Keep Awake", "cup.and.saucer", "Off"),
                                               row("servers", "Servers", "exclamationmark.triangle.fill", "")})})
                       .listStyleOf(ListStyle::sidebar)
                       .id("sidebar");
    View header = HStack(12, {Image("gearshape").fontStyle(Font::system(22)).color(Color::gray()),
                              VStack(HAlignment::leading, 2,
                                     {Text("General").fontStyle(Font::title2().weighted(FontWeight::semibold)).heading(),
                                      Text("Settings that apply to all of Kelvory.").fontStyle(Font::callout()).secondary()}),
                              Spacer(16),
                              HStack(5, {CustomCanvas("dot",
                                                      [](Canvas& c) {
                                                          // Fills the 6 by 6 frame exactly. The canvas names
                                                          // no drawing key, so a retained drawing of this
                                                          // window counts it as changed at each draw.
                                                          c.fill(Path().addEllipse({0, 0, 6, 6}), Color::green());
                                                      })
                                             .frame(6, 6),
                                         Text("Listening").fontStyle(Font::subheadline().weighted(FontWeight::medium))})
                                  .padding(3, 8)
                                  .backgroundColor(Color::green().opacity(0.14), 100)
                                  .accessibilityCombine()})
                      .padding(EdgeInsets{8, 30, 4, 30});
    View banner = HStack(10, {Image("exclamationmark.triangle.fill")
                                  .fontStyle(Font::system(15))
                                  .rendering(SymbolRendering::palette, {Color::white(), Color::orange()}),
                              VStack(HAlignment::leading, 2, {Text("Kelvory couldn't reach the helper.").fontStyle(Font::callout())}),
                              Spacer(8), SymbolButton("xmark", "Dismiss", [] {}).buttonStyleOf(ButtonStyle::plain).help("Dismiss")})
                         .padding(10, 12)
                         .maxWidthInfinity()
                         .backgroundColor(Color::orange().opacity(0.1), 12)
                         .borderColor(Color::orange().opacity(0.28))
                         .padding(0, 20);
    return SplitView(sidebar, VStack(HAlignment::leading, 0, {header, banner, body(m)}), 210);
}

// One of each control kind, for looking at.
inline View gallery() {
    return Form({
        Section("Controls",
                {
                    Picker("When the screen locks", "keep", {{"keep", "Keep awake"}, {"sleep", "Let the display sleep"}}, {}),
                    Picker("Temperature unit", "c", {{"c", "Celsius"}, {"f", "Fahrenheit"}}, {}).pickerStyleOf(PickerStyle::radio),
                    Toggle("Display on", true, {}).toggleStyleOf(ToggleStyle::checkbox),
                    Toggle("Only while on the power adapter", false, {}).disabled(),
                    LabeledContent("Kelvory 1.5 is available", "See what's new, then choose Install.",
                                   Button("Install Update…", {}).buttonStyleOf(ButtonStyle::borderedProminent)),
                    LabeledContent("Command", "Kelvory.app/Contents/MacOS/Kelvory --ctl help",
                                   HStack(8, {ProgressView(std::nullopt).controlSizeOf(ControlSize::small),
                                              Text("Not listening").fontStyle(Font::subheadline())}))
                        .detailFont(Font::system(11).monospace()),
                    HStack(8, {AppIcon("com.apple.Safari", "Safari"), Text("Safari"), Spacer(),
                               Toggle("Display on", false, {}).toggleStyleOf(ToggleStyle::checkbox),
                               SymbolButton("minus.circle", "Remove Safari", {}).buttonStyleOf(ButtonStyle::borderless)}),
                    HStack({Text("No apps yet.").secondary(), Spacer(), Menu("Add App", {Button("Xcode", {})}).fixed()}),
                }),
        Section("Symbols",
                {
                    HStack(14, {Image("checkmark.circle.fill").color(Color::green()), Image("info.circle.fill").color(Color::blue()),
                                Image("exclamationmark.triangle.fill").rendering(SymbolRendering::multicolor),
                                Image("xmark.octagon.fill").color(Color::red()), Image("xmark"), Image("plus.circle"),
                                Image("minus.circle"), Image("gearshape")})
                        .fontStyle(Font::system(18)),
                    HStack(14, {Image("fanblades"), Image("accessibility").color(Color::blue()), Image("app.dashed"), Image("tray.full"), Image("house.fill"), Image("display"), Image("bolt.fill"),
                                Image("power"), Image("no.such.symbol")})
                        .fontStyle(Font::system(18)),
                    HStack(14, {Image("server.rack"), Image("sun.max"), Image("menubar.rectangle"), Image("cup.and.saucer"),
                                Image("bubbles.and.sparkles"), Image("speaker.wave.2"), Image("speaker.slash"),
                                Image("macwindow.on.rectangle"), Image("command"), Image("archivebox"),
                                Image("circle.lefthalf.filled"), Image("fanblade")})
                        .fontStyle(Font::system(18)),
                    Label("Lid closed", "exclamationmark.triangle.fill").color(Color::orange()),
                }),
    });
}

}  // namespace kelvory::ui::sample
