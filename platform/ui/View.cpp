/*
 * Builds a page's view tree out of plain values. Each builder starts from make, which sets the
 * kind and title, then fills in further fields; children are moved into their parent, which owns
 * them. Modifiers change the view in place and return it, so calls can be chained and their order
 * can matter. Callbacks are stored here and not called, so whatever they capture by reference must
 * outlive the view. Some fields serve several kinds: text holds a picker's selection, a field's
 * contents, a list's selection or a time, and onSelect reports changes to it.
 */
#include "platform/ui/View.hpp"

#include <cstdio>

namespace kelvory::ui {
namespace {

View make(ViewKind kind, std::string title = {}) {
    View v;
    v.kind = kind;
    v.title = std::move(title);
    return v;
}

View withChildren(ViewKind kind, std::vector<View> children) {
    View v = make(kind);
    v.children = std::move(children);
    return v;
}

}  // namespace

View& View::footerView(View v) {
    footerViews.push_back(std::move(v));
    return *this;
}

View& View::weight(FontWeight w) {
    // A view without a font of its own starts from the body font; one that has a font keeps its
    // other settings, so weight and monospacedDigits combine in either order.
    Font f = font.value_or(Font::body());
    f.weight = w;
    font = f;
    return *this;
}

View& View::monospacedDigits() {
    Font f = font.value_or(Font::body());
    f.monospacedDigits = true;
    font = f;
    return *this;
}

View& View::padding(EdgeInsets e) {
    // With neither set, the insets grow on the view itself, so a background added later belongs to
    // the same view as the padding.
    if (background || border) {
        // Padding outside a background: the background stays with the inner view.
        View inner = std::move(*this);
        *this = View{};
        // This same object becomes the wrapper, a stack with the old view as its one child. The
        // reference the chain holds stays valid, and modifiers called after this one apply to the
        // wrapper and not to the inner view.
        kind = ViewKind::vstack;
        spacing = 0;
        hAlignment = HAlignment::leading;
        children.push_back(std::move(inner));
    }
    // Insets add up over calls: a top of 4 and then a top of 6 give 10.
    paddingInsets.top += e.top;
    paddingInsets.leading += e.leading;
    paddingInsets.bottom += e.bottom;
    paddingInsets.trailing += e.trailing;
    return *this;
}

View& View::contextMenu(std::vector<View> items) {
    // A second call replaces the earlier items, whereas alerts, popovers and sheets accumulate.
    contextMenuItems = std::move(items);
    return *this;
}

View& View::alert(bool isPresented, Alert a) {
    // An alert that isn't presented leaves no trace in the tree. Presenting or dismissing one
    // therefore means building the view again with the other flag; popover and sheet work the same
    // way.
    if (isPresented) alerts.push_back(std::move(a));
    return *this;
}

View& View::popover(bool isPresented, View content, Action dismiss) {
    if (isPresented) popovers.push_back(Popover{std::move(content), std::move(dismiss)});
    return *this;
}

View& View::sheet(bool isPresented, View content, Action dismiss) {
    if (isPresented) sheets.push_back(Sheet{std::move(content), std::move(dismiss)});
    return *this;
}

// An explicit label wins over the title, and only images and labels fall back to their symbol:
// Image("gearshape") is called "gearshape". A symbol button with an empty label has no name, since
// its kind gets no fallback.
std::string View::accessibleName() const {
    if (!accessibilityLabelText.empty()) return accessibilityLabelText;
    if (!title.empty()) return title;
    if (kind == ViewKind::image || kind == ViewKind::label) return symbol;
    return {};
}

// An empty view is a group without children, so code that walks the tree needs no special case for
// it.
View Empty() { return make(ViewKind::group); }
View Group(std::vector<View> children) { return withChildren(ViewKind::group, std::move(children)); }
View Form(std::vector<View> sections) { return withChildren(ViewKind::form, std::move(sections)); }
View Section(std::vector<View> rows) { return withChildren(ViewKind::section, std::move(rows)); }
View Section(std::string header, std::vector<View> rows) {
    View v = withChildren(ViewKind::section, std::move(rows));
    v.title = std::move(header);
    return v;
}
View HStack(std::vector<View> children) { return withChildren(ViewKind::hstack, std::move(children)); }
View HStack(double spacing, std::vector<View> children) {
    View v = withChildren(ViewKind::hstack, std::move(children));
    // Only this overload sets the spacing; the one without it leaves the field at its default, and
    // VStack does the same for its alignment too.
    v.spacing = spacing;
    return v;
}
View VStack(std::vector<View> children) { return withChildren(ViewKind::vstack, std::move(children)); }
View VStack(HAlignment alignment, double spacing, std::vector<View> children) {
    View v = withChildren(ViewKind::vstack, std::move(children));
    v.hAlignment = alignment;
    v.spacing = spacing;
    return v;
}
View ZStack(std::vector<View> children) { return withChildren(ViewKind::zstack, std::move(children)); }
View Text(std::string text) { return make(ViewKind::text, std::move(text)); }
View Label(std::string title, std::string symbol) {
    View v = make(ViewKind::label, std::move(title));
    v.symbol = std::move(symbol);
    return v;
}
View Image(std::string symbol) {
    View v = make(ViewKind::image);
    v.symbol = std::move(symbol);
    return v;
}
View AppIcon(std::string bundleIdentifier, std::string name) {
    View v = make(ViewKind::image, std::move(name));
    // The symbol field holds a bundle identifier here, and imageSource is what tells it apart from
    // a symbol name. The app's name goes into the title, where accessibleName finds it before it
    // would fall back to the identifier.
    v.imageSource = ImageSource::appIcon;
    v.symbol = std::move(bundleIdentifier);
    return v;
}
View Toggle(std::string label, bool isOn, std::function<void(bool)> onChange) {
    View v = make(ViewKind::toggle, std::move(label));
    v.isOn = isOn;
    v.onToggle = std::move(onChange);
    return v;
}
View Picker(std::string label, std::string selection, std::vector<Option> options,
            std::function<void(const std::string&)> onChange) {
    View v = make(ViewKind::picker, std::move(label));
    // The selection is stored as given, without a check that one of the options matches it.
    v.text = std::move(selection);
    v.options = std::move(options);
    v.onSelect = std::move(onChange);
    return v;
}
View Slider(std::string label, double value, double lower, double upper, std::function<void(double)> onChange) {
    View v = make(ViewKind::slider, std::move(label));
    // The value is stored as given and not clamped to the range; the stepper does the same.
    v.value = value;
    v.lower = lower;
    v.upper = upper;
    v.onValue = std::move(onChange);
    return v;
}
View Stepper(std::string label, double value, double lower, double upper, double step,
             std::function<void(double)> onChange) {
    View v = make(ViewKind::stepper, std::move(label));
    v.value = value;
    v.lower = lower;
    v.upper = upper;
    v.step = step;
    v.onValue = std::move(onChange);
    return v;
}
View Button(std::string title, Action action) {
    View v = make(ViewKind::button, std::move(title));
    v.action = std::move(action);
    return v;
}
View SymbolButton(std::string symbol, std::string label, Action action) {
    View v = make(ViewKind::button);
    v.symbol = std::move(symbol);
    // The title stays empty and the label is stored for accessibility, so accessibleName can still
    // name a button that has only a symbol.
    v.accessibilityLabelText = std::move(label);
    v.action = std::move(action);
    return v;
}
View Menu(std::string title, std::vector<View> items) {
    View v = withChildren(ViewKind::menu, std::move(items));
    v.title = std::move(title);
    return v;
}
View TextField(std::string label, std::string text, std::function<void(const std::string&)> onChange) {
    View v = make(ViewKind::textField, std::move(label));
    v.text = std::move(text);
    v.onSelect = std::move(onChange);
    return v;
}
View SearchField(std::string label, std::string text, std::function<void(const std::string&)> onChange) {
    // The kind stays textField, so isControl and other code that goes by kind treats both fields
    // alike; isSearchField is what sets this one apart.
    View v = TextField(std::move(label), std::move(text), std::move(onChange));
    v.isSearchField = true;
    v.placeholder = "Search";
    return v;
}
View DisclosureGroup(std::string label, bool isExpanded, std::function<void(bool)> onToggle, std::vector<View> content) {
    // The header is an ordinary toggle in another style, so opening and closing the group runs
    // through the toggle's callback. Collapsed content is left out of the tree altogether: the
    // result then has one row instead of two.
    View triangle = Toggle(std::move(label), isExpanded, std::move(onToggle));
    triangle.toggleStyle = ToggleStyle::disclosure;
    std::vector<View> rows{std::move(triangle)};
    // The content is indented under the label, past the triangle.
    if (isExpanded) rows.push_back(VStack(HAlignment::leading, 6, std::move(content)).padding(EdgeInsets{0, 19, 0, 0}));
    return VStack(HAlignment::leading, 6, std::move(rows));
}
View DisclosureGroup(std::string label, View labelView, bool isExpanded, std::function<void(bool)> onToggle,
                     std::vector<View> content) {
    View triangle = Toggle(std::move(label), isExpanded, std::move(onToggle));
    triangle.toggleStyle = ToggleStyle::disclosure;
    // The label view shows the label, so the toggle hides its own text but keeps it as its title,
    // which accessibleName returns.
    triangle.labelHidden = true;
    // A row of views takes the triangle as its first item; anything else gets a row of its own.
    if (labelView.kind == ViewKind::hstack) labelView.children.insert(labelView.children.begin(), std::move(triangle));
    else labelView = HStack(6, {std::move(triangle), std::move(labelView)}).align(VAlignment::center);
    // Either way the header is now one row that starts with the triangle. A row passed in keeps
    // its own spacing and alignment, while a new one gets 6 and centre.
    std::vector<View> rows{std::move(labelView)};
    if (isExpanded) rows.push_back(VStack(HAlignment::leading, 6, std::move(content)).padding(EdgeInsets{0, 19, 0, 0}));
    return VStack(HAlignment::leading, 6, std::move(rows));
}
View TimePicker(std::string label, int hour, int minute, std::function<void(int, int)> onChange) {
    View v = make(ViewKind::timePicker, std::move(label));
    char buffer[16];
    // Both numbers are padded to two digits: 7 and 5 become "07:05".
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", hour, minute);
    v.text = buffer;
    // Wrapping an empty callback would make onSelect look set, and calling it would then throw
    // std::bad_function_call.
    if (onChange) {
        v.onSelect = [onChange = std::move(onChange)](const std::string& t) {
            int h = 0, m = 0;
            // Both numbers must be read before the callback runs: "07:05" passes on 7 and 5, while
            // "7" is ignored.
            if (std::sscanf(t.c_str(), "%d:%d", &h, &m) == 2) onChange(h, m);
        };
    }
    return v;
}
View ProgressView(std::optional<double> fraction) { return ProgressView(std::string{}, fraction); }
View ProgressView(std::string label, std::optional<double> fraction) {
    View v = make(ViewKind::progress, std::move(label));
    // A fraction of 0 is a known amount with nothing done yet, and differs from no fraction at
    // all, which stores 0 as well but sets the flag and the circular style.
    v.indeterminate = !fraction.has_value();
    v.value = fraction.value_or(0);
    if (v.indeterminate) v.progressStyle = ProgressStyle::circular;
    return v;
}
View List(std::vector<View> rows) { return withChildren(ViewKind::list, std::move(rows)); }
View List(std::string selection, std::function<void(const std::string&)> onSelect, std::vector<View> rows) {
    View v = withChildren(ViewKind::list, std::move(rows));
    // The plain overload sets neither a selection nor a callback, so its onSelect stays at its
    // default.
    v.text = std::move(selection);
    v.onSelect = std::move(onSelect);
    return v;
}
View Spacer(double minLength) {
    View v = make(ViewKind::spacer);
    v.minLength = minLength;
    return v;
}
View Divider() { return make(ViewKind::divider); }
View CustomCanvas(std::string label, std::function<void(Canvas&)> draw) {
    View v = make(ViewKind::canvas, std::move(label));
    v.draw = std::move(draw);
    return v;
}
View LabeledContent(std::string label, View content) {
    View v = make(ViewKind::labeledContent, std::move(label));
    // The content is the single child; the label is the view's own title.
    v.children.push_back(std::move(content));
    return v;
}
View LabeledContent(std::string label, std::string subtitle, View content) {
    View v = LabeledContent(std::move(label), std::move(content));
    v.subtitle = std::move(subtitle);
    return v;
}
View SplitView(View sidebar, View detail, double sidebarWidth) {
    View v = make(ViewKind::splitView);
    // Nothing but position tells the two apart: the sidebar is child 0 and the detail child 1.
    v.children.push_back(std::move(sidebar));
    v.children.push_back(std::move(detail));
    v.value = sidebarWidth;  // the sidebar column's fixed width
    return v;
}
View ScrollView(Axis axis, View content) {
    View v = make(ViewKind::scrollView);
    v.scrollAxis = axis;
    v.children.push_back(std::move(content));
    return v;
}

// Builds the alert only; it becomes part of a page once it is passed to View::alert with its flag
// true.
Alert AlertOf(std::string title, std::string message, std::vector<View> buttons, Action dismiss) {
    Alert a;
    a.title = std::move(title);
    a.message = std::move(message);
    a.buttons = std::move(buttons);
    a.dismiss = std::move(dismiss);
    return a;
}

Alert ConfirmationDialog(std::string title, std::string message, std::vector<View> buttons, Action dismiss) {
    Alert a = AlertOf(std::move(title), std::move(message), std::move(buttons), std::move(dismiss));
    // The style is the only difference from a plain alert, so both are presented through
    // View::alert.
    a.style = AlertStyle::confirmationDialog;
    return a;
}

// Goes by kind alone, so a disclosure triangle counts as a toggle and a list counts with or
// without a selection callback. A new kind falls to the default and isn't a control until it is
// added here.
bool isControl(ViewKind k) {
    switch (k) {
    case ViewKind::toggle:
    case ViewKind::picker:
    case ViewKind::slider:
    case ViewKind::stepper:
    case ViewKind::button:
    case ViewKind::menu:
    case ViewKind::textField:
    case ViewKind::timePicker:
    case ViewKind::list:
        return true;
    default:
        return false;
    }
}

}  // namespace kelvory::ui
