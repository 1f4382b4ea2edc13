/*
 * Joins other applications' icons, their saved positions and the divider host's own items into one
 * reading of the menu bar, and decides when that reading can be relied on. The reading collects
 * the parts one after another, and assemble, which works only on its arguments, classifies each
 * icon against the house buttons. The settle wait repeats such readings, using readiness to reject
 * unfinished ones and matches to compare neighbours, until the bar holds still or time runs out.
 * The remaining methods pick out the parts of a finished reading that the layout code needs.
 */
#include "menubar-model/live/MenuBarLiveLayout.hpp"

#include <algorithm>
#include <cmath>

#include "menubar-model/HouseArrangement.hpp"
#include "menubar-model/Placement.hpp"
#include "menubar-model/live/MenuBarSavedPositions.hpp"

namespace kelvory {

namespace {

// Limits only the renewed questions to marked applications, not the length of the reading.
constexpr TimeInterval readingBudget = 0.15;
// The pause between two readings; the time a reading takes comes on top.
constexpr TimeInterval settlePoll = 0.25;

double minX(const CGRect& frame) { return frame.origin.x; }
double maxX(const CGRect& frame) { return frame.origin.x + frame.size.width; }
double midX(const CGRect& frame) { return frame.origin.x + frame.size.width / 2; }

// Items macOS always shows, which take no part in houses.
bool keptVisibleByMacOS(const MenuBarIcon& icon) {
    // The identifier is enough whoever owns the item, while the label counts only for Control
    // Center's items.
    return icon.identifier == "com.apple.menuextra.audiovideo" ||
           (icon.bundleID == "com.apple.controlcenter" && icon.label.starts_with("Audio and Video"));
}

using Kind = MenuBarOwnItem::Role::Kind;

}  // namespace

const Logger& housesLogger() {
    static const Logger logger("com.pomerind.kelvory", "houses");
    return logger;
}

std::vector<std::optional<double>> MenuBarLiveLayout::ownReadings(
    const std::vector<MenuBarSavedValues::Reading>& readings, const std::vector<MenuBarOwnItem>& own) {
    std::vector<std::pair<double, double>> fixed;
    // Each own item with a saved position gives a pair of its midpoint and that value: a span from
    // 100 to 140 saved at 300 becomes (120, 300). Items without one contribute nothing.
    for (const auto& item : own)
        if (item.savedPosition) fixed.emplace_back((item.span.minX + item.span.maxX) * 0.5, *item.savedPosition);
    return MenuBarSavedValues::trusted(readings, fixed);
}

MenuBarLiveLayout MenuBarLiveLayout::assemble(std::vector<MenuBarIcon> icons,
                                              const std::vector<MenuBarSavedValues::Reading>& readings,
                                              MenuBarScreen screen, std::vector<MenuBarOwnItem> own,
                                              int dividerCount, bool hostHidesIcons) {
    // Has to come before own is moved into the layout below.
    const auto trusted = ownReadings(readings, own);
    std::vector<std::string> keys;
    // Several items without an identifier can share one bundle identifier, hence the pass through
    // uniqued, which needs the whole list at once.
    for (const auto& icon : icons) keys.push_back(icon.identifier.empty() ? icon.bundleID : icon.identifier);
    keys = MenuBarIconKeys::uniqued(keys);

    MenuBarLiveLayout layout;
    layout.own = std::move(own);
    // Looked up after the move, so it points into the layout's own list. Only the left edge is
    // kept from it, and none when the buttons are missing.
    const auto* buttons = layout.buttonsItem();
    const std::optional<double> buttonsX = buttons ? std::optional(buttons->span.minX) : std::nullopt;
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto& frame = icons[i].frame;
        MenuBarLiveIcon live;
        live.placement = MenuBarIconPlacements::classify(midX(frame), keptVisibleByMacOS(icons[i]), buttonsX);
        // When the host hides nothing, Kelvory can't be the cause. The change matters to
        // readiness, which refuses a reading as long as an icon counts as hidden by Kelvory.
        if (live.placement == MenuBarIconPlacement::hiddenByKelvory && !hostHidesIcons)
            live.placement = MenuBarIconPlacement::hiddenByMacOS;
        // Some part must lie right of x 0 and the left edge must be on this screen, which leaves
        // out icons pushed far away. The 2 points are tolerance: with the visible part starting at
        // 848, an icon at 845 is behind the notch and one at 846 is not.
        live.behindNotch = maxX(frame) > 0 && minX(frame) < screen.maxX && minX(frame) < screen.visibleMinX - 2;
        live.savedPosition = i < trusted.size() ? trusted[i] : std::nullopt;
        live.key = keys[i];
        // Moved only now, because the lines above still read from icons[i].
        live.icon = std::move(icons[i]);
        layout.icons.push_back(std::move(live));
    }
    layout.screenMaxX = screen.maxX;
    layout.visibleMinX = screen.visibleMinX;
    layout.expectedDividers = dividerCount;
    return layout;
}

Task<MenuBarLiveLayout> MenuBarLiveLayout::read(MenuBarSystem system, std::shared_ptr<HouseDividerHost> host) {
    auto icons = co_await MenuBarIcon::readAllInBackground(system, readingBudget);
    // The icon reading leaves out only this process, so another running copy with the same bundle
    // identifier is removed here.
    if (!system.ownBundleID.empty())
        std::erase_if(icons, [&](const MenuBarIcon& icon) { return icon.bundleID == system.ownBundleID; });
    // Passes a copy and keeps the original for assemble. The readings match the icons by index, so
    // the list must not be reordered or filtered after this point.
    const auto found = co_await MenuBarSavedPositions::load(system, icons);
    // From here on the work belongs to the main thread, where both waits resume if the task was
    // started there.
    const auto screen = MenuBarScreen::current(system);
    auto own = host->readOwnItems();
    co_return assemble(std::move(icons), found.readings, screen, std::move(own), host->dividerCount(), host->hidesIcons());
}

// The checks go from the coarse to the fine, and the first that fails gives the reason. Only the
// presence of a reason matters to the settle wait, not its wording.
std::optional<std::string> MenuBarLiveLayout::readiness() const {
    if (!buttonsItem()) return "the house buttons aren't on screen";
    const auto dividers = std::count_if(own.begin(), own.end(), [](const auto& item) { return item.role.kind() == Kind::divider; });
    if (dividers < expectedDividers) return "some dividers aren't on screen yet";
    std::vector<std::optional<ItemSpan>> spans;
    for (const auto& item : own) spans.push_back(item.span);
    if (!Safety::dividersPlaced(spans)) return "macOS hasn't placed Kelvory's items yet";
    for (const auto& icon : icons)
        if (icon.placement == MenuBarIconPlacement::hiddenByKelvory) return "icons are still reported off screen";
    for (const auto& icon : icons) {
        if (icon.placement == MenuBarIconPlacement::hiddenByMacOS) continue;
        for (const auto& item : own) {
            // Negative when the two stand apart. An own item from 100 to 130 and an icon from 126
            // to 150 overlap by 130 - 126 = 4, which is still allowed for most own items but too
            // much for a divider, whose limit is 2.
            const double overlap = std::min(item.span.maxX, maxX(icon.icon.frame)) - std::max(item.span.minX, minX(icon.icon.frame));
            const double allowed = item.role.kind() == Kind::divider ? 2 : 4;
            if (overlap > allowed) return icon.icon.name() + "'s position hasn't caught up yet";
        }
    }
    return std::nullopt;
}

// Compares entry by entry, so a changed order counts as a change. Labels, placements and saved
// positions are not compared.
bool MenuBarLiveLayout::matches(const MenuBarLiveLayout& other) const {
    if (icons.size() != other.icons.size() || own.size() != other.own.size()) return false;
    // Strictly less than one point: edges at 100 and 100.6 agree, 100 and 101 don't.
    auto near = [](double a, double b) { return std::abs(a - b) < 1; };
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const auto &a = icons[i], &b = other.icons[i];
        if (a.key != b.key || !near(minX(a.icon.frame), minX(b.icon.frame)) || !near(maxX(a.icon.frame), maxX(b.icon.frame)))
            return false;
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
        const auto &a = own[i], &b = other.own[i];
        if (!(a.role == b.role) || !near(a.span.minX, b.span.minX) || !near(a.span.maxX, b.span.maxX)) return false;
    }
    return true;
}

Task<MenuBarLiveLayout::Settled> MenuBarLiveLayout::waitUntilSettled(MenuBarSystem system,
                                                                   std::shared_ptr<HouseDividerHost> host,
                                                                   double timeout, double initialDelay,
                                                                   double stableFor) {
    // A sleep cut short by cancellation is no error: the wait goes on.
    if (initialDelay > 0) co_await sleep(initialDelay, TimeBase::continuous);
    // Every time here is the continuous clock's, which the sleeps use too.
    const Clock& clock = *system.clock;
    // Taken after the initial delay, which therefore doesn't count towards the timeout.
    const auto start = clock.continuous();
    std::optional<MenuBarLiveLayout> previous;
    std::optional<Nanoseconds> stableSince;
    for (;;) {
        // Stillness is measured from the start of one reading to the start of another, so the
        // length of the last reading isn't counted as quiet time.
        const auto began = clock.continuous();
        auto layout = co_await read(system, host);
        if (layout.readiness()) {
            // An unready reading breaks the quiet period; the next ready one starts a new period
            // even if it matches this one.
            stableSince.reset();
        } else if (previous && layout.matches(*previous) && stableSince) {
            // At least two matching readings are needed, even with stableFor 0. With 0.5, readings
            // begun at 0, 0.35 and 0.7 settle on the third, since 0.35 is too short.
            if (toSeconds(began - *stableSince) >= stableFor) co_return Settled{std::move(layout), true};
        } else {
            stableSince = began;
        }
        // Tested after the stillness check, so a reading that completes the quiet period counts as
        // settled even when it ends late. The timeout doesn't interrupt a reading, and at least
        // one is always made.
        if (toSeconds(clock.continuous() - start) >= timeout) co_return Settled{std::move(layout), false};
        previous = std::move(layout);
        co_await sleep(settlePoll, TimeBase::continuous);
    }
}

MenuBarLayout MenuBarLiveLayout::coreLayout() const {
    MenuBarLayout layout;
    for (const auto& icon : icons) {
        const ItemSpan span{minX(icon.icon.frame), maxX(icon.icon.frame)};
        if (icon.placement == MenuBarIconPlacement::houseArea) {
            // The span and the saved position are added together, so both lists keep the same
            // indexes; a missing position is added as none. Icons hidden by Kelvory or macOS go
            // into neither list.
            layout.icons.push_back(span);
            layout.iconPositions.push_back(icon.savedPosition);
        } else if (icon.placement == MenuBarIconPlacement::keptVisibleByMacOS ||
                   icon.placement == MenuBarIconPlacement::rightOfButtons) {
            layout.otherIcons.push_back(span);
        }
    }
    layout.ownItems = own;
    layout.screenMaxX = screenMaxX;
    return layout;
}

std::vector<MenuBarLiveIcon> MenuBarLiveLayout::houseIcons() const {
    std::vector<MenuBarLiveIcon> result;
    for (const auto& icon : icons)
        if (icon.placement == MenuBarIconPlacement::houseArea) result.push_back(icon);
    return result;
}

// Uses the same filter and order as houseIcons, so the two results correspond by index.
std::vector<std::string> MenuBarLiveLayout::houseIconKeys() const {
    std::vector<std::string> keys;
    for (const auto& icon : icons)
        if (icon.placement == MenuBarIconPlacement::houseArea) keys.push_back(icon.key);
    return keys;
}

// The pointer leads into own and holds only as long as this layout lives and that list isn't
// changed. Null when there is no buttons item.
const MenuBarOwnItem* MenuBarLiveLayout::buttonsItem() const {
    for (const auto& item : own)
        if (item.role.kind() == Kind::buttons) return &item;
    return nullptr;
}

std::vector<std::pair<MenuBarOwnItem, std::string>> MenuBarLiveLayout::ownIconNames(const std::vector<MenuBarOwnItem>& own) {
    std::vector<std::pair<MenuBarOwnItem, std::string>> result;
    // Roles without an autosave name give null and are left out.
    for (const auto& item : own)
        if (const auto* name = item.role.autosaveName()) result.emplace_back(item, *name);
    std::stable_sort(result.begin(), result.end(),
                     [](const auto& a, const auto& b) { return a.first.midX() < b.first.midX(); });
    return result;
}

}  // namespace kelvory
