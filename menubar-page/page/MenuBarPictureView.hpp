#pragma once

#include <functional>
#include <string>

#include "menubar-page/page/MenuBarPicture.hpp"
#include "menubar-page/page/MenuBarPictureItem.hpp"
#include "platform/appkit/StatusMenuItem.hpp"
#include "platform/ui/View.hpp"

namespace kelvory {

// The picture of the bar as a view tree: the strip with its bands, labels, notch bar and items,
// the notch summary and one status line; or a placeholder while there is nothing to draw.
namespace MenuBarPictureView {

inline constexpr const char* coordinateSpace = "kelvory.menubar.picture";

// House k's colour; the visible section takes the secondary style.
ui::Color sectionColor(int section);
// An own item's label, and its picture, by autosave name; without a picture its symbol is drawn.
using OwnLabel = std::function<std::string(const std::string&)>;
using OwnImage = std::function<StatusItemImage(const std::string&)>;
ui::View body(MenuBarPicture& picture, OwnLabel ownLabel, OwnImage ownImage = {});
ui::View statusLine(HouseArranger& arranger);
// What an item's canvas draws from, as its drawing key: an unchanged cell keeps its key and is
// not repainted.
std::string itemDrawingKey(const HouseStripItem& item, const MenuBarPictureItem& look, double width,
                           const StatusItemImage* ownImage);

}  // namespace MenuBarPictureView

}  // namespace kelvory
