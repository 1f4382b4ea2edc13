/*
 * Builds the view tree of the draggable picture and the status line below it. body() asks the
 * picture for the strip to show, and stripView() stacks the background and bands, the notch bar,
 * the labels, the row of items and the image of a dragged icon. Items stand at their previewed
 * places, while their gestures resolve against a strip measured from the current target. Drags and
 * keys pass through the MenuBarPicture, menus and status buttons call the arranger directly.
 * Several closures hold the picture or the arranger by reference, so both must outlive the tree.
 */
#include "menubar-page/page/MenuBarPictureView.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string_view>

#include "houses/HouseStrip.hpp"
#include "menubar-page/page/MenuBarPictureItem.hpp"

namespace kelvory::MenuBarPictureView {

namespace {

using ui::Color;
using ui::Path;
using ui::Point;
using ui::Rect;

// The labels stand in the 20 pt above the row. Some literals further down follow from these two
// and must change with them: the bands at 22 with height 26 leave 2 pt of the row free above and
// below, and the strip's height of 50 is the sum.
constexpr double rowTop = 20;
constexpr double rowHeight = 30;

// Raises rightEdge to the right end of the last covered icon and leaves it alone when there is
// none, so the caller must set a starting value. Covered icons at 4 and 32, each 28 wide, give 60.
bool hasAnyNotchIcon(const HouseStripGeometry& geometry, double& rightEdge) {
    bool any = false;
    for (std::size_t i = 0; i < geometry.items.size(); ++i) {
        const auto* icon = std::get_if<HouseStripItem::Icon>(&geometry.items[i].kind);
        if (!icon || !icon->icon.behindNotch || geometry.items[i].rightOfButtons) continue;
        any = true;
        rightEdge = std::max(rightEdge, geometry.minX[i] + geometry.widths[i]);
    }
    return any;
}

// Runs clockwise from the top-left corner. The top corners stay square, so the shape seems to hang
// from the edge above, and each arc rounds one of the lower corners.
Path bottomRounded(Rect r, double radius) {
    Path path;
    path.moveTo({r.x, r.y});
    path.lineTo({r.x + r.width, r.y});
    path.arcTo({r.x + r.width, r.y + r.height}, {r.x, r.y + r.height}, radius);
    path.arcTo({r.x, r.y + r.height}, {r.x, r.y}, radius);
    path.close();
    return path;
}

// The glyph of one item, drawn in its cell; an own item shows its picture when it has one.
void drawItem(ui::Canvas& canvas, const HouseStripItem& item, const MenuBarPictureItem& look, Rect cell,
              const StatusItemImage* ownImage) {
    // There is no branch for other apps' icons or for the button group, because itemView builds
    // those from ready-made views.
    const double midX = cell.x + cell.width / 2, midY = cell.y + cell.height / 2;
    if (std::holds_alternative<HouseStripItem::Wall>(item.kind)) {
        const Color colour = look.emphasised ? Color::accent() : Color::primary().opacity(0.55);
        Path capsule;
        // In a 30 pt cell midY is 15, so the line runs from −2 to 32, 2 pt past the row at both
        // ends.
        capsule.addRoundedRect({midX - 1.5, midY - 17, 3, 34}, 1.5);
        canvas.fill(capsule, colour);
        // Half the diagonal of a square with 9 pt sides, about 6.4: the diamond is that square
        // turned by 45 degrees.
        const double d = 9 / std::sqrt(2.0);
        Path diamond;
        diamond.addPolygon({{midX, midY - d}, {midX + d, midY}, {midX, midY + d}, {midX - d, midY}});
        canvas.fill(diamond, colour);
    } else if (const auto* own = std::get_if<HouseStripItem::OwnIcon>(&item.kind)) {
        Path outline;
        // The inset of 2.5 puts the centre of the 1 pt line on a half point, so the line covers 2
        // to 3 and its edges fall on whole points.
        outline.addRoundedRect({cell.x + 2.5, cell.y + 2.5, cell.width - 5, cell.height - 5}, 5);
        canvas.stroke(outline, look.emphasised ? Color::accent() : Color::accent().opacity(0.45), 1, look.dashed);
        const Rect image{midX - 8, midY - 8, 16, 16};
        // Always a template here, whatever the button does: the picture shows every item in one style.
        if (ownImage) canvas.drawImage(ownImage->png, image, Color::primary());
        else canvas.drawSymbol(ownItemSymbolName(own->name), image, Color::primary());
    } else if (std::holds_alternative<HouseStripItem::Empty>(item.kind)) {
        Path square;
        square.addRoundedRect({midX - 10.5, midY - 10.5, 21, 21}, 4);
        canvas.stroke(square, sectionColor(item.section).opacity(0.6), 1, true);
    }
}

}  // namespace

// Whatever drawItem comes to read besides this must be added to the key too, or a change in it
// could leave the old drawing on screen. The label is left out because drawItem doesn't use it.
std::string itemDrawingKey(const HouseStripItem& item, const MenuBarPictureItem& look, double width,
                           const StatusItemImage* ownImage) {
    // Everything drawItem reads; the image by a hash of its bytes, so a new picture repaints.
    std::string name;
    if (const auto* own = std::get_if<HouseStripItem::OwnIcon>(&item.kind)) name = own->name;
    std::size_t imageHash = 0;
    if (ownImage) {
        // A view over the image's bytes, so they are hashed without being copied. The size goes
        // into the key as well, which tells apart images of different length even if their hashes
        // agree.
        const std::string_view bytes(reinterpret_cast<const char*>(ownImage->png.data()), ownImage->png.size());
        imageHash = std::hash<std::string_view>{}(bytes);
    }
    // Without an image, a dashed item of section 2 that isn't emphasised ends in "s2 -d
    // w28.000000" when its cell is 28 pt wide.
    std::string key = "item " + std::to_string(item.kind.index()) + " " + name + " s" + std::to_string(item.section);
    key += look.emphasised ? " e" : " -";
    key += look.dashed ? "d" : "-";
    key += " w" + std::to_string(width);
    if (ownImage) key += " i" + std::to_string(imageHash) + ":" + std::to_string(ownImage->png.size());
    return key;
}

namespace {

// The item's drag gesture, in the strip's space; drops resolve against the current strip.
std::optional<HouseStripDrag::Subject> dragSubject(const HouseStripItem& item) {
    if (const auto* wall = std::get_if<HouseStripItem::Wall>(&item.kind)) return HouseStripDrag::Wall{wall->house};
    if (const auto* icon = std::get_if<HouseStripItem::Icon>(&item.kind))
        if (icon->index) return HouseStripDrag::Icon{*icon->index, item.id};
    if (const auto* own = std::get_if<HouseStripItem::OwnIcon>(&item.kind))
        if (!own->name.empty()) return HouseStripDrag::OwnIcon{own->name};
    // Empty cells, the button group, icons without an index and own items without a name end here
    // and get no gesture. This agrees with the draggable flag that MenuBarPictureItem sets.
    return std::nullopt;
}

void addDrag(ui::View& view, const HouseStripItem& item, MenuBarPicture& picture, const HouseTarget& target,
             const std::shared_ptr<const HouseStripGeometry>& current) {
    const auto subject = dragSubject(item);
    if (!subject) return;
    // A wall's adjustable part carries its id: the gesture goes where the id is.
    ui::View& holder =
        view.identifier != item.id && !view.children.empty() && view.children.back().identifier == item.id
            ? view.children.back()
            : view;
    // Moves just update the drag; the edit is made when it ends. The target and the strip are
    // those of this build, captured together because resolve() needs a strip made from that very
    // target. The cells share one strip through the pointer.
    holder.onDrag([&picture, s = *subject](ui::Point at) { picture.dragChanged({at.x, at.y}, s); },
                [&picture, s = *subject, target, current](ui::Point at) {
                    picture.dragEnded({at.x, at.y}, s, target, *current);
                },
                MenuBarPicture::minimumDragDistance, coordinateSpace);
}

// Builds one cell in one of three ways: layered views for another app's icon, a row of symbols for
// the button group, and a canvas for the rest. Size, id, help and menu are then added alike, and a
// wall gets its keyboard and accessibility control last.
ui::View itemView(const HouseStripItem& item, double width, const MenuBarPictureItem& look, MenuBarPicture& picture,
                  const HouseArranger& arranger, const MenuBarPictureView::OwnImage& ownImage) {
    ui::View view;
    if (const auto* icon = std::get_if<HouseStripItem::Icon>(&item.kind)) {
        std::vector<ui::View> layers{ui::AppIcon(icon->icon.icon.bundleID, icon->icon.icon.name()).frame(18, 18)};
        if (look.lockBadge) {
            // A lock on a circle of the window's background at the image's bottom-trailing
            // corner, 4 pt right and down: the 18 pt image and the badge share a 22 pt square.
            auto badge = ui::CustomCanvas("", [](ui::Canvas& canvas) {
                Path circle;
                circle.addRoundedRect({0, 0, 11, 11}, 5.5);
                canvas.fill(circle, Color::named(Color::Name::windowBackground));
                // "lock.fill" in 7 pt: a filled body under a round shackle.
                Path body;
                body.addRoundedRect({2.5, 5, 6, 4}, 1);
                canvas.fill(body, Color::primary());
                Path shackle;
                shackle.moveTo({4, 5.5});
                shackle.lineTo({4, 4});
                shackle.arcTo({4, 2.25}, {5.5, 2.25}, 1.5);
                shackle.arcTo({7, 2.25}, {7, 4}, 1.5);
                shackle.lineTo({7, 5.5});
                canvas.stroke(shackle, Color::primary(), 1.1);
            });
            badge.frame(11, 11).id(item.id + ".lock").accessibilityHidden();
            // The spacer pushes the badge down and the alignment pushes it right, so it covers 11
            // to 22 in both directions.
            auto corner = ui::VStack(ui::HAlignment::trailing, 0, {ui::Spacer(), std::move(badge)});
            corner.frame(22, 22);
            // Pads the image to the same 22 pt square as the badge's layer, so the two coincide
            // and the image keeps the top-left 18 pt.
            layers.front().padding(ui::EdgeInsets{0, 0, 4, 4});
            layers.push_back(std::move(corner));
        }
        view = ui::ZStack(std::move(layers));
        view.opacity(look.opacity);
    } else if (std::holds_alternative<HouseStripItem::Buttons>(item.kind)) {
        std::vector<ui::View> symbols;
        // The list counts from 0 and sections from 1, so the first house takes the colour of
        // section 1.
        const auto& houses = *arranger.houses;
        for (std::size_t k = 0; k < houses.size(); ++k)
            symbols.push_back(ui::Image(houses[k].symbol).color(sectionColor(static_cast<int>(k) + 1)).frame(16, 16));
        view = ui::HStack(5, std::move(symbols));
    } else {
        // The canvas may draw after this function has returned, so the closure needs copies and
        // not the references passed in.
        const auto copy = item;
        const auto lookCopy = look;
        // Read while the tree is built, so the canvas draws the picture the item has now.
        std::shared_ptr<const StatusItemImage> image;
        if (const auto* own = std::get_if<HouseStripItem::OwnIcon>(&item.kind); own && ownImage)
            image = std::make_shared<const StatusItemImage>(ownImage(own->name));
        view = ui::CustomCanvas(look.accessibilityLabel, [copy, lookCopy, width, image](ui::Canvas& canvas) {
            drawItem(canvas, copy, lookCopy, {0, 0, width, rowHeight}, image.get());
        });
        view.drawsFrom(itemDrawingKey(item, look, width, image.get()));
    }
    view.frame(width, rowHeight).id(item.id).help(look.help).accessibilityLabel(look.accessibilityLabel);
    if (!look.menu.empty()) {
        std::vector<ui::View> entries;
        const bool own = std::holds_alternative<HouseStripItem::OwnIcon>(item.kind);
        for (const auto& entry : look.menu) {
            // The action holds the arranger by shared pointer, so it doesn't depend on the picture
            // once the menu is built.
            ui::Action action;
            if (own)
                action = [arranger = picture.arranger(), name = std::get<HouseStripItem::OwnIcon>(item.kind).name,
                          section = entry.section] { arranger->moveOwnIcon(name, section); };
            else if (const auto* icon = std::get_if<HouseStripItem::Icon>(&item.kind); icon && icon->index)
                action = [arranger = picture.arranger(), index = *icon->index, section = entry.section] {
                    arranger->moveIcon(index, section);
                };
            entries.push_back(ui::Button(entry.title, std::move(action)).disabled(!entry.enabled));
        }
        view.contextMenu(std::move(entries));
    }
    if (look.accessibilityValue) view.accessibilityValue(*look.accessibilityValue);
    if (const auto* wall = std::get_if<HouseStripItem::Wall>(&item.kind)) {
        // The adjustable action: an invisible stepper over the glyph, so the driver's increment
        // and decrement move the wall a gap.
        const int house = wall->house;
        // The stepper's value serves just to tell the direction. It starts at the house number in
        // each build, so for house 2 a new value of 3 is an increment and 1 a decrement, and the
        // wide range keeps both directions open.
        auto adjustable = ui::Stepper(look.accessibilityLabel, house, -1e9, 1e9, 1, [&picture, house](double value) {
            picture.adjustWall(house, value > house ? MenuBarPicture::AdjustDirection::increment
                                                    : MenuBarPicture::AdjustDirection::decrement);
        });
        adjustable.labelsHidden().opacity(0).id(item.id);
        // The wall takes keyboard focus, bound to the picture's focused wall; a click focuses it.
        adjustable.focused(picture.focusedWall == house, [&picture, house](bool focused) {
            if (focused) {
                picture.clickWall(house);
            } else if (picture.focusedWall == house) {
                // Cleared only while this wall is still the focused one. When focus passes to
                // another wall, that wall may have registered itself already, and its entry must
                // survive.
                picture.focusedWall.reset();
                if (picture.onChange) picture.onChange();
            }
        });
        adjustable.onTap([&picture, house] { picture.clickWall(house); });
        // The result says whether the key was used; keys other than the two arrows are left to
        // others.
        adjustable.onKey([&picture, house](const std::string& key) {
            if (key == "leftArrow") return picture.nudgeKey(house, -1);
            if (key == "rightArrow") return picture.nudgeKey(house, +1);
            return false;
        });
        // The stepper has taken over the item's id, so it is removed from the drawing to keep it
        // unique. addDrag relies on this and on the stepper being the last child when it looks for
        // the view to hold the gesture.
        view.identifier.clear();
        view = ui::ZStack({std::move(view), std::move(adjustable)});
        // The new stack needs the cell's size again, since the row counts on each cell being
        // exactly as wide as measured.
        view.frame(width, rowHeight);
    }
    return view;
}

ui::View stripView(MenuBarPicture& picture, const MenuBarPicture::Shown& shown, const HouseTarget& target,
                   const OwnLabel& ownLabel, const OwnImage& ownImage) {
    auto& arranger = *picture.arranger();
    const auto& geometry = shown.geometry;
    const auto regions = geometry.regions();
    // While a draft is being carried out the border is held back, just as the status line shows
    // the move in place of the notice.
    const bool problem = *arranger.notice && (*arranger.notice)->isProblem && !*arranger.draft;
    const auto highlighted = shown.highlightedSection;
    std::vector<std::string> names;
    std::vector<std::string> symbols;
    for (const auto& region : regions) {
        names.push_back(arranger.sectionName(region.section));
        const auto& houses = *arranger.houses;
        // Section 1 is the first entry of the list. A section outside the houses, such as 0, gets
        // the tray symbol, though the labels below replace that for section 0.
        symbols.push_back(region.section >= 1 && region.section <= static_cast<int>(houses.size())
                              ? houses[region.section - 1].symbol
                              : "tray.full");
    }
    double notchRight = 0;
    const bool notch = hasAnyNotchIcon(geometry, notchRight);
    const double width = geometry.width;
    // Captures by value, because the drawing can happen after the local names here are gone.
    auto back = ui::CustomCanvas("Your menu bar", [=](ui::Canvas& canvas) {
        Path background;
        background.addRoundedRect({0, rowTop, width, rowHeight}, 7);
        canvas.fill(background, Color::primary().opacity(0.06));
        if (problem) {
            Path border;
            // Inset by half the line's width of 1.5, so the stroke stays within the background.
            border.addRoundedRect({0.75, rowTop + 0.75, width - 1.5, rowHeight - 1.5}, 7);
            canvas.stroke(border, Color::orange(), 1.5);
        }
        for (std::size_t r = 0; r < regions.size(); ++r) {
            const auto& region = regions[r];
            const Color colour = sectionColor(region.section);
            const bool lit = highlighted == region.section;
            Path band;
            // Each band gives up 1 pt on either side, which leaves 2 pt between neighbours: a
            // region from 4 to 60 is painted from 5 to 59. The lower limit of 2 keeps a very
            // narrow region visible.
            band.addRoundedRect({region.minX + 1, 22, std::max(region.maxX - region.minX - 2, 2.0), 26}, 5);
            canvas.fill(band, colour.opacity(lit ? 0.32 : 0.15));
            if (lit) canvas.stroke(band, colour, 1.5);
        }
    });
    back.frame(width, 50);

    // One label per region above its band, each a view of its own that carries its help text.
    std::vector<ui::View> labels;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        const auto& region = regions[r];
        const Color colour = sectionColor(region.section);
        // Never wider than what is left of the strip: a label must not widen what scrolls.
        const double labelWidth = std::min(std::max(region.maxX - region.minX, 28.0), std::max(width - region.minX - 2, 0.0));
        const std::string text = region.section == 0 ? "Always visible" : names[r];
        const std::string symbol = region.section == 0 ? "eye" : symbols[r];
        auto label = ui::CustomCanvas(text, [=](ui::Canvas& canvas) {
            const ui::Font font = ui::Font::caption().weighted(ui::FontWeight::semibold);
            // As wide as it stands now: narrower while pinned at the visible edge.
            const double shown = std::min(labelWidth, canvas.size().width);
            canvas.save();
            canvas.clip(Rect{0, 0, shown, 20});
            // The symbol takes 11 pt and the name starts at 14, so a name of 40 pt needs 54; at 50
            // the symbol stands alone.
            canvas.drawSymbol(symbol, {0, 4, 11, 11}, colour);
            // The name only where it fits next to the symbol.
            if (14 + canvas.measureText(text, font).width <= shown) canvas.drawText(text, {14, 3}, font, colour);
            canvas.restore();
        });
        // A region that starts scrolled out of sight keeps its label readable at the visible edge
        // (the strip opens at its right end), until the region itself scrolls away.
        label.pinnedToVisibleLeadingEdge(std::min(labelWidth, 28.0));
        // The region's position is part of the id, so two regions of the same section would still
        // differ.
        label.frame(labelWidth, 20).id("kelvory.menubar.picture.label." + std::to_string(region.section) + "." +
                                       std::to_string(r));
        label.help(region.section == 0 ? "Always visible: never hidden by a house" : names[r]);
        // An empty view as wide as the offset moves the label to its region, since the layers all
        // start at the strip's left edge.
        auto before = ui::Empty();
        before.frame(region.minX + 2, 20);
        auto placed = ui::HStack(0, {std::move(before), std::move(label), ui::Spacer()});
        placed.frame(width, 20);
        // As tall as the strip with the label on top, as the notch bar's layer is: the 20 pt above the row.
        auto layer = ui::VStack(ui::HAlignment::leading, 0, {std::move(placed), ui::Spacer()});
        layer.frame(width, rowTop + rowHeight);
        labels.push_back(std::move(layer));
    }

    // The items sit edge to edge, so a row without spacing puts each at its measured left edge.
    const auto current = std::make_shared<const HouseStripGeometry>(
        HouseStripGeometry::measure(HouseStrip::stripItems(target, arranger), target.arrangement.houseCount()));
    MenuBarPictureItem::Context context{arranger, target, picture.drag, picture.focusedWall,
                                        HouseStrip::pendingElements(arranger), ownLabel};
    std::vector<ui::View> cells;
    for (std::size_t i = 0; i < geometry.items.size(); ++i) {
        // The cell must be finished before the gesture is added, because for a wall addDrag looks
        // into the children that itemView creates.
        cells.push_back(itemView(geometry.items[i], geometry.widths[i],
                                 MenuBarPictureItem::of(geometry.items[i], context), picture, arranger, ownImage));
        addDrag(cells.back(), geometry.items[i], picture, target, current);
    }
    auto row = ui::HStack(0, std::move(cells));
    row.padding(ui::EdgeInsets{rowTop, 0, 0, 0});
    std::vector<ui::View> layers;
    layers.push_back(std::move(back));
    // A layer of its own, so that it carries its help text; held at the row's top-left corner
    // by a layer as large as the strip.
    if (notch) {
        // Reaches from the strip's left edge to the end of the last covered icon, and so also lies
        // above whatever stands between them.
        auto bar = ui::CustomCanvas("", [notchRight](ui::Canvas& canvas) {
            canvas.fill(bottomRounded({0, 0, notchRight, 6}, 4), Color::black().opacity(0.85));
        });
        bar.frame(notchRight, 6).id("kelvory.menubar.picture.notchBar").accessibilityHidden();
        bar.help("Behind the notch: these icons are in the menu bar but covered.");
        auto layer = ui::VStack(ui::HAlignment::leading, 0, {std::move(bar), ui::Spacer()});
        layer.frame(width, rowHeight).padding(ui::EdgeInsets{rowTop, 0, 0, 0});
        layers.push_back(std::move(layer));
    }
    // The labels above the notch bar, which never covers them.
    for (auto& label : labels) layers.push_back(std::move(label));
    // Later layers lie over earlier ones, so the items come above the bands, the notch bar and the
    // labels.
    layers.push_back(std::move(row));
    // The dragged icon follows the pointer, centred on it.
    if (const auto& drag = picture.drag; drag && !drag->anchor && *arranger.layout)
        if (const auto* icon = std::get_if<HouseStripDrag::Icon>(&drag->subject)) {
            // The drag carries an index and not the icon itself. The layout is read now, not when
            // the drag began, so the index is checked against its present size.
            const auto houseIcons = (*arranger.layout)->houseIcons();
            if (icon->index >= 0 && icon->index < static_cast<int>(houseIcons.size())) {
                const auto& dragged = houseIcons[static_cast<std::size_t>(icon->index)].icon;
                auto image = ui::AppIcon(dragged.bundleID, dragged.name()).frame(22, 22);
                image.id("kelvory.menubar.picture.dragImage").accessibilityHidden();
                // Half of the 22 pt image is 11: a pointer at (100, 35) puts its corner at (89,
                // 24). Near the top or left edge the offset stops at 0, and the image is no longer
                // centred.
                image.padding(ui::EdgeInsets{std::max(drag->location.y - 11, 0.0),
                                             std::max(drag->location.x - 11, 0.0), 0, 0});
                layers.push_back(std::move(image));
            }
        }
    auto strip = ui::ZStack(std::move(layers));
    strip.align(ui::HAlignment::leading).align(ui::VAlignment::top);
    // Drags report their points in this space, and its x must agree with the geometry's left
    // edges, since resolve() compares the two.
    strip.coordinateSpace(coordinateSpace);
    strip.padding(ui::EdgeInsets{3, 2, 3, 2}).id("kelvory.menubar.picture.strip");
    // Opens at the strip's right end: the house buttons and the always-visible icons come first.
    auto scroller = ui::ScrollView(ui::Axis::horizontal, std::move(strip)).defaultScrollAnchor(ui::ScrollAnchor::end);
    scroller.id("kelvory.menubar.picture.scroll").accessibilityLabel("Your menu bar");
    // Dimmed while paused, when drags are refused as well because the phase isn't ready.
    scroller.opacity(*arranger.phase == HouseArranger::Phase::paused ? 0.45 : 1);
    return scroller;
}

}  // namespace

// Section 0 and anything below it is neutral. Section 1 takes the first colour and 6 the last; 7
// would start again at the first, which the limit of six houses avoids.
Color sectionColor(int section) {
    static const std::array<Color, 6> palette = {Color::blue(), Color::purple(), Color::orange(),
                                                 Color::teal(),  Color::pink(),   Color::green()};
    if (section <= 0) return Color::secondary();
    return palette[static_cast<std::size_t>((section < 2 ? 0 : section - 1) % 6)];
}

// Shows one thing at a time, and the first match wins: paused, progress, a move under way, a
// notice, then the hint. A notice that arrives during a move is therefore seen once the move is
// over.
ui::View statusLine(HouseArranger& arranger) {
    using Phase = HouseArranger::Phase;
    if (*arranger.phase == Phase::paused)
        return ui::HStack(8, {ui::Image("eye.slash").secondary(),
                              ui::Text("A house was closed from the menu bar, so its icons are hidden now."),
                              ui::Spacer(), ui::Button("Open All Houses", [&arranger] { arranger.resume(); })});
    if (*arranger.progress)
        return ui::HStack(8, {ui::ProgressView(std::nullopt).controlSizeOf(ui::ControlSize::small),
                              ui::Text(**arranger.progress)});
    if (*arranger.draft)
        return ui::HStack(8, {ui::ProgressView(std::nullopt).controlSizeOf(ui::ControlSize::small), ui::Text("Moving…")});
    if (const auto& notice = *arranger.notice) {
        std::vector<ui::View> parts;
        parts.push_back(notice->isProblem ? ui::Image("exclamationmark.triangle.fill").color(Color::orange())
                                          : ui::Image("checkmark.circle.fill").color(Color::green()));
        parts.push_back(ui::Text(notice->text));
        parts.push_back(ui::Spacer());
        // Offered under the same condition as edits, ready with a target; otherwise the notice can
        // just be dismissed.
        if (notice->canRetry && *arranger.phase == Phase::ready && arranger.target())
            parts.push_back(ui::Button("Try Again", [&arranger] { arranger.retry(); }));
        parts.push_back(ui::SymbolButton("xmark", "Dismiss", [&arranger] { arranger.setNotice(std::nullopt); })
                            .buttonStyleOf(ui::ButtonStyle::borderless)
                            .help("Dismiss"));
        return ui::HStack(8, std::move(parts));
    }
    // The hint waits for a layout, because before that there is no strip to drag on.
    if (*arranger.layout)
        return ui::Text("Drag a wall ◆ to change what each house holds, or drag an icon into a house.").secondary();
    return ui::Empty();
}

ui::View body(MenuBarPicture& picture, OwnLabel ownLabel, OwnImage ownImage) {
    auto& arranger = *picture.arranger();
    std::vector<ui::View> parts;
    const auto target = arranger.target();
    const auto shown = picture.shown();
    // The strip needs a target and a layout. Without them the phase decides between the request
    // for access and the busy line.
    if (target && shown && *arranger.layout) {
        parts.push_back(stripView(picture, *shown, *target, ownLabel, ownImage));
        if (const auto note = HouseStrip::notchNote(arranger)) {
            // A small copy of the notch bar in the same colour, so the note beside it reads as a
            // legend.
            auto glyph = ui::CustomCanvas("", [](ui::Canvas& canvas) {
                canvas.fill(bottomRounded({0, 0, 14, 5}, 2), Color::black().opacity(0.85));
            });
            glyph.frame(14, 5).accessibilityHidden();
            parts.push_back(ui::HStack(6, {std::move(glyph), ui::Text(*note)}).secondary().fontStyle(ui::Font::callout()));
        }
    } else if (*arranger.phase == HouseArranger::Phase::needsAccess) {
        // The minimum height equals the 50 pt of the drawn strip, so the page shifts little when
        // the strip takes this place.
        parts.push_back(ui::Text("Your menu bar appears here once Kelvory has Accessibility.")
                            .secondary()
                            .frame(ui::FrameSpec{.maxWidth = ui::infinity, .minHeight = 50,
                                                 .alignment = ui::HAlignment::leading}));
    } else {
        parts.push_back(ui::HStack(8, {ui::ProgressView(std::nullopt).controlSizeOf(ui::ControlSize::small),
                                       ui::Text("Opening every house and reading the menu bar…")})
                            .secondary()
                            .frame(ui::FrameSpec{.maxWidth = ui::infinity, .minHeight = 50,
                                                 .alignment = ui::HAlignment::leading}));
    }
    // Added in all three cases, so a notice or progress can be seen without a strip too.
    parts.push_back(statusLine(arranger).fontStyle(ui::Font::callout()));
    return ui::VStack(ui::HAlignment::leading, 8, std::move(parts)).padding(ui::EdgeInsets{4, 0, 4, 0});
}

}  // namespace kelvory::MenuBarPictureView
