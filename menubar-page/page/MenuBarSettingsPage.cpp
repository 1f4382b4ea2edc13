/*
 * Builds the settings form from one of two sources fixed at construction: a shared arranger, or,
 * when there is none, an editor the page makes and owns. The permission callout comes first in the
 * form, and the sections for whichever source exists follow it. Both sources fill the same houses
 * section with callbacks and share the page's removal and picking state. Changes travel back
 * through one shared handler slot, which stays empty until observeChanges fills it. The visibility
 * methods pass flags to the arranger and do nothing without one.
 */
#include "menubar-page/page/MenuBarSettingsPage.hpp"

#include "app/settings/KelvoryPermissionCallout.hpp"
#include "app/StatusItems.hpp"
#include "houses/HouseManager.hpp"
#include "houses/HouseStore.hpp"
#include "houses/HouseStrip.hpp"
#include "menubar-page/page/MenuBarHousesSection.hpp"
#include "menubar-page/page/MenuBarPictureView.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Workspace.hpp"
#include "platform/ax/ProcessTrust.hpp"

namespace kelvory {

namespace {

// Both variants of the houses section show this text; offSections appends a sentence to it.
const std::string housesFooter =
    "House 1 sits next to the house buttons. Opening a house also opens every house before it, because a divider "
    "can only hide what's to its left.";

}  // namespace

// Each closure captures the members it needs by value, so the result doesn't depend on the utility
// reference after the call. Missing pieces degrade: no machine counts as untrusted, and no status
// items makes ownLabel return the autosave name itself.
MenuBarSettingsPage::Environment MenuBarSettingsPage::liveEnvironment(const UtilityEnvironment& utility) {
    Environment environment;
    const auto machine = utility.machine;
    environment.accessibilityTrusted = [machine] { return machine && ProcessTrust::isProcessTrusted(*machine); };
    environment.openAccessibilitySettings = [machine, application = utility.application] {
        // The returned trust state is dropped on purpose: System Settings opens whatever the
        // answer.
        if (machine) (void)ProcessTrust::isProcessTrustedWithOptions(*machine, true);
        if (application) application->workspace()->open(accessibilitySettingsURL);
    };
    environment.makeEditor = [defaults = utility.defaults,
                              statusItems = utility.statusItems]() -> std::unique_ptr<HouseStoreEditor> {
        // The editor needs both the defaults and the status items; a null result leaves the page
        // with only the callout.
        if (!defaults || !statusItems) return nullptr;
        return std::make_unique<HouseStoreEditor>(HouseStore(*defaults, "houses.v1"), *statusItems);
    };
    environment.ownLabel = [statusItems = utility.statusItems](const std::string& name) {
        return statusItems ? statusItems->label(name) : name;
    };
    // Left empty without status items, so the picture sees that there is no image source instead
    // of calling one that can't answer.
    if (const auto statusItems = utility.statusItems)
        environment.ownImage = [statusItems](const std::string& name) { return ownItemSymbol(name, *statusItems); };
    return environment;
}

// picture_ is built from the member arranger_, not from the parameter, which has already been
// moved from. This relies on arranger_ being declared before picture_ in the class.
MenuBarSettingsPage::MenuBarSettingsPage(std::shared_ptr<HouseArranger> arranger,
                                         std::optional<HouseStripDrag> previewDrag, Environment environment)
    : arranger_(std::move(arranger)),
      environment_(std::move(environment)),
      picture_(arranger_, std::move(previewDrag)) {
    if (!arranger_ && environment_.makeEditor) editor_ = environment_.makeEditor();
    // The slot is read at call time, so a handler installed later by observeChanges is still
    // reached; until then picture changes are ignored.
    picture_.onChange = [changed = changed_] {
        if (*changed) (*changed)();
    };
}

Subscription MenuBarSettingsPage::observeChanges(std::function<void()> handler) {
    *changed_ = handler;
    // Shared with the closure returned below, which keeps the subscriptions alive after this
    // function returns.
    auto subscriptions = std::make_shared<std::vector<Subscription>>();
    // Generic because the observables hold different value types; the new value is ignored, as the
    // handler only learns that something changed.
    const auto each = [&](auto& observable) {
        subscriptions->push_back(observable.observe([handler](const auto&) { handler(); }));
    };
    if (arranger_) {
        each(arranger_->phase);
        each(arranger_->houses);
        each(arranger_->layout);
        each(arranger_->draft);
        each(arranger_->progress);
        each(arranger_->notice);
    }
    if (editor_) each(editor_->houses);
    // Ending the subscription also empties the slot, which silences the picture, removal and
    // picking callbacks. It holds no pointer to the page.
    return Subscription([subscriptions, changed = changed_] {
        subscriptions->clear();
        *changed = nullptr;
    });
}

// The arranger's phase decides where it can: needsAccess means no and any phase other than idle
// means yes. Only idle, or a page without an arranger, runs the trust check, and a missing check
// counts as not granted.
bool MenuBarSettingsPage::accessGranted() const {
    const auto trusted = [this] { return environment_.accessibilityTrusted && environment_.accessibilityTrusted(); };
    if (!arranger_) return trusted();
    switch (*arranger_->phase) {
    case HouseArranger::Phase::needsAccess: return false;
    case HouseArranger::Phase::idle: return trusted();
    default: return true;
    }
}

ui::View MenuBarSettingsPage::body() {
    KelvoryPermissionCallout callout{
        .permission = KelvoryPermissionCallout::Permission::accessibility(),
        .isGranted = accessGranted(),
        .reason = "Kelvory needs this to list your menu bar icons and their apps. It never moves your mouse.",
        .actionTitle = "Open System Settings…",
        .action = [open = environment_.openAccessibilitySettings] {
            if (open) open();
        },
    };
    std::vector<ui::View> sections;
    sections.push_back(ui::Section({callout.body()}));
    // Both builders return a group; its children are moved out so that they become direct sections
    // of the form, next to the callout.
    auto rest = arranger_ ? onSections() : offSections();
    for (auto& section : rest.children) sections.push_back(std::move(section));
    auto form = ui::Form(std::move(sections));
    // The window's tree can outlive the page (switching Menu Bar off drops it while the tree
    // still holds these): they reach the page only while it lives.
    form.onAppear([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) appeared();
        })
        .onDisappear([this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) disappeared();
        });
    return form;
}

ui::View MenuBarSettingsPage::onSections() {
    auto& arranger = *arranger_;
    const auto manager = arranger.manager();
    std::vector<ui::View> sections;
    auto picture = ui::Section("Your Menu Bar",
                               {MenuBarPictureView::body(picture_, environment_.ownLabel, environment_.ownImage)});
    picture.footerText(
        "Kelvory can't change the order of other apps' icons: ⌘-drag them in the menu bar, and this picture follows. "
        "While this page is open, every house is open and thin dashed lines in the menu bar show the walls.");
    sections.push_back(std::move(picture));

    // Callbacks kept in the view tree must not keep the arranger alive. Each locks it per call;
    // once it is gone, edits do nothing and the removal note is empty.
    const std::weak_ptr<HouseArranger> weak = arranger_;
    // A house is open when the manager's level reaches its number: at level 2, houses 1 and 2 are
    // open and 3 is not. With no manager, every house counts as open. Editing needs both the ready
    // phase and a target.
    MenuBarHousesSection houses{
        .houses = *arranger.houses,
        .isOpen = [manager](int n) { return !manager || manager->level() >= n; },
        .canEdit = *arranger.phase == HouseArranger::Phase::ready && arranger.target().has_value(),
        .addProblem = manager ? manager->addHouseProblem() : std::nullopt,
        .add = [weak] { if (auto a = weak.lock()) a->addHouse(); },
        .remove = [weak](const House& h) { if (auto a = weak.lock()) a->removeHouse(h.id); },
        .removalNote = [weak](const House& h) { auto a = weak.lock(); return a ? a->removalNote(h.id) : std::string(); },
        .rename = [weak](const House& h, const std::string& n) { if (auto a = weak.lock()) a->rename(h.id, n); },
        .setSymbol = [weak](const House& h, const std::string& s) { if (auto a = weak.lock()) a->setSymbol(h.id, s); },
        .footer = housesFooter,
        .removing = &removing_,
        .removingChanged = [changed = changed_] { if (*changed) (*changed)(); },
        .picking = &picking_,
        .pickingChanged = [changed = changed_] { if (*changed) (*changed)(); },
    };
    sections.push_back(houses.body());

    const auto switchedOff = arranger.switchedOffIcons();
    if (!switchedOff.empty()) {
        std::vector<ui::View> rows;
        for (const auto& icon : switchedOff) {
            auto row = ui::HStack(8, {ui::AppIcon(icon.icon.bundleID, icon.icon.name()).frame(16, 16),
                                      ui::Text(icon.icon.name())});
            row.tagged(icon.key);
            rows.push_back(std::move(row));
        }
        auto section = ui::Section("Not in the Menu Bar", std::move(rows));
        section.footerText(
            "Switched off in System Settings › Menu Bar (Allow in the Menu Bar), so they don't appear in the picture.");
        sections.push_back(std::move(section));
    }
    return ui::Group(std::move(sections));
}

ui::View MenuBarSettingsPage::offSections() {
    if (!editor_) return ui::Group({});
    auto* editor = editor_.get();
    // Here no house is reported open and editing is always allowed, since changes go to the editor
    // and wait on no arranger phase.
    MenuBarHousesSection houses{
        .houses = *editor->houses,
        .isOpen = [](int) { return false; },
        .canEdit = true,
        .addProblem = editor->addProblem(),
        .add = [editor] { editor->addHouse(); },
        .remove = [editor](const House& h) { editor->removeHouse(h.id); },
        .removalNote = [editor](const House& h) { return editor->removalNote(h.id); },
        .rename = [editor](const House& h, const std::string& n) { editor->rename(h.id, n); },
        .setSymbol = [editor](const House& h, const std::string& s) { editor->setSymbol(h.id, s); },
        .footer = housesFooter + " Turn on Menu Bar to sort your menu bar icons into houses.",
        .removing = &removing_,
        .removingChanged = [changed = changed_] { if (*changed) (*changed)(); },
        .picking = &picking_,
        .pickingChanged = [changed = changed_] { if (*changed) (*changed)(); },
    };
    return ui::Group({houses.body()});
}

void MenuBarSettingsPage::appeared() {
    if (!arranger_) return;
    // Set before begin(), so that the arranger already sees the page as shown when it starts.
    arranger_->viewShown = true;
    arranger_->begin();
}

void MenuBarSettingsPage::disappeared() {
    if (arranger_) arranger_->viewShown = false;
}

void MenuBarSettingsPage::windowVisibilityChanged(bool visible) {
    if (!arranger_) return;
    arranger_->windowShown = visible;
    // Resuming needs a visible window, the paused phase and a pause longer than resumeAfterPause:
    // after 1.5 seconds it stays paused, after 2.5 it resumes. A pause time of distantPast counts
    // as long enough without measuring.
    const auto pausedAt = arranger_->pausedAt();
    const bool pausedLongEnough = pausedAt == HouseArranger::distantPast ||
                                  toSeconds(arranger_->now() - pausedAt) > resumeAfterPause;
    if (visible && *arranger_->phase == HouseArranger::Phase::paused && pausedLongEnough)
        arranger_->resume();
    // Runs for hidden windows too, after windowShown and any resume are settled.
    arranger_->begin();
}

}  // namespace kelvory
