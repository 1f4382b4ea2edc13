/*
 * Builds the Settings window's view tree from the registry and the model each time body() is
 * called. The root view puts the sidebar beside the detail, and both resolve the stored selection
 * through resolvedPage(), so they agree on the page. User input goes the other way, through
 * closures that call the model or the registry, and shows in the next tree built. Those closures
 * hold bare pointers, so both objects must outlive the tree.
 */
#include "app/settings/SettingsRootView.hpp"

#include "app/UtilityRegistry.hpp"
#include "app/settings/KelvoryBanner.hpp"
#include "app/settings/KelvoryHouseSymbol.hpp"
#include "app/settings/KelvoryPageHeader.hpp"
#include "app/settings/SettingsModel.hpp"

namespace kelvory {

namespace {

constexpr const char* defaultOffNote = "Settings you change now apply when you turn it on.";

}  // namespace

ui::View SettingsSidebarRow::body() const {
    using namespace ui;
    using Kind = SettingsUtilityState::Kind;
    // Off and both failures keep this inactive tile; only the on state replaces it.
    KelvoryHouseSymbol::Style style = KelvoryHouseSymbol::Style::inactiveTile();
    std::string a11yValue;
    View badge = Empty();
    switch (state.kind) {
        case Kind::on:
            style = prominent ? KelvoryHouseSymbol::Style::selectedTile(page.tint)
                              : KelvoryHouseSymbol::Style::tile(page.tint);
            break;
        case Kind::off:
            badge = Text("Off").fontStyle(Font::subheadline()).secondary();
            a11yValue = "Off";
            break;
        case Kind::failedToStart:
        case Kind::failedToStop:
            badge = Image("exclamationmark.triangle.fill")
                        .rendering(SymbolRendering::multicolor)
                        .fontStyle(Font::subheadline());
            a11yValue = "Has a problem";
            break;
    }
    return HStack(6, {KelvoryHouseSymbol{page.symbol, false, style, 17}.body(),
                      HStack(4, {Text(page.title), Spacer(4), std::move(badge)})})
        .accessibilityValue(a11yValue)
        .tagged(page.id);
}

ui::View SettingsSidebar::body() const {
    using namespace ui;
    // Rows are compared with the resolved id, not the stored one: a stored "foo" with no such
    // utility resolves to "general", so the General row is the one selected.
    std::string shown = resolvedPage(model.selection(), registry).id;
    std::vector<View> utilityRows;
    for (const auto& utility : registry.utilities()) {
        std::string id = utility->id();
        SettingsPage page = resolvedPage(id, registry);
        utilityRows.push_back(
            SettingsSidebarRow{page, utilityState(id, registry), focused && shown == id}.body());
    }
    std::vector<View> rows;
    // General has no switch, so it is given the on state, which draws no badge.
    rows.push_back(SettingsSidebarRow{SettingsPage::general(), SettingsUtilityState::on(), focused && shown == "general"}
                       .body());
    rows.push_back(Section("Utilities", std::move(utilityRows)));
    SettingsModel* m = &model;
    return List(shown,
                [m](const std::string& id) {
                    // An empty id leaves the selection alone, so the list can't write one to the
                    // defaults.
                    if (!id.empty()) m->setSelection(id);
                },
                std::move(rows))
        .listStyleOf(ListStyle::sidebar)
        .id("settings.sidebar");
}

ui::View SettingsDetail::body() const {
    using namespace ui;
    using Kind = SettingsUtilityState::Kind;
    SettingsPage page = resolvedPage(model.selection(), registry);
    // With no utility to ask, General counts as on, which keeps it out of the off banner below,
    // where page.utility is dereferenced.
    SettingsUtilityState state = page.utility ? utilityState(page.id, registry) : SettingsUtilityState::on();
    UtilityRegistry* reg = &registry;
    SettingsModel* m = &model;
    std::string id = page.id;

    std::vector<View> header;
    KelvoryPageHeader pageHeader{page.title, page.summary, page.symbol, page.tint, {}, {}, {}};
    if (page.utility) {
        // The switch shows the registry's setting while isActive follows the state: after a failed
        // start isOn is true, isActive is false and the pill says "Not running".
        pageHeader.isOn = BoolBinding{isSwitchedOn(id, registry), [reg, id](bool on) { reg->setEnabled(on, id); }};
        pageHeader.isActive = state.kind == Kind::on;
        if (state.kind == Kind::failedToStart) pageHeader.status = KelvoryStatusPill{"Not running", KelvoryStatusKind::error};
        if (state.kind == Kind::failedToStop) pageHeader.status = KelvoryStatusPill{"Didn't stop", KelvoryStatusKind::error};
    }
    header.push_back(pageHeader.body().padding(EdgeInsets{0, 30, 0, 30}).id("settings.header"));

    if (state.kind == Kind::off) {
        KelvoryBanner off{KelvoryStatusKind::neutral, "This utility is off",
                          settingsOffNote(*page.utility).value_or(defaultOffNote), "Turn On",
                          [reg, id] { reg->setEnabled(true, id); }, {}};
        header.push_back(off.body().padding(EdgeInsets{0, 20, 0, 20}).id("settings.offBanner"));
    }
    if (state.isFailure()) {
        // Try Again sends the switch's present value once more, read when pressed: true asks for
        // the start again, false for the stop.
        KelvoryBanner problem{KelvoryStatusKind::error,
                              state.kind == Kind::failedToStart ? "Couldn't start" : "Couldn't turn off completely",
                              state.problem, "Try Again",
                              [reg, id] { reg->setEnabled(isSwitchedOn(id, *reg), id); }, {}};
        header.push_back(problem.body().padding(EdgeInsets{0, 20, 0, 20}).id("settings.problemBanner"));
    }
    const auto& message = model.message();
    // The message shows only on its own page, and is left out when it equals the problem text
    // already in the banner above, so the same words don't appear twice.
    if (message && model.messagePage() == page.id && (!state.isFailure() || *message != state.problem)) {
        KelvoryBanner banner{KelvoryStatusKind::warning, std::nullopt, *message, std::nullopt, {}, [m] { m->clearMessage(); }};
        header.push_back(banner.body().padding(EdgeInsets{0, 20, 0, 20}).id("settings.messageBanner"));
    }

    // The General builder can be empty, and calling an empty std::function throws, so an empty
    // view stands in.
    View content = page.utility ? page.utility->settingsView() : (general ? general() : Empty());
    content.frame(FrameSpec{.maxWidth = infinity, .maxHeight = infinity});
    // The page's identity follows whether its utility runs: starting or stopping it builds
    // the page afresh, so its appear actions run again and nothing stale survives.
    std::string identity = "settings.content." + id;
    if (page.utility) identity += registry.running().contains(id) ? ".running" : ".stopped";
    content = Group({std::move(content)}).id(std::move(identity));
    return VStack(HAlignment::leading, 0,
                  {VStack(HAlignment::leading, 12, std::move(header)).padding(EdgeInsets{8, 0, 4, 0}),
                   std::move(content)})
        .id("settings.detail." + page.id);
}

ui::View SettingsRootView::body() const {
    return ui::SplitView(SettingsSidebar{registry, model, focused}.body(), SettingsDetail{registry, model, general}.body(),
                         sidebarWidth)
        .frame(ui::FrameSpec{.minWidth = minimumWidth, .maxWidth = ui::infinity, .minHeight = minimumHeight,
                             .maxHeight = ui::infinity});
}

}  // namespace kelvory
