/*
 * Turns drags, clicks and keys on the picture into edits of the arranger and works out the preview
 * shown meanwhile. A drag is stored and onChange is called; the redraw asks shown(), which runs
 * resolve() and measures the strip that would result. At the end of the drag drop() runs the same
 * resolve() and hands the outcome to the arranger, so preview and edit follow one set of rules.
 */
#include "menubar-page/page/MenuBarPicture.hpp"

#include <cmath>

namespace kelvory {

namespace {

// The candidate whose left edge is nearest x; ties go to the leftmost.
template <class Accepts>
std::optional<std::size_t> nearest(const HouseStripGeometry& geometry, double x, Accepts accepts) {
    // The strict comparison keeps the earlier candidate on a tie: edges at 28 and 46 are both 9
    // from x = 37, and 28 stays.
    std::optional<std::size_t> best;
    double bestDistance = 0;
    const std::size_t count = std::min(geometry.items.size(), geometry.minX.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (!accepts(geometry.items[i])) continue;
        const double distance = std::abs(geometry.minX[i] - x);
        if (!best || distance < bestDistance) best = i, bestDistance = distance;
    }
    return best;
}

}  // namespace

MenuBarPicture::MenuBarPicture(std::shared_ptr<HouseArranger> arranger, std::optional<HouseStripDrag> drag)
    : drag(std::move(drag)), arranger_(std::move(arranger)) {}

// Returns an empty result when there is no drag, when the subject is out of range or when no spot
// accepts it. The strip must not be a preview, or the items would shift under a resting pointer
// and the answer could flip from one redraw to the next.
MenuBarPicture::Resolution MenuBarPicture::resolve(const std::optional<HouseStripDrag>& drag,
                                                   const HouseTarget& target, const HouseStripGeometry& geometry) {
    if (!drag) return {};
    // An anchor found in the strip overrides this x; one that isn't there leaves the drag's own
    // location in force.
    double x = drag->location.x;
    if (drag->anchor) {
        if (const auto at = HouseStripGeometry::itemIndex(*drag->anchor, geometry.items); at && *at < geometry.minX.size())
            x = geometry.minX[*at] + 2;
    }
    const auto& arrangement = target.arrangement;
    if (const auto* wall = std::get_if<HouseStripDrag::Wall>(&drag->subject)) {
        // Walls are numbered from 1, and the number is checked before the arrangement is asked for
        // a range.
        if (wall->house < 1 || wall->house > arrangement.houseCount()) return {};
        const auto range = arrangement.wallRange(wall->house);
        // Both ends of the range count: with 2 to 5, cut 5 is accepted and 6 is not. A pointer far
        // outside therefore snaps to the nearest permitted cut.
        const auto chosen = nearest(geometry, x, [&](const HouseStripItem& item) {
            return item.dropCut && *item.dropCut >= range.first && *item.dropCut <= range.last;
        });
        if (!chosen) return {};
        const int cut = *geometry.items[*chosen].dropCut;
        return {HouseTarget::normalised(target, arrangement.movingWall(wall->house, cut)), std::nullopt};
    }
    if (const auto* icon = std::get_if<HouseStripDrag::Icon>(&drag->subject)) {
        if (icon->index < 0 || icon->index >= arrangement.iconCount()) return {};
        // An icon goes by the section under the pointer, not by the nearest edge, so the place
        // within the section makes no difference.
        const int section = geometry.sectionAt(x);
        return {HouseTarget::normalised(target, arrangement.movingIcon(icon->index, section)), section};
    }
    const auto& own = std::get<HouseStripDrag::OwnIcon>(drag->subject);
    const auto chosen = nearest(geometry, x, [](const HouseStripItem& item) { return item.dropSlot.has_value(); });
    if (!chosen) return {};
    // Its own left edge and that of the item right after it both mean the place it already has:
    // for an icon at position 3, a choice of 3 or 4 is no move.
    if (const auto at = HouseStripGeometry::itemIndex("own." + own.name, geometry.items);
        at && (*chosen == *at || *chosen == *at + 1))
        return {};
    const auto& slot = *geometry.items[*chosen].dropSlot;
    return {target.placing(own.name, slot.cut, slot.section, slot.rank), std::nullopt};
}

// Reads the one changed value back out of the resolved target and makes the arranger call for that
// kind of subject, instead of handing over the whole target.
void MenuBarPicture::drop(const HouseStripDrag& drag, const HouseTarget& target, const HouseStripGeometry& geometry) {
    const auto resolution = resolve(drag, target, geometry);
    if (!resolution.target || *resolution.target == target) return;
    const auto& resolved = *resolution.target;
    if (const auto* wall = std::get_if<HouseStripDrag::Wall>(&drag.subject)) {
        arranger_->moveWall(wall->house, resolved.arrangement.boundary(wall->house));
    } else if (const auto* icon = std::get_if<HouseStripDrag::Icon>(&drag.subject)) {
        if (resolution.section) arranger_->moveIcon(icon->index, *resolution.section);
    } else {
        const auto& name = std::get<HouseStripDrag::OwnIcon>(drag.subject).name;
        const auto spot = resolved.items.find(name);
        if (!name.empty() && spot != resolved.items.end())
            arranger_->placeOwnIcon(name, spot->second.cut, spot->second.section, spot->second.rank);
    }
}

bool MenuBarPicture::takesEdits() const {
    return *arranger_->phase == HouseArranger::Phase::ready && arranger_->target().has_value();
}

// Replaces the whole drag on each move. Dragging a wall also focuses it, so the arrow keys can
// carry on from there.
void MenuBarPicture::dragChanged(CGPoint location, const HouseStripDrag::Subject& subject) {
    if (!takesEdits()) return;
    drag = HouseStripDrag{subject, location, std::nullopt};
    if (const auto* wall = std::get_if<HouseStripDrag::Wall>(&subject)) focusedWall = wall->house;
    if (onChange) onChange();
}

void MenuBarPicture::clickWall(int house) {
    focusedWall = house;
    if (onChange) onChange();
}

void MenuBarPicture::dragEnded(CGPoint location, const HouseStripDrag::Subject& subject, const HouseTarget& target,
                               const HouseStripGeometry& geometry) {
    // If edits stopped being taken during the drag, the drop is skipped, but the drag is still
    // cleared below so that no preview stays behind.
    if (takesEdits()) drop(HouseStripDrag{subject, location, std::nullopt}, target, geometry);
    drag.reset();
    if (onChange) onChange();
}

bool MenuBarPicture::nudgeKey(int house, int delta) {
    arranger_->nudgeWall(house, delta);
    return true;
}

void MenuBarPicture::adjustWall(int house, AdjustDirection direction) {
    if (direction == AdjustDirection::increment) arranger_->nudgeWall(house, +1);
    if (direction == AdjustDirection::decrement) arranger_->nudgeWall(house, -1);
}

std::optional<HouseStripGeometry> MenuBarPicture::currentGeometry() const {
    const auto target = arranger_->target();
    if (!target) return std::nullopt;
    return HouseStripGeometry::measure(HouseStrip::stripItems(*target, *arranger_), target->arrangement.houseCount());
}

std::optional<MenuBarPicture::Shown> MenuBarPicture::shown() const {
    const auto target = arranger_->target();
    if (!target) return std::nullopt;
    const int houses = target->arrangement.houseCount();
    // The pointer is resolved against this current strip; during a drag that changes something a
    // second strip is measured from the resulting target.
    auto current = HouseStripGeometry::measure(HouseStrip::stripItems(*target, *arranger_), houses);
    const auto resolution = resolve(drag, *target, current);
    // A drop that would change nothing shows the current strip with no lit band, even if a section
    // was found under the pointer.
    if (!resolution.target) return Shown{std::move(current), std::nullopt};
    return Shown{HouseStripGeometry::measure(HouseStrip::stripItems(*resolution.target, *arranger_), houses),
                 resolution.section};
}

}  // namespace kelvory
