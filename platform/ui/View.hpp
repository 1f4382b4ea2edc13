#pragma once

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Canvas.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/Geometry.hpp"

namespace kelvory::ui {

enum class ViewKind {
    group,           // transparent container (also the empty view)
    form,            // grouped settings form: sections of label/control rows
    section,
    hstack,
    vstack,
    zstack,
    text,
    label,           // symbol and title
    image,           // a symbol or an application icon
    toggle,
    picker,
    slider,
    stepper,
    button,
    menu,            // a button that opens a menu of buttons and dividers
    textField,
    timePicker,      // hours and minutes, text "HH:MM"
    progress,
    list,
    spacer,
    divider,
    canvas,          // custom drawing
    labeledContent,  // a form row: label on the left, any content on the right
    splitView,       // sidebar column and detail
    scrollView,      // one child, scrolled along one axis and clipped to the view
};

enum class HAlignment { leading, center, trailing };
enum class VAlignment { top, center, bottom };
enum class PickerStyle { menu, segmented, radio, inlineList };
// disclosure: a disclosure triangle before its label, what a DisclosureGroup shows.
enum class ToggleStyle { switchStyle, checkbox, button, disclosure };
enum class ButtonRole { none, destructive, cancel };
enum class ButtonStyle { automatic, bordered, borderedProminent, borderless, plain, link };
enum class ControlSize { mini, small, regular, large };
enum class ProgressStyle { linear, circular };
enum class ListStyle { inset, sidebar, plain, bordered };
enum class SymbolRendering { monochrome, hierarchical, palette, multicolor };
enum class ImageSource { symbol, appIcon };
enum class AlertStyle { alert, confirmationDialog };
enum class Axis { horizontal, vertical };
// Which end of its content a scroll view shows first: leading/top or trailing/bottom.
enum class ScrollAnchor { start, end };
// Where a text cut to its line limit shows the ellipsis.
enum class TruncationMode { head, middle, tail };

constexpr double infinity = std::numeric_limits<double>::infinity();

// One choice of a picker: the value it stands for and the title it shows.
struct Option {
    std::string tag;
    std::string title;
    std::string symbol;  // optional, shown before the title
    bool operator==(const Option&) const = default;
};

// Size constraints a view asks for (SwiftUI's frame modifier). Absent fields leave the
// view's own size.
struct FrameSpec {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> minWidth;
    std::optional<double> maxWidth;
    std::optional<double> minHeight;
    std::optional<double> maxHeight;
    HAlignment alignment = HAlignment::center;
    bool operator==(const FrameSpec&) const = default;
};

struct Alert;
struct Sheet;
struct Popover;
class View;

using Action = std::function<void()>;

// A node of a page's view tree. A page builds the whole tree from its model in body()
// with the builder functions below and the chainable modifiers; the tree is a value,
// cheap to build again after every change. Actions call back into the model.
class View {
public:
    ViewKind kind = ViewKind::group;

    // Content
    std::string title;       // text, control label, section header, button title
    std::string subtitle;    // second line of a form row's label
    std::string footer;      // section footer
    std::string symbol;      // symbol name of a label, image or symbol button
    std::string identifier;  // stable name for tests and the driver
    std::string tag;         // the value a list row or picker option stands for

    // State shown by controls
    bool isOn = false;
    double value = 0;                // slider, stepper, progress; a split view's sidebar width
    double lower = 0;
    double upper = 1;
    double step = 0;                 // 0: continuous
    bool indeterminate = false;      // progress without a known fraction
    std::string text;                // text field content, selected tag, time "HH:MM"
    std::string placeholder;
    bool isSearchField = false;      // a text field with a magnifying glass and a clear button
    std::vector<Option> options;
    std::string minimumValueLabel;   // slider ends
    std::string maximumValueLabel;

    // Styles
    PickerStyle pickerStyle = PickerStyle::menu;
    ToggleStyle toggleStyle = ToggleStyle::switchStyle;
    ButtonRole buttonRole = ButtonRole::none;
    bool isDefaultAction = false;
    ButtonStyle buttonStyle = ButtonStyle::automatic;
    std::optional<ControlSize> controlSize;  // inherited by descendants
    ProgressStyle progressStyle = ProgressStyle::linear;
    ListStyle listStyle = ListStyle::inset;
    ImageSource imageSource = ImageSource::symbol;
    SymbolRendering symbolRendering = SymbolRendering::monochrome;
    std::vector<Color> paletteColors;        // palette rendering layers, first to last
    std::optional<Font> font;                // inherited by descendants
    std::optional<Font> subtitleFont;
    std::optional<Color> subtitleColor;      // of the form row's second line; secondary when none
    std::optional<Color> foreground;         // inherited by descendants
    std::optional<Color> background;         // fill behind the view
    double backgroundRadius = 0;             // corner radius of that fill (a capsule when huge)
    bool backgroundGradient = false;         // the fill is the colour's gradient: lighter at the top
    std::optional<Color> border;             // inner border of the background shape
    std::optional<Color> tint;               // a control's accent colour
    bool selectable = false;
    bool isHeading = false;
    int lineLimitValue = 0;                        // inherited; 0: as many lines as the text needs
    std::optional<TruncationMode> truncation;      // inherited; tail unless set
    double opacityValue = 1;

    // Layout
    double spacing = -1;  // stacks: -1 takes the default
    HAlignment hAlignment = HAlignment::center;
    VAlignment vAlignment = VAlignment::center;
    EdgeInsets paddingInsets;
    FrameSpec frameSpec;
    bool fixedSize = false;
    double minLength = 0;  // spacer

    // Behaviour
    bool isDisabled = false;  // also disables every descendant
    // What the host shows of the window's input on a rebuilt tree: the button the mouse is down
    // in, the control with keyboard focus (a focus ring), and a focused field's insertion point or
    // selection (byte offsets of its text).
    bool isPressed = false;
    bool hasKeyboardFocus = false;
    std::optional<std::pair<std::size_t, std::size_t>> editingRange;
    bool labelHidden = false; // inherited; the label still names the control for the driver
    std::string helpText;     // tooltip
    std::string accessibilityLabelText;
    std::optional<std::string> accessibilityValueText;
    bool accessibilityCombined = false;  // read as one element: the dump prints no children
    bool accessibilityHiddenFlag = false;

    // Actions
    Action action;                                    // button, menu item, submit of a field
    std::function<void(bool)> onToggle;
    std::function<void(const std::string&)> onSelect; // picker, list selection, text, time
    std::function<void(double)> onValue;              // slider position, stepper value
    std::function<void(double)> onEditingEnd;         // slider: the drag ended at this value
    std::function<void(Canvas&)> draw;                // custom drawing
    // What a canvas's drawing follows, besides its size and the appearance: the same key draws the
    // same pixels, so a window drawn again needn't paint it. None: it may draw anything each time.
    std::optional<std::string> drawingKey;
    // A drag gesture: locations in the named coordinate space of an ancestor (or the view's own
    // space without a name); changes start once the pointer is `minimumDragDistance` away.
    std::function<void(Point)> onDragChanged;
    std::function<void(Point)> onDragEnded;
    double minimumDragDistance = 10;
    std::string dragCoordinateSpace;
    std::string coordinateSpaceName;  // names this view's space for its descendants' gestures
    // Buttons of the context menu, which are also the view's accessibility actions.
    std::vector<View> contextMenuItems;
    // A key pressed while the view or one inside it has keyboard focus ("leftArrow", "rightArrow",
    // …); true when handled, else the key goes on to the views around it.
    std::function<bool(const std::string&)> onKeyPress;
    // Keyboard focus. A focusable view takes focus when clicked. `focusState` binds it to the
    // model (SwiftUI's focused binding): true moves focus to the view, false takes it away; and
    // `onFocusChange` tells the model when focus comes or goes by a click or the view leaving.
    bool isFocusable = false;
    std::optional<bool> focusState;
    std::function<void(bool)> onFocusChange;
    Action onTapAction;  // a single click, besides any focus it gives
    Action onAppearAction;
    Action onDisappearAction;

    // Scroll views. The host keeps how far each one is scrolled (state, like a text field's
    // focus) and writes it here on every rebuild; the layout clamps it to the content.
    Axis scrollAxis = Axis::vertical;
    ScrollAnchor scrollAnchor = ScrollAnchor::start;
    double scrolledFromAnchor = 0;  // points away from the anchored end
    bool showsIndicators = true;
    // Inside a horizontal scroll view: while this view's leading edge is scrolled out of sight, it
    // slides to the visible leading edge and gives up as much width, down to this minimum (as
    // SwiftUI pins section headers). Negative: it scrolls with the rest.
    double pinnedMinimumWidth = -1;

    std::vector<View> children;  // stacks, sections, rows; a menu's items; a split's two columns
    std::vector<Alert> alerts;   // presented alerts and confirmation dialogs
    std::vector<Popover> popovers;  // presented popovers, pointing at this view's bounds
    std::vector<Sheet> sheets;      // a presented sheet (only the first one shows)
    std::vector<View> footerViews;  // a section footer made of views (a label with its symbol), under `footer`

    // Modifiers, chainable on the builder functions' results.
    View& id(std::string v) { identifier = std::move(v); return *this; }
    View& tagged(std::string v) { tag = std::move(v); return *this; }
    View& detail(std::string v) { subtitle = std::move(v); return *this; }
    View& detailFont(Font f) { subtitleFont = f; return *this; }
    View& detailColor(Color c) { subtitleColor = c; return *this; }
    View& footerText(std::string v) { footer = std::move(v); return *this; }
    View& footerView(View v);
    View& fontStyle(Font f) { font = f; return *this; }
    View& weight(FontWeight w);
    View& bold() { return weight(FontWeight::bold); }
    View& monospacedDigits();
    View& color(Color c) { foreground = c; return *this; }
    View& secondary() { foreground = Color::secondary(); return *this; }
    View& tinted(Color c) { tint = c; return *this; }
    View& backgroundColor(Color c, double radius = 0) { background = c; backgroundRadius = radius; return *this; }
    View& backgroundGradientOf(Color c, double radius = 0) {
        backgroundColor(c, radius);
        backgroundGradient = true;
        return *this;
    }
    View& borderColor(Color c) { border = c; return *this; }
    View& opacity(double o) { opacityValue = o; return *this; }
    View& disabled(bool d = true) { isDisabled = isDisabled || d; return *this; }
    View& help(std::string v) { helpText = std::move(v); return *this; }
    View& pinnedToVisibleLeadingEdge(double minimumWidth) { pinnedMinimumWidth = std::max(minimumWidth, 0.0); return *this; }
    View& labelsHidden(bool h = true) { labelHidden = h; return *this; }
    View& accessibilityLabel(std::string v) { accessibilityLabelText = std::move(v); return *this; }
    View& accessibilityValue(std::string v) { accessibilityValueText = std::move(v); return *this; }
    View& accessibilityCombine() { accessibilityCombined = true; return *this; }
    View& accessibilityHidden() { accessibilityHiddenFlag = true; return *this; }
    View& heading() { isHeading = true; return *this; }
    View& textSelection() { selectable = true; return *this; }
    // Texts inside wrap to at most `lines` lines, cut with an ellipsis beyond them.
    View& lineLimit(int lines) { lineLimitValue = lines; return *this; }
    View& truncationMode(TruncationMode mode) { truncation = mode; return *this; }
    View& padding(double all) { return padding(EdgeInsets{all, all, all, all}); }
    View& padding(double vertical, double horizontal) { return padding(EdgeInsets{vertical, horizontal, vertical, horizontal}); }
    View& padding(EdgeInsets e);
    View& frame(FrameSpec f) { frameSpec = f; return *this; }
    View& frame(double width, double height) { frameSpec.width = width; frameSpec.height = height; return *this; }
    View& maxWidthInfinity(HAlignment a = HAlignment::leading) { frameSpec.maxWidth = infinity; frameSpec.alignment = a; return *this; }
    View& fixed() { fixedSize = true; return *this; }
    View& spacingOf(double s) { spacing = s; return *this; }
    View& align(HAlignment a) { hAlignment = a; return *this; }
    View& align(VAlignment a) { vAlignment = a; return *this; }
    View& pickerStyleOf(PickerStyle s) { pickerStyle = s; return *this; }
    View& toggleStyleOf(ToggleStyle s) { toggleStyle = s; return *this; }
    View& role(ButtonRole r) { buttonRole = r; return *this; }
    // The button Return presses in the sheet that holds it (SwiftUI's default-action shortcut).
    View& defaultAction() { isDefaultAction = true; return *this; }
    View& buttonStyleOf(ButtonStyle s) { buttonStyle = s; return *this; }
    View& controlSizeOf(ControlSize s) { controlSize = s; return *this; }
    View& listStyleOf(ListStyle s) { listStyle = s; return *this; }
    View& progressStyleOf(ProgressStyle s) { progressStyle = s; return *this; }
    View& rendering(SymbolRendering r, std::vector<Color> layers = {}) { symbolRendering = r; paletteColors = std::move(layers); return *this; }
    View& stepBy(double s) { step = s; return *this; }
    View& valueLabels(std::string minimum, std::string maximum) { minimumValueLabel = std::move(minimum); maximumValueLabel = std::move(maximum); return *this; }
    View& onEditingEnded(std::function<void(double)> f) { onEditingEnd = std::move(f); return *this; }
    View& onSubmit(Action f) { action = std::move(f); return *this; }
    View& prompt(std::string v) { placeholder = std::move(v); return *this; }
    View& onDrag(std::function<void(Point)> changed, std::function<void(Point)> ended, double minimumDistance,
                 std::string space = {}) {
        onDragChanged = std::move(changed);
        onDragEnded = std::move(ended);
        minimumDragDistance = minimumDistance;
        dragCoordinateSpace = std::move(space);
        return *this;
    }
    View& coordinateSpace(std::string name) { coordinateSpaceName = std::move(name); return *this; }
    // Out of line: assigning a vector of views needs Alert complete, which it is not yet here.
    View& contextMenu(std::vector<View> items);
    View& onKey(std::function<bool(const std::string&)> f) { onKeyPress = std::move(f); return *this; }
    View& focusable() { isFocusable = true; return *this; }
    View& focused(bool isFocused, std::function<void(bool)> onChange) {
        isFocusable = true;
        focusState = isFocused;
        onFocusChange = std::move(onChange);
        return *this;
    }
    View& onTap(Action f) { onTapAction = std::move(f); return *this; }
    View& defaultScrollAnchor(ScrollAnchor a) { scrollAnchor = a; return *this; }
    View& scrollIndicators(bool shown) { showsIndicators = shown; return *this; }
    View& drawsFrom(std::string key) { drawingKey = std::move(key); return *this; }
    View& onAppear(Action f) { onAppearAction = std::move(f); return *this; }
    View& onDisappear(Action f) { onDisappearAction = std::move(f); return *this; }
    View& alert(bool isPresented, Alert a);
    View& popover(bool isPresented, View content, Action dismiss);
    View& sheet(bool isPresented, View content, Action dismiss);

    // The name the driver and accessibility know the view by.
    std::string accessibleName() const;
    bool isEmpty() const {
        return kind == ViewKind::group && children.empty() && alerts.empty() && popovers.empty() && sheets.empty();
    }
};

// An alert or confirmation dialog, attached to the view that presents it. Pressing any of
// its buttons runs the button's action and then `dismiss`, which should clear the
// model's flag that presents it (SwiftUI's binding).
struct Alert {
    AlertStyle style = AlertStyle::alert;
    std::string title;
    std::string message;
    std::vector<View> fields;   // text fields
    std::vector<View> buttons;  // in order; a cancel-role button is the default escape
    Action dismiss;
};

// A transient popover: its content in a bubble next to the view that presents it, working
// like the page's own views. A click outside it or Escape closes it through `dismiss`, which
// should clear the model's flag that presents it (SwiftUI's binding).
struct Popover {
    View content;
    Action dismiss;
};

// A modal sheet on the window: its content in a panel hanging from the window's top edge, the
// window behind it out of reach until it closes. Its own buttons close it through the model;
// Escape presses its cancel-role button, or runs `dismiss` when it has none, which should
// clear the model's flag that presents it (SwiftUI's binding).
struct Sheet {
    View content;
    Action dismiss;
};

// Builders. Each returns a value the page can chain modifiers on.
View Empty();
View Group(std::vector<View> children);
View Form(std::vector<View> sections);
View Section(std::vector<View> rows);
View Section(std::string header, std::vector<View> rows);
View HStack(std::vector<View> children);
View HStack(double spacing, std::vector<View> children);
View VStack(std::vector<View> children);
View VStack(HAlignment alignment, double spacing, std::vector<View> children);
View ZStack(std::vector<View> children);
View Text(std::string text);
View Label(std::string title, std::string symbol);
View Image(std::string symbol);
View AppIcon(std::string bundleIdentifier, std::string name);
View Toggle(std::string label, bool isOn, std::function<void(bool)> onChange);
View Picker(std::string label, std::string selection, std::vector<Option> options,
            std::function<void(const std::string&)> onChange);
View Slider(std::string label, double value, double lower, double upper, std::function<void(double)> onChange);
View Stepper(std::string label, double value, double lower, double upper, double step,
             std::function<void(double)> onChange);
View Button(std::string title, Action action);
// A button showing only a symbol; `label` names it for accessibility and the driver.
View SymbolButton(std::string symbol, std::string label, Action action);
View Menu(std::string title, std::vector<View> items);
View TextField(std::string label, std::string text, std::function<void(const std::string&)> onChange);
// NSSearchField: a rounded field with a magnifying glass, "Search" until typed into, and a button
// that clears it (as Escape does) once it holds text.
View SearchField(std::string label, std::string text, std::function<void(const std::string&)> onChange);
// A disclosure triangle with its label, and under it `content` while expanded; clicking the
// triangle or the label (or Space on it) expands or collapses it through `onToggle`.
View DisclosureGroup(std::string label, bool isExpanded, std::function<void(bool)> onToggle, std::vector<View> content);
// The same with a view as its label (a row's header); the triangle is named `label` for Accessibility.
View DisclosureGroup(std::string label, View labelView, bool isExpanded, std::function<void(bool)> onToggle,
                     std::vector<View> content);
View TimePicker(std::string label, int hour, int minute, std::function<void(int hour, int minute)> onChange);
// A determinate bar for a fraction in 0...1; absent: an indeterminate spinner.
View ProgressView(std::optional<double> fraction);
View ProgressView(std::string label, std::optional<double> fraction);
// Rows are the children; a row's tag is what selecting it picks.
View List(std::vector<View> rows);
View List(std::string selection, std::function<void(const std::string&)> onSelect, std::vector<View> rows);
View Spacer(double minLength = 0);
View Divider();
View CustomCanvas(std::string label, std::function<void(Canvas&)> draw);
View LabeledContent(std::string label, View content);
View LabeledContent(std::string label, std::string subtitle, View content);
View SplitView(View sidebar, View detail, double sidebarWidth);
// Content as wide (horizontal) or tall (vertical) as it likes, shown through the view's frame.
View ScrollView(Axis axis, View content);

// Alert builders.
Alert AlertOf(std::string title, std::string message, std::vector<View> buttons, Action dismiss);
Alert ConfirmationDialog(std::string title, std::string message, std::vector<View> buttons, Action dismiss);

// Whether a view of this kind is a control a person operates (and the driver can reach).
bool isControl(ViewKind kind);

// The first alert (sheet, popover) the tree presents, depth first; none when it presents none.
const Alert* firstAlert(const View& v);
const Sheet* firstSheet(const View& v);
const Popover* firstPopover(const View& v);

}  // namespace kelvory::ui
