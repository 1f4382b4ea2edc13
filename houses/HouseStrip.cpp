/*
 * Derives what the Menu Bar page's strip shows from the arranger's rows, draft and layout. One
 * walk over the rows yields the pieces with their sections, and the note about the notch reuses
 * that walk to learn which section each hidden icon belongs to. Both notch texts rest on the same
 * shortfall figure, where none and zero mean different things. The draft is compared with the bar
 * separately, to find what has yet to move, and the functions at the end pick a picture for the
 * application's own items.
 */
#include "houses/HouseStrip.hpp"

#include <map>

#include "app/StatusItems.hpp"
#include "menubar-model/HousePlacementPlanner.hpp"
#include "menubar-model/Placement.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/foundation/ListText.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "platform/ui/SymbolArt.hpp"
#include "platform/ui/SystemSymbols.hpp"

namespace kelvory {

namespace HouseStrip {

// Rows carry no running state, so the walk keeps it: current is the section last started, hasItem
// tells whether that section has shown an icon yet, and afterButtons turns true at the buttons row
// and stays so.
std::vector<HouseStripItem> stripItems(const HouseTarget& target, const HouseArranger& arranger) {
    std::vector<HouseStripItem> items;
    int current = target.arrangement.houseCount();
    bool hasItem = false;
    bool afterButtons = false;
    for (const auto& row : arranger.rows(target)) {
        // Each piece copies the drop targets of the row being read. An empty piece therefore
        // shares those of the wall or buttons that follow it.
        auto item = [&](std::string id, HouseStripItem::Kind kind, int section, bool right) {
            items.push_back({std::move(id), std::move(kind), section, right, row.dropCut, row.dropSlot});
        };
        if (const auto* start = std::get_if<HouseArrangeRow::SectionStart>(&row.kind)) {
            if (!start->divider) {
                item("start", HouseStripItem::Start{}, start->section, false);
            } else {
                // The check comes before current moves on, because the gap belongs to the section
                // this divider ends. With current at 2 and no icon since it started, the row for
                // divider 2 adds empty.2 and then wall.2.
                if (!hasItem) item("empty." + std::to_string(current), HouseStripItem::Empty{}, current, false);
                item("wall." + std::to_string(*start->divider), HouseStripItem::Wall{*start->divider},
                     *start->divider, false);
            }
            current = start->section;
            hasItem = false;
        } else if (const auto* icon = std::get_if<HouseArrangeRow::Icon>(&row.kind)) {
            // Right of the buttons no house applies, so the section is reported as 0 and the flag
            // tells such an icon from one in section 0 left of them.
            item(row.id, HouseStripItem::Icon{icon->icon, icon->index}, afterButtons ? 0 : current, afterButtons);
            hasItem = true;
        } else if (const auto* own = std::get_if<HouseArrangeRow::OwnIcon>(&row.kind)) {
            // An own item without a section is flagged as right of the buttons even when its row
            // comes before theirs.
            if (afterButtons) item(row.id, HouseStripItem::OwnIcon{own->name}, 0, true);
            else item(row.id, HouseStripItem::OwnIcon{own->name}, current, !own->section.has_value());
            hasItem = true;
        } else {
            // The buttons close section 0 as a wall closes a house's section, so an empty one gets
            // its piece here.
            if (!hasItem) item("empty.0", HouseStripItem::Empty{}, 0, false);
            item("buttons", HouseStripItem::Buttons{}, 0, false);
            afterButtons = true;
        }
    }
    return items;
}

std::set<HouseElement> pendingElements(const HouseArranger& arranger) {
    std::set<HouseElement> pending;
    const auto& draft = *arranger.draft;
    const auto& layout = *arranger.layout;
    if (!draft || !layout) return pending;
    // Boundaries are compared as plain numbers, which means something only over the same number of
    // icons. When the counts differ, nothing is reported as pending.
    const auto current = HousePlacementPlanner::currentTarget(layout->coreLayout(), layout->expectedDividers);
    if (!current || draft->arrangement.iconCount() != current->arrangement.iconCount()) return pending;
    for (int i = 1; i <= draft->arrangement.houseCount(); ++i) {
        // The count is tested first so that boundary(i) is not asked of the bar for a house it
        // lacks; the wall of such a house is pending.
        const bool same = current->arrangement.houseCount() >= i &&
                          current->arrangement.boundary(i) == draft->arrangement.boundary(i);
        if (!same) pending.insert(HouseElement::divider(i));
    }
    // Only the draft's items are walked: one the bar doesn't have is pending, while one that only
    // the bar has goes unreported.
    for (const auto& [name, spot] : draft->items) {
        auto found = current->items.find(name);
        const bool same =
            found != current->items.end() && found->second.cut == spot.cut && found->second.section == spot.section;
        if (!same) pending.insert(HouseElement::item(name));
    }
    return pending;
}

// None means the notch is no matter for this icon. Zero means it is behind the notch now but has
// room once the houses up to its section are open, and the callers word the two cases differently.
std::optional<int> notchShortfall(const MenuBarLiveIcon& icon, int section, const MenuBarLiveLayout& layout) {
    if (!icon.behindNotch || !layout.visibleMinX) return std::nullopt;
    // The two lists are filled in step, so the same index gives a divider's span and its house.
    std::vector<ItemSpan> dividerSpans;
    std::vector<int> dividerHouses;
    for (const auto& item : layout.own)
        if (auto house = item.role.house()) {
            dividerSpans.push_back(item.span);
            dividerHouses.push_back(*house);
        }
    std::vector<ItemSpan> all;
    for (const auto& other : layout.icons)
        all.push_back({other.icon.frame.origin.x, other.icon.frame.origin.x + other.icon.frame.size.width});
    for (const auto& item : layout.own) all.push_back(item.span);
    const auto spread = Placement::spreading(dividerSpans, all);
    std::map<int, double> widths;
    // The spread spans are matched to houses by index. The double bound keeps a result of another
    // length from reading past either list.
    for (std::size_t i = 0; i < spread.size() && i < dividerHouses.size(); ++i)
        widths[dividerHouses[i]] = spread[i].maxX - spread[i].minX;
    // The icon's left edge is what gets measured, so the whole icon has to clear the notch.
    const double x = icon.icon.frame.origin.x;
    return static_cast<int>(HouseNotchFit::roundedUp(HouseNotchFit::shortfall(section, widths, x, *layout.visibleMinX)));
}

std::optional<std::string> notchText(const MenuBarLiveIcon& icon, int section, const HouseArranger& arranger) {
    const auto& layout = *arranger.layout;
    if (!layout) return std::nullopt;
    const auto shortfall = notchShortfall(icon, section, *layout);
    if (!shortfall) return std::nullopt;
    const std::string n = std::to_string(*shortfall);
    // Section 0 lies in no house, so its texts name none. A shortfall of 15 in a house's section
    // reads "about 15 pt short" while that house is open.
    if (section != 0) {
        const std::string house = arranger.sectionName(section);
        if (*shortfall == 0) return "Behind the notch now. Shows when " + house + " is open.";
        return "Behind the notch. Won't fit while " + house + " is open: about " + n + " pt short.";
    }
    if (*shortfall == 0) return "Behind the notch right now.";
    return "Behind the notch, about " + n + " pt short. ⌘-drag it further right in the menu bar to see it.";
}

std::optional<std::string> notchNote(const HouseArranger& arranger) {
    // The icons are copied because the strip items they come from are gone once the loop ends.
    std::vector<std::pair<MenuBarLiveIcon, int>> hidden;
    if (auto target = arranger.target())
        for (const auto& item : stripItems(*target, arranger))
            if (const auto* icon = std::get_if<HouseStripItem::Icon>(&item.kind))
                if (icon->icon.behindNotch && !item.rightOfButtons) hidden.emplace_back(icon->icon, item.section);
    if (hidden.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [icon, section] : hidden) names.push_back(icon.icon.name());
    const std::string first = "Behind the notch: " + ListText::joined(names) + ".";
    const auto& layout = *arranger.layout;
    // All hidden icons are named, but only the first in strip order is measured, and the second
    // sentence speaks of that one.
    const auto shortfall = layout ? notchShortfall(hidden[0].first, hidden[0].second, *layout) : std::nullopt;
    if (!shortfall) return first;
    const int s = hidden[0].second;
    const std::string n = std::to_string(*shortfall);
    const std::string house = arranger.sectionName(s);
    std::string second;
    // In section 0 with no shortfall there is no second sentence, and the trimming at the end
    // removes the space left after the first.
    if (*shortfall == 0) {
        if (s != 0) second = "Shown when " + house + " is open.";
    } else if (s == 0) {
        second = "About " + n + " pt short even with every house closed.";
    } else if (hidden.size() == 1) {
        second = "Won't fit while " + house + " is open: about " + n + " pt short.";
    } else {
        // With several icons listed, the sentence has to say which one the figure belongs to.
        second = hidden[0].first.icon.name() + " won't fit while " + house + " is open: about " + n + " pt short.";
    }
    return UnicodeText::trimmingWhitespaceAndNewlines(first + " " + second);
}

}  // namespace HouseStrip

std::string ownItemSymbolName(const std::string& autosaveName) {
    // The symbols the utilities' own items show in the menu bar.
    if (autosaveName == "kelvory.keepawake") return "cup.and.saucer";
    if (autosaveName == "kelvory.fans.readout") return "fanblades.fill";
    if (autosaveName == "com.pomerind.kelvory.displays") return "sun.max";
    if (autosaveName == "kelvory.cleaning") return "bubbles.and.sparkles";
    if (autosaveName == "kelvory.servers") return "server.rack";
    // Names not listed above end here too, so a new own item needs its own line to show another
    // symbol.
    return "app.fill";
}

StatusItemImage ownItemSymbol(const std::string& autosaveName, StatusItems& statusItems) {
    if (auto item = statusItems.item(autosaveName))
        if (auto* button = item->button(); button && button->image()) return *button->image();
    constexpr double size = 16;
    // The application's own icon stands in for a symbol the system lacks.
    const std::string symbol = ownItemSymbolName(autosaveName);
    const std::string drawn = ui::SystemSymbols::exists(symbol) ? symbol : "app.fill";
    return StatusItemImage{ui::symbols::templatePNG(drawn, size), size, true};
}

}  // namespace kelvory
