/*
 * Builds the menu bar self-test from a request and the application's environment, without running
 * it. makeMenuBarDiagnostics fills one DiagnosticsSystem and moves it into the returned object.
 * Values such as the screen and system version are taken once, while it is built; the bar
 * readings, trust check and date are closures that ask again on each call. These closures work
 * from copies of one MenuBarSystem or of its members. The helpers above it supply text for the
 * report and draw the test houses' glyphs.
 */
#include "menubar-page/diagnostics/MenuBarDiagnostics.hpp"

#include "houses/HouseButtonsImage.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "app/StatusItems.hpp"
#include "app/UtilityEnvironment.hpp"
#include "menubar-model/live/MenuBarLiveLayout.hpp"
#include "menubar-model/live/MenuItemsProbe.hpp"
#include "menubar-page/diagnostics/Diagnostics.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/foundation/Bundle.hpp"

namespace kelvory {

namespace {

std::string operatingSystemVersion() {
    utsname name{};
    // A failed call still yields text, so the caller has no error to handle.
    if (::uname(&name) != 0) return "?";
    return std::string("Version ") + name.release + " (" + name.sysname + ")";
}

// The default numeric date with the short time, as the platform writes them in en_US.
std::string dateAndTime(WallTime moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    // Hours 0 and 12 both become 12, and 15 becomes 3.
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 at 15:07 (2 and 124) gives
    // "3/5/24, 3:07 PM", with a narrow no-break space before PM.
    std::snprintf(text, sizeof text, "%d/%d/%02d, %d:%02d\u202f%s", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
                  hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    return text;
}

// The house buttons as the self-test shows them: the buttons' own image, one glyph per test
// house drawn from "1.circle", "2.circle" …, open ones drawn open.
void showButtons(StatusItemHandle& item, int openCount, int houses) {
    auto* button = item.button();
    if (!button) return;
    std::vector<std::string> symbols;
    for (int i = 1; i <= houses; ++i) symbols.push_back(std::to_string(i) + ".circle");
    // Without an image the button keeps what it already shows.
    if (auto image = HouseButtonsImage::make(symbols, openCount))
        button->setImage(HouseButtonsImage::statusItemImage(*image));
}

}  // namespace

std::unique_ptr<DiagnosticsRun> makeMenuBarDiagnostics(const DiagnosticsRequest& request,
                                                       const UtilityEnvironment& environment) {
    // Checked before anything is built from the environment; the caller must handle null. Status
    // items and defaults are passed on unchecked.
    if (!environment.machine || !environment.dispatch || !environment.mainQueue) return nullptr;
    auto system = MenuBarSystem::from(environment, "com.pomerind.kelvory.diagnostics.reader");
    // Other running copies' items stay in the readings: the arrange test warns about them.
    const auto bundleID = Bundle::mainBundle().bundleIdentifier();

    DiagnosticsSystem diagnostics;
    diagnostics.arguments = request.arguments;
    diagnostics.reportPath = request.reportPath;
    diagnostics.probePath = request.probePath;
    diagnostics.screen = MenuBarScreen::current(system);
    diagnostics.isTrusted = [ax = system.accessibility] { return ax->isProcessTrusted(); };
    // The closures can outlive this call, so they hold system by value; a reference to the local
    // would dangle.
    diagnostics.readIcons = [system](TimeInterval budget) { return MenuBarIcon::readAllInBackground(system, budget); };
    diagnostics.loadSavedPositions = [system](std::vector<MenuBarIcon> icons) {
        return MenuBarSavedPositions::load(system, std::move(icons));
    };
    diagnostics.waitUntilSettled = [system](std::shared_ptr<HouseDividerHost> host, double limit, double first, double stable) {
        return MenuBarLiveLayout::waitUntilSettled(system, std::move(host), limit, first, stable);
    };
    diagnostics.readLayout = [system](std::shared_ptr<HouseDividerHost> host) {
        return MenuBarLiveLayout::read(system, std::move(host));
    };
    diagnostics.statusItems = environment.statusItems;
    diagnostics.defaults = environment.defaults;
    diagnostics.clock = system.clock;
    diagnostics.mainQueue = environment.mainQueue;
    diagnostics.bundleID = bundleID;
    diagnostics.pid = system.ownPID;
    diagnostics.osVersion = operatingSystemVersion();
    // Captures the clock, not a time, so each call formats the moment it is made.
    diagnostics.dateAndTime = [clock = system.clock] { return dateAndTime(clock->now()); };
    diagnostics.showButtons = showButtons;
    diagnostics.runMenuItems = [system](std::optional<std::string> press, std::function<void(const std::string&)> log) {
        return MenuItemsProbe::report(system, std::move(press), std::move(log));
    };
    // std::endl flushes every entry, so lines already printed aren't lost in a buffer if the
    // process ends abruptly.
    diagnostics.print = [](const std::string& entry) { std::cout << entry << std::endl; };
    return std::make_unique<Diagnostics>(std::move(diagnostics));
}

}  // namespace kelvory
