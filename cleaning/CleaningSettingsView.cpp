/*
 * Builds the Cleaning page from the values it is given: a permission callout, the start row, the
 * unlock row and, when the session has one, a problem row. The view keeps no state of its own. A
 * click goes to requestStart(), and the outcome shows when the page is built again from the
 * session.
 */
#include "cleaning/CleaningSettingsView.hpp"

#include "app/settings/KelvoryPermissionCallout.hpp"
#include "app/settings/StylePalette.hpp"

namespace kelvory {

namespace {

// A small picture of a Command key.
ui::View miniKeycap() {
    // Hidden from accessibility because the text beside the two pictures already names the keys.
    return ui::Image("command")
        .fontStyle(ui::Font::system(13, ui::FontWeight::medium))
        .secondary()
        .frame(30, 26)
        .backgroundColor(ui::Color::secondary().opacity(0.12), 6)
        .borderColor(ui::Color::secondary().opacity(0.4))
        .accessibilityHidden();
}

}  // namespace

// Secure input isn't tested here, so the button stays enabled while it is on. A click is then
// refused by the session, and the reason appears in the problem row.
bool CleaningSettingsView::startEnabled() const {
    return isRunning && accessibilityTrusted && session && !session->isStarting() && !session->isOn();
}

std::string CleaningSettingsView::startHelp() const {
    // The first missing condition wins: with the utility off and no permission, the help speaks of
    // the utility.
    if (!isRunning) return "Turn on Cleaning to start cleaning mode";
    if (!accessibilityTrusted) return "Allow Kelvory in Accessibility to start cleaning mode";
    return "Block the keyboard and trackpad until you hold both ⌘ keys for 3 seconds";
}

ui::View CleaningSettingsView::body() const {
    using namespace ui;
    // Copied so that the callback doesn't refer to this struct, which may be gone by the time of
    // the click.
    auto open = openAccessibilitySettings;
    KelvoryPermissionCallout callout{
        .permission = KelvoryPermissionCallout::Permission::accessibility(),
        .isGranted = accessibilityTrusted,
        .reason = "Cleaning mode uses it to block the keyboard and trackpad while you wipe them. It only drops events; it "
                  "never types or moves the pointer.",
        .actionTitle = "Open System Settings…",
        .action = [open] {
            if (open) open();
        }};
    std::weak_ptr<CleaningSession> weak = session;
    const bool starting = session && session->isStarting();
    std::vector<View> rows;
    rows.push_back(LabeledContent("Cleaning mode",
                                  "Blocks the keyboard, trackpad and mouse and covers every screen. It starts a second after "
                                  "you click.",
                                  Button(starting ? "Starting…" : "Start Cleaning Mode",
                                         [weak] {
                                             if (auto s = weak.lock()) s->requestStart();
                                         })
                                      .disabled(!startEnabled())
                                      .help(startHelp())));
    rows.push_back(LabeledContent("To unlock",
                                  "Hold both ⌘ keys, left and right, for 3 seconds. Letting go of either starts the count again.",
                                  HStack(4, {miniKeycap(), miniKeycap()}).align(VAlignment::center)));
    // Without a problem the row is left out altogether, not shown empty.
    if (session && session->problem())
        rows.push_back(Label(*session->problem(), "exclamationmark.triangle").color(StylePalette::orange()));
    return Form({Section({callout.body()}),
                 Section(std::move(rows))
                     .footerText("The power button and Touch ID keep working: macOS handles them below any app. Holding the "
                                 "power button still turns the Mac off.")});
}

}  // namespace kelvory
