#pragma once

// Private to platform/ui: what the pointer is over in a laid-out tree, and where a control's own
// parts are, as the renderer draws them.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Layout.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui {

constexpr double radioRowHeight = 20;  // a radio group's option rows, as they are drawn
constexpr double scrollerWidth = 12;   // the strip along a scroll view's edge its scroller takes
constexpr double sliderKnob = 18;
// The menus the host opens in the window: the list and its items' identifiers.
inline const std::string menuIdentifier = "kelvory.ui.menu";
inline const std::string menuItemPrefix = "kelvory.ui.menu.item.";

bool isMenuItem(const View& v);
int menuItemIndex(const View& v);
bool hasGesture(const View& v);
// Whether a click in the view does something of its own (else it goes to the views around it).
bool takesClicks(const View& v);
// Whether Tab stops at the view (full keyboard access, as a keyboard user sets it).
bool takesFocus(const View& v);
bool isViewNode(const LayoutNode& n);
// The rectangle a list row takes: the list's width and the row's band.
Rect rowBand(const LayoutNode& list, const LayoutNode& row);
bool isRowOf(const LayoutNode& list, const LayoutNode& child);

// What the pointer is over.
struct Hit {
    const LayoutNode* node = nullptr;  // the view that takes the click
    const LayoutNode* list = nullptr;  // for a list row: its list (`node` is the row)
    std::vector<const LayoutNode*> chain;  // from the top down to `node`
    bool inPopover = false;
    bool outsidePopovers = false;  // popovers are open and the point is in none of them
    bool blocked = false;          // an alert or a sheet is open and the point is outside it
};

// The view under the point that takes a click (with `anyView`: the deepest view there), above
// all in an open alert or sheet, then in popovers, then in the page; views scrolled out of their scroll
// view or form are not there.
Hit hitTest(const LayoutNode& top, Point p, bool anyView = false);
// The views at the point, outermost first, whether they take clicks or not (for the wheel and tool tips).
std::vector<const LayoutNode*> nodesAt(const LayoutNode& top, Point p);

// Where a control draws its own part, without the label it draws on its left.
Rect controlBox(const LayoutNode& n, const TextMetrics& metrics);
// The option of a segmented or radio picker under the point, -1 for none.
int optionAt(const LayoutNode& n, Point p, const TextMetrics& metrics);
// Each option's rectangle, for Accessibility.
std::vector<Rect> optionFrames(const LayoutNode& n, const TextMetrics& metrics);
// A slider's track, from the knob's centre at the lower end to the upper end.
Rect sliderTrack(const LayoutNode& n, const TextMetrics& metrics);
// The slider's value for the pointer at `p`.
double sliderPosition(const LayoutNode& n, Point p, const TextMetrics& metrics);
// How far a key moves a slider: a step, or a twentieth of its range when it is continuous.
double sliderKeyStep(const View& v);
// The rectangle a scroll view's scroller runs in, none when it has nothing to scroll.
std::optional<Rect> scrollerStrip(const LayoutNode& n);
bool scrollsHorizontally(const View& v);

}  // namespace kelvory::ui
