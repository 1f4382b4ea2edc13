/*
 * Works out how one item of the strip looks and what its help, context menu and accessibility
 * texts say, without drawing or changing anything. MenuBarPictureItem::of chooses a helper by the
 * item's kind, and each helper fills in a default look from the item and the shared Context. A
 * menu entry here is a title, a section and an enabled flag; the view that receives the look
 * attaches the action.
 */
#include "menubar-page/page/MenuBarPictureItem.hpp"

namespace kelvory {

namespace {

using Item = MenuBarPictureItem;

// The same condition under which MenuBarPicture accepts a drag, so menu entries are enabled
// exactly when a drag would be taken.
bool takesEdits(const HouseArranger& arranger) {
    return *arranger.phase == HouseArranger::Phase::ready && arranger.target().has_value();
}

Item wall(int house, const Item::Context& context) {
    const auto& arranger = context.arranger;
    const auto* dragged = context.drag ? std::get_if<HouseStripDrag::Wall>(&context.drag->subject) : nullptr;
    Item look;
    look.pointer = Item::Pointer::columnResize;
    look.draggable = true;
    look.emphasised = context.pending.contains(HouseElement::divider(house)) || context.focusedWall == house ||
                      (dragged && dragged->house == house);
    // A wall carries the number of the section on its left, and numbers fall to the right: wall 1
    // stands between house 1 and section 0, the always-visible part.
    const auto left = arranger.sectionName(house), right = arranger.sectionName(house - 1);
    look.help = "The wall between " + left + " and " + right + ". Drag it, or click it and use ← →.";
    look.accessibilityLabel = "Wall between " + left + " and " + right;
    // The boundary counts the icons left of the wall, so a cut of 3 names icon 2, the last one
    // before it, and a cut of 0 has nothing to name.
    const int cut = context.target.arrangement.boundary(house);
    const auto before = cut > 0 ? arranger.iconName(cut - 1) : std::nullopt;
    look.accessibilityValue = before && !before->empty() ? "after " + *before : "at the far left";
    look.accessibilityHint = "Move it to choose which icons are in " + left;
    return look;
}

Item icon(const HouseStripItem& item, const HouseStripItem::Icon& icon, const Item::Context& context) {
    const auto& arranger = context.arranger;
    const auto* dragged = context.drag ? std::get_if<HouseStripDrag::Icon>(&context.drag->subject) : nullptr;
    const bool keptVisible = icon.icon.placement == MenuBarIconPlacement::keptVisibleByMacOS;
    Item look;
    // An icon without an index can't go in a house: it gets the arrow pointer, no drag and no
    // menu.
    look.draggable = icon.index.has_value();
    look.pointer = icon.index ? Item::Pointer::openHand : Item::Pointer::arrow;
    // The dragged icon is tested first, so one that is also behind the notch fades to 0.3 and not
    // 0.45. Index and id must both match the drag.
    look.opacity = dragged && icon.index && dragged->index == *icon.index && dragged->id == item.id ? 0.3
                   : icon.icon.behindNotch                                                          ? 0.45
                                                                                                    : 1;
    look.lockBadge = keptVisible;
    if (icon.index) {
        // Entries stay in the menu when edits aren't taken and are merely disabled.
        const bool enabled = takesEdits(arranger);
        for (const auto& move : arranger.iconDropOptions(*icon.index))
            look.menu.push_back({Item::moveTitle(move.section, arranger), move.section, enabled});
    }
    const auto name = icon.icon.icon.name();
    const auto notch = HouseStrip::notchText(icon.icon, item.section, arranger);
    look.help = name;
    if (notch) look.help += "\n" + *notch;
    // The place right of the buttons is tested before the kept-visible state, so an icon with both
    // gets the text about its place. The two bundle identifiers are the system processes that own
    // Apple's menu bar icons.
    const auto& bundle = icon.icon.icon.bundleID;
    if (item.rightOfButtons)
        look.help += bundle == "com.apple.controlcenter" || bundle == "com.apple.systemuiserver"
                         ? "\nApple's icons stay right of the house buttons."
                         : "\nRight of the house buttons, so always visible. ⌘-drag it left of them in the menu bar "
                           "to put it in a house.";
    else if (keptVisible)
        look.help += "\nmacOS always shows this one; it can't go in a house.";
    else if (icon.index)
        look.help += "\nDrag it into a house; the wall moves to it.";
    look.accessibilityLabel = name;
    // Here the kept-visible state is tested first. Otherwise an icon is described by its house,
    // unless it stands right of the buttons or in section 0.
    std::string value = keptVisible ? "always shown by macOS, can't go in a house"
                        : !item.rightOfButtons && item.section != 0 ? "in " + arranger.sectionName(item.section)
                                                                    : "always visible";
    if (notch) value += ". " + *notch;
    look.accessibilityValue = value;
    return look;
}

Item ownIcon(const HouseStripItem& item, const std::string& name, const Item::Context& context) {
    const auto& arranger = context.arranger;
    const auto* dragged = context.drag ? std::get_if<HouseStripDrag::OwnIcon>(&context.drag->subject) : nullptr;
    // An empty name marks an item that can't be moved: it gets a general label, a dashed outline,
    // no drag and no menu. A named one falls back to its name when no label function is given.
    const bool named = !name.empty();
    const std::string label = named ? (context.ownLabel ? context.ownLabel(name) : name) : "Kelvory icon";
    Item look;
    look.draggable = named;
    look.pointer = named ? Item::Pointer::openHand : Item::Pointer::arrow;
    look.dashed = !named;
    look.emphasised = context.pending.contains(HouseElement::item(name)) || (dragged && dragged->name == name);
    if (named) {
        const bool enabled = takesEdits(arranger);
        for (const int section : arranger.ownIconDropSections(name))
            look.menu.push_back({Item::moveTitle(section, arranger), section, enabled});
    }
    look.help = label + (named ? " (Kelvory's). Drag it anywhere: only it moves."
                               : " (Kelvory's). Kelvory can't move this one yet.");
    look.accessibilityLabel = label + ", Kelvory's icon";
    // Right of the buttons counts as always visible whatever section the item carries.
    look.accessibilityValue = item.rightOfButtons || item.section == 0
                                  ? "always visible"
                                  : "in " + arranger.sectionName(item.section);
    return look;
}

// Section 0 is not a house, so it has wording of its own. The look keeps the defaults otherwise:
// not draggable, arrow pointer.
Item empty(int section, const HouseArranger& arranger) {
    Item look;
    const auto name = arranger.sectionName(section);
    look.help = section == 0 ? "Nothing is always visible here" : name + " is empty";
    look.accessibilityLabel = section == 0 ? "Nothing always visible" : name + ", empty";
    return look;
}

}  // namespace

std::string MenuBarPictureItem::moveTitle(int section, const HouseArranger& arranger) {
    return section == 0 ? "Make Always Visible" : "Move to " + arranger.sectionName(section);
}

MenuBarPictureItem MenuBarPictureItem::of(const HouseStripItem& item, const Context& context) {
    if (const auto* w = std::get_if<HouseStripItem::Wall>(&item.kind)) return wall(w->house, context);
    if (const auto* i = std::get_if<HouseStripItem::Icon>(&item.kind)) return icon(item, *i, context);
    if (const auto* o = std::get_if<HouseStripItem::OwnIcon>(&item.kind)) return ownIcon(item, o->name, context);
    if (std::holds_alternative<HouseStripItem::Empty>(item.kind)) return empty(item.section, context.arranger);
    // The button group gets its texts here; a kind not handled above would keep empty ones.
    MenuBarPictureItem look;
    if (std::holds_alternative<HouseStripItem::Buttons>(item.kind)) {
        look.help = "The house buttons. Everything right of them is always visible.";
        look.accessibilityLabel = "House buttons";
    }
    return look;
}

}  // namespace kelvory
