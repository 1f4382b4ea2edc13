/*
 * Writes a view tree as plain text, one line for each view that prints, indented two spaces a
 * level. dumpTree() starts the walk and dumpInto() carries it, handing down the depth, the
 * disabled state and the list whose rows are being written, while dumpLine() builds the text for a
 * single view. combinedText() is a separate walk that joins the names found in a subtree;
 * dumpLine() uses it for views read as one element, and ViewDriver matches list rows by it. No
 * state is kept between calls.
 */
#include "platform/ui/ViewDump.hpp"

#include <fmt/format.h>

namespace kelvory::ui {
namespace {

// Escapes quotes, backslashes and newlines, so a value stays on its line and its closing quote can
// be told from one inside it. Other bytes, UTF-8 included, pass through unchanged.
std::string dumpQuoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// With no default case, a compiler that checks enum switches can point out a new kind that has no
// name here. The return at the end covers values outside the enum.
const char* kindName(const View& v) {
    switch (v.kind) {
    case ViewKind::group: return "Group";
    case ViewKind::form: return "Form";
    case ViewKind::section: return "Section";
    case ViewKind::hstack: return "HStack";
    case ViewKind::vstack: return "VStack";
    case ViewKind::zstack: return "ZStack";
    case ViewKind::text: return "Text";
    case ViewKind::label: return "Label";
    case ViewKind::image: return v.imageSource == ImageSource::appIcon ? "AppIcon" : "Image";
    case ViewKind::toggle: return "Toggle";
    case ViewKind::picker: return "Picker";
    case ViewKind::slider: return "Slider";
    case ViewKind::stepper: return "Stepper";
    case ViewKind::button: return "Button";
    case ViewKind::menu: return "Menu";
    case ViewKind::textField: return "TextField";
    case ViewKind::timePicker: return "TimePicker";
    case ViewKind::progress: return "ProgressView";
    case ViewKind::list: return "List";
    case ViewKind::spacer: return "Spacer";
    case ViewKind::divider: return "Divider";
    case ViewKind::canvas: return "Canvas";
    case ViewKind::labeledContent: return "LabeledContent";
    case ViewKind::splitView: return "SplitView";
    case ViewKind::scrollView: return "ScrollView";
    }
    return "View";
}

const char* pickerStyleName(PickerStyle s) {
    switch (s) {
    case PickerStyle::menu: return "menu";
    case PickerStyle::segmented: return "segmented";
    case PickerStyle::radio: return "radio";
    case PickerStyle::inlineList: return "inline";
    }
    return "menu";
}

const char* buttonStyleName(ButtonStyle s) {
    switch (s) {
    case ButtonStyle::automatic: return "automatic";
    case ButtonStyle::bordered: return "bordered";
    case ButtonStyle::borderedProminent: return "borderedProminent";
    case ButtonStyle::borderless: return "borderless";
    case ButtonStyle::plain: return "plain";
    case ButtonStyle::link: return "link";
    }
    return "automatic";
}

// fmt's default format gives the shortest digits that read back as the same double, so 0.1 prints
// as 0.1.
std::string dumpNumber(double v) { return fmt::format("{}", v); }

void collectTexts(const View& v, std::vector<std::string>& out) {
    // A hidden view takes its whole subtree with it, not just its own name.
    if (v.accessibilityHiddenFlag) return;
    switch (v.kind) {
    case ViewKind::text:
    case ViewKind::label:
    case ViewKind::button:
    case ViewKind::toggle:
    case ViewKind::picker:
    case ViewKind::textField:
        if (!v.accessibleName().empty()) out.push_back(v.accessibleName());
        break;
    case ViewKind::section:
        if (!v.title.empty()) out.push_back(v.title);
        break;
    default:
        // Other kinds speak only through an explicit accessibility label, so a plain stack adds
        // nothing of its own and its children still do.
        if (!v.accessibilityLabelText.empty()) out.push_back(v.accessibilityLabelText);
        break;
    }
    // Runs for named kinds too, so a view's own name comes before those inside it. Footers,
    // alerts, popovers and sheets aren't visited.
    for (const auto& c : v.children) collectTexts(c, out);
}

// `list` is the list whose rows may stand at this level, or null where tags have no such meaning.
void dumpInto(const View& v, int depth, bool disabledAbove, const View* list, std::string& out) {
    bool disabled = disabledAbove || v.isDisabled;
    int childDepth = depth;
    // Groups and spacers get no line and don't raise the depth, so a group's children stand where
    // the group would. Its disabled state still reaches them.
    bool prints = !(v.kind == ViewKind::group || v.kind == ViewKind::spacer);
    if (prints) {
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
        // An inherited disabled state is shown on controls only. Other views show it when they
        // carry the flag themselves, so a text in a disabled form isn't marked.
        out += dumpLine(v, disabled && (isControl(v.kind) || v.isDisabled));
        if (list && !v.tag.empty()) {
            out += " tag=" + v.tag;
            // A list keeps the tag of its selected row in `text`.
            if (v.tag == list->text) out += " selected";
        }
        out += '\n';
        childDepth = depth + 1;
    }
    for (const auto& a : v.alerts) {
        out.append(static_cast<std::size_t>(childDepth) * 2, ' ');
        out += a.style == AlertStyle::alert ? "Alert " : "ConfirmationDialog ";
        out += dumpQuoted(a.title);
        if (!a.message.empty()) out += " message=" + dumpQuoted(a.message);
        out += '\n';
        // Alerts, popovers and sheets start afresh, enabled and outside any list, whatever the
        // state of the view that presents them.
        for (const auto& f : a.fields) dumpInto(f, childDepth + 1, false, nullptr, out);
        for (const auto& b : a.buttons) dumpInto(b, childDepth + 1, false, nullptr, out);
    }
    for (const auto& p : v.popovers) {
        out.append(static_cast<std::size_t>(childDepth) * 2, ' ');
        out += "Popover\n";
        dumpInto(p.content, childDepth + 1, false, nullptr, out);
    }
    for (const auto& sh : v.sheets) {
        out.append(static_cast<std::size_t>(childDepth) * 2, ' ');
        out += "Sheet\n";
        dumpInto(sh.content, childDepth + 1, false, nullptr, out);
    }
    // The view's own line already holds the combined text of its children, so they and the footers
    // are left out. What the view presents was written above and still shows.
    if (v.accessibilityCombined) return;
    // Menus list their items; a list's rows carry its selection.
    const View* rowsOf = v.kind == ViewKind::list ? &v
                         : (v.kind == ViewKind::group || v.kind == ViewKind::section) ? list
                                                                                       : nullptr;
    // Groups and sections inside a list hand it on, so rows below them still show tag and
    // selection. Any other view drops it, so a tag within a row isn't taken for a row.
    for (const auto& c : v.children) dumpInto(c, childDepth, disabled, rowsOf, out);
    if (!v.footerViews.empty()) {
        out.append(static_cast<std::size_t>(childDepth) * 2, ' ');
        out += "Footer\n";
        // Footers inherit the disabled state like children, but are never list rows.
        for (const auto& f : v.footerViews) dumpInto(f, childDepth + 1, disabled, nullptr, out);
    }
}

}  // namespace

// Joins the view's own name and those below it in tree order: "Inbox" and "3" give "Inbox, 3".
// Empty when there is nothing to read.
std::string combinedText(const View& view) {
    std::vector<std::string> texts;
    collectTexts(view, texts);
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

// The parts come in a fixed order, which keeps dumps comparable: name and symbol, what belongs to
// the kind, then what any view may have. The caller works out `effectivelyDisabled`, since a view
// alone doesn't know the state of those above it.
std::string dumpLine(const View& v, bool effectivelyDisabled) {
    std::string line = kindName(v);
    std::string name = v.accessibilityCombined ? combinedText(v) : v.accessibleName();
    // A symbol image without a label of its own prints only its symbol, added just below.
    if (v.kind == ViewKind::image && v.imageSource == ImageSource::symbol && v.accessibilityLabelText.empty()) name.clear();
    if (!name.empty()) line += " " + dumpQuoted(name);
    if (v.kind == ViewKind::label || (v.kind == ViewKind::image && v.imageSource == ImageSource::symbol) ||
        ((v.kind == ViewKind::button || v.kind == ViewKind::labeledContent) && !v.symbol.empty())) {
        line += " symbol=" + v.symbol;
    }
    if (v.kind == ViewKind::image && v.imageSource == ImageSource::appIcon) line += " bundle=" + v.symbol;
    if (!v.subtitle.empty()) line += " subtitle=" + dumpQuoted(v.subtitle);
    if (!v.subtitle.empty() && v.subtitleColor) line += " subtitleColor=" + dumpQuoted(v.subtitleColor->description());

    switch (v.kind) {
    case ViewKind::toggle:
        line += v.isOn ? " value=on" : " value=off";
        if (v.toggleStyle == ToggleStyle::checkbox) line += " style=checkbox";
        if (v.toggleStyle == ToggleStyle::disclosure) line += " style=disclosure";
        break;
    case ViewKind::picker: {
        // The "?" stays when no option has the selected tag: a selection "x" missing from the
        // options prints as "?x". If options share a tag, the last one's title is shown.
        std::string shown = "?" + v.text;
        for (const auto& o : v.options)
            if (o.tag == v.text) shown = o.title;
        line += " value=" + dumpQuoted(shown);
        line += " options=[";
        for (std::size_t i = 0; i < v.options.size(); ++i) line += (i ? "|" : "") + v.options[i].title;
        line += "]";
        if (v.pickerStyle != PickerStyle::menu) line += fmt::format(" style={}", pickerStyleName(v.pickerStyle));
        break;
    }
    case ViewKind::slider:
        line += " value=" + dumpNumber(v.value) + " range=" + dumpNumber(v.lower) + "..." + dumpNumber(v.upper);
        // A step that isn't positive is left out for a slider; a stepper always prints its step.
        if (v.step > 0) line += " step=" + dumpNumber(v.step);
        break;
    case ViewKind::stepper:
        line += " value=" + dumpNumber(v.value) + " range=" + dumpNumber(v.lower) + "..." + dumpNumber(v.upper) +
                " step=" + dumpNumber(v.step);
        break;
    case ViewKind::textField:
    case ViewKind::timePicker:
        line += " value=" + dumpQuoted(v.text);
        if (!v.placeholder.empty()) line += " placeholder=" + dumpQuoted(v.placeholder);
        if (v.isSearchField) line += " style=search";
        break;
    case ViewKind::progress:
        line += v.indeterminate ? " indeterminate" : " value=" + dumpNumber(v.value);
        break;
    case ViewKind::list:
        // Only a list with a selection handler shows a selection, even an empty one.
        if (v.onSelect) line += " selection=" + dumpQuoted(v.text);
        break;
    case ViewKind::scrollView:
        line += v.scrollAxis == Axis::horizontal ? " horizontal" : " vertical";
        if (v.scrollAnchor == ScrollAnchor::end) line += " opensAtEnd";
        // Tells only that the view has moved from its anchor, not how far.
        if (v.scrolledFromAnchor > 0) line += " scrolled";
        break;
    case ViewKind::button:
        if (v.buttonRole == ButtonRole::destructive) line += " role=destructive";
        if (v.buttonRole == ButtonRole::cancel) line += " role=cancel";
        if (v.isDefaultAction) line += " default";
        if (v.buttonStyle != ButtonStyle::automatic) line += fmt::format(" style={}", buttonStyleName(v.buttonStyle));
        break;
    default:
        break;
    }
    if (v.accessibilityValueText) line += " a11yValue=" + dumpQuoted(*v.accessibilityValueText);
    if (v.kind == ViewKind::text || v.kind == ViewKind::label) {
        if (v.font) line += " font=" + dumpQuoted(v.font->description());
        if (v.foreground) line += " color=" + dumpQuoted(v.foreground->description());
    }
    if (v.isHeading) line += " heading";
    if (v.selectable) line += " selectable";
    // The name is still printed at the start of the line; this marks that the label isn't shown
    // beside the control.
    if (v.labelHidden && isControl(v.kind)) line += " labelHidden";
    if (effectivelyDisabled) line += " disabled";
    if (!v.helpText.empty()) line += " help=" + dumpQuoted(v.helpText);
    if (!v.footer.empty()) line += " footer=" + dumpQuoted(v.footer);
    // Written in the form ViewDriver takes as a query, so it can be copied from a dump.
    if (!v.identifier.empty()) line += " #" + v.identifier;
    return line;
}

// Starts at depth 0, enabled and outside any list. If the root is a group, its children take the
// left margin.
std::string dumpTree(const View& root) {
    std::string out;
    dumpInto(root, 0, false, nullptr, out);
    return out;
}

}  // namespace kelvory::ui
