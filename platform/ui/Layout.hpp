#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/TextMetrics.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui {

// What a view inherits from its containers.
struct Environment {
    Font font = Font::body();
    std::optional<Color> foreground;
    ControlSize controlSize = ControlSize::regular;
    bool disabled = false;
    bool labelsHidden = false;
    bool inSidebar = false;
    int lineLimit = 0;  // 0: none
    TruncationMode truncation = TruncationMode::tail;
    bool operator==(const Environment&) const = default;
};

// The pieces a placed tree holds besides the views themselves.
enum class LayoutPart {
    view,               // `view` drawn in `frame`
    formBackground,     // the grouped form's backdrop
    sectionBox,         // a section's rounded background
    sectionHeader,      // `text`
    sectionFooter,      // `text`
    row,                // one form row; children: label, subtitle, control
    rowLabel,           // `text`
    rowSubtitle,        // `text`
    separator,          // a hairline between rows
    listSelection,      // the highlight behind a selected list row
    listHeader,         // `text` of a section inside a list
    sidebarBackground,
    popover,            // a popover's bubble; `content`: the bounds it points at
    alertDimming,       // the window behind an open alert or sheet
    sheetPanel,         // a sheet's panel; children: its content
    alertPanel,
    alertTitle,         // `text`
    alertMessage,       // `text`
};

// A view or decoration placed in the window's content, in points from its top-left.
struct LayoutNode {
    LayoutPart part = LayoutPart::view;
    const View* view = nullptr;  // the view drawn, or the view a decoration belongs to
    Rect frame;
    Environment environment;
    std::string text;
    Font font;                   // of `text`
    std::vector<LayoutNode> children;
    Rect content;                // a view's frame less its padding, where it draws itself
    // A scroll view or a form taller than its frame: how far its content is scrolled along its
    // axis and how far it can be (0: it all shows).
    double scrollOffset = 0;
    double scrollRange = 0;

    // Depth-first search for the node drawing `view` (null when not placed).
    const LayoutNode* find(const View* view) const;
    // Every node whose part is `part`, depth first.
    std::vector<const LayoutNode*> all(LayoutPart part) const;
};

// Places the tree in a window content area of `size` points, the way a grouped macOS
// settings form looks: sections inset from the edges on rounded backgrounds, each row
// with its label on the left and its control on the right. What does not fit below is
// cut off, as a scrolled-to-top window shows it, until the form is scrolled (its
// `scrolledFromAnchor`, as a scroll view's). Presented popovers sit on top, next to the
// views that present them, then a sheet hanging from the window's top edge, and alerts on
// top of everything.
LayoutNode layoutTree(const View& root, Size size, const TextMetrics& metrics);

// The font a control sets its own text in (a segment's or a pop-up's title) at its size.
Font controlFont(const Environment& environment);

// Form metrics shared by the layout and its tests.
namespace form {
constexpr double outerMargin = 20;     // window edge to section box
constexpr double sectionSpacing = 18;  // between one section's box (or footer) and the next header
constexpr double rowPaddingX = 10;
constexpr double rowPaddingY = 8;
constexpr double boxRadius = 7;
constexpr double labelControlGap = 16;
}  // namespace form

// A search field's parts in its 22-point rounded field: the text between the magnifying glass
// and the clear button, which shows only while there is text.
namespace search {
inline Rect textBox(Rect field, bool hasText) {
    return {field.x + 16, field.y, std::max(0.0, field.width - 16 - (hasText ? 18 : 0)), field.height};
}
inline Rect clearButton(Rect field) { return {field.maxX() - 20, field.midY() - 8, 16, 16}; }
}  // namespace search

// The bubble of a popover.
namespace popover {
constexpr double arrow = 8;    // the arrow's length, from the bubble to the bounds it points at
constexpr double margin = 4;   // kept from the window's edges
constexpr double radius = 10;
}  // namespace popover

namespace sheet {
constexpr double width = 480;    // the panel's width where the window has room
constexpr double padding = 20;   // around its content
constexpr double margin = 10;    // kept from the window's sides and bottom
}  // namespace sheet

}  // namespace kelvory::ui
