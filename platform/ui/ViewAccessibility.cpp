/*
 * Turns a laid-out view tree into the flat list of elements, with AX roles, values and actions,
 * that accessibility reads. accessibilityOf starts a Builder at the top node; visit recurses
 * through the layout, asks roleOf whether a view becomes an element, appends it with add and lets
 * describe fill in its title, value and actions. The nesting survives only as each element's
 * depth. Ids come from the caller's map of view pointers to paths, with suffixes for pieces that
 * have no view of their own.
 */
#include "platform/ui/ViewAccessibility.hpp"

#include <fmt/format.h>

#include "platform/ui/HitTest.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory::ui {
namespace {

std::string number(double value) { return fmt::format("{}", value); }

// What a row reads as: its texts, not the names of its pictures.
void collectTexts(const View& v, std::string& out) {
    // A hidden view takes its whole subtree out of the row's title, not just its own text.
    if (v.accessibilityHiddenFlag) return;
    if ((v.kind == ViewKind::text || v.kind == ViewKind::label) && !v.accessibleName().empty()) {
        if (!out.empty()) out += ", ";
        out += v.accessibleName();
    }
    for (const auto& c : v.children) collectTexts(c, out);
}

// A row holding the texts "Backup" and "Daily" reads as "Backup, Daily"; a row without any named
// text gives an empty title.
std::string rowTitle(const View& row) {
    std::string out;
    collectTexts(row, out);
    return out;
}

// Builds the flat element list from the laid-out tree, parents first.
struct Builder {
    const TextMetrics& metrics;
    const std::unordered_map<const View*, std::string>& paths;
    // Compared with ids as idOf returns them, so focus on the root has to arrive as "/", not as an
    // empty path.
    std::optional<std::string> focused;
    std::vector<AccessibilityElement> out;

    // Looks the view up by address, so the map must be built from the same View objects the layout
    // nodes point to. A view that isn't in the map gets an empty id.
    std::string idOf(const View* v) const {
        auto found = paths.find(v);
        if (found == paths.end()) return std::string();
        // The root's path is empty; Accessibility names every element.
        return found->second.empty() ? std::string("/") : found->second;
    }

    // The returned reference points into `out` and holds only until the next element is appended,
    // since growing the vector may move its contents. Callers finish with it before they visit
    // children.
    AccessibilityElement& add(std::string role, const LayoutNode& n, int depth) {
        AccessibilityElement& e = out.emplace_back();
        e.role = std::move(role);
        e.frame = n.frame;
        e.depth = depth;
        e.enabled = !n.environment.disabled;
        if (n.view) {
            e.id = idOf(n.view);
            e.identifier = n.view->identifier;
            e.help = n.view->helpText;
            e.focused = focused && *focused == e.id;
        }
        return e;
    }

    void text(const LayoutNode& n, int depth) {
        if (n.text.empty()) return;
        AccessibilityElement& e = add("AXStaticText", n, depth);
        e.title = n.text;
        e.value = n.text;
        // The text shares its view with the control it belongs to, so the part number is appended
        // to keep the two ids apart.
        e.id = idOf(n.view) + "/:" + std::to_string(static_cast<int>(n.part));
        e.focused = false;  // the control it labels has the focus
    }

    // `list` is the list node whose rows are being visited, or null. Layout parts without a case
    // of their own pass it on, while any view in between resets it, so a tagged view counts as a
    // row only when no other view lies between it and the list.
    void visit(const LayoutNode& n, int depth, const LayoutNode* list) {
        switch (n.part) {
        case LayoutPart::sectionHeader:
        case LayoutPart::sectionFooter:
        case LayoutPart::rowLabel:
        case LayoutPart::rowSubtitle:
        case LayoutPart::listHeader:
        case LayoutPart::alertTitle:
        case LayoutPart::alertMessage:
            text(n, depth);
            return;
        case LayoutPart::alertPanel: {
            AccessibilityElement& e = add("AXSheet", n, depth);
            e.id = "/!";
            // The title is copied from the child before the children are visited, because visiting
            // them appends to `out` and may invalidate `e`.
            for (const auto& c : n.children)
                if (c.part == LayoutPart::alertTitle) e.title = c.text;
            for (const auto& c : n.children) visit(c, depth + 1, nullptr);
            return;
        }
        case LayoutPart::sheetPanel: {
            AccessibilityElement& e = add("AXSheet", n, depth);
            e.id = "/~";
            for (const auto& c : n.children) visit(c, depth + 1, nullptr);
            return;
        }
        case LayoutPart::popover: {
            // An open menu and an ordinary popover share this layout part; the identifier of the
            // first child's view tells them apart.
            const bool isMenu = !n.children.empty() && n.children.front().view &&
                                n.children.front().view->identifier == menuIdentifier;
            AccessibilityElement& e = add(isMenu ? "AXMenu" : "AXPopover", n, depth);
            if (!n.children.empty()) e.id = idOf(n.children.front().view);
            for (const auto& c : n.children) visit(c, depth + 1, nullptr);
            return;
        }
        case LayoutPart::view: break;
        default:
            for (const auto& c : n.children) visit(c, depth, list);
            return;
        }
        if (!n.view) {
            for (const auto& c : n.children) visit(c, depth, nullptr);
            return;
        }
        const View& v = *n.view;
        if (v.accessibilityHiddenFlag) return;
        const bool row = list && !v.tag.empty();
        std::string role = row ? "AXRow" : roleOf(v);
        // A view without a role adds no element, and its children take its place at the same
        // depth, so plain stacks don't deepen the hierarchy.
        if (role.empty()) {
            for (const auto& c : n.children) visit(c, depth, v.kind == ViewKind::list ? &n : nullptr);
            return;
        }
        AccessibilityElement& e = add(role, n, depth);
        describe(e, v, n);
        if (row) {
            // These lines replace what add and describe set, so a row reads as a row whatever kind
            // of view it is. It is selected when its tag equals the list's `text`.
            e.frame = rowBand(*list, n);
            e.selected = list->view->text == v.tag;
            e.title = v.accessibilityLabelText.empty() ? rowTitle(v) : v.accessibilityLabelText;
            e.actions = {"AXPress"};
        }
        if (isMenuItem(v)) e.actions = {"AXPress"};
        // The options of an open picker are plain data without views or layout nodes, so their
        // elements are built by hand one level below the picker. With the picker at id P, the
        // option tagged "daily" becomes "P/=daily". A menu-style picker reports only its current
        // choice.
        if (v.kind == ViewKind::picker && v.pickerStyle != PickerStyle::menu) {
            auto frames = optionFrames(n, metrics);
            for (std::size_t i = 0; i < v.options.size() && i < frames.size(); ++i) {
                AccessibilityElement& o = out.emplace_back();
                o.role = "AXRadioButton";
                o.id = idOf(&v) + "/=" + v.options[i].tag;
                o.title = v.options[i].title;
                o.value = v.options[i].tag == v.text ? "1" : "0";
                o.selected = v.options[i].tag == v.text;
                o.enabled = !n.environment.disabled;
                o.frame = frames[i];
                o.depth = depth + 1;
                o.actions = {"AXPress"};
            }
        }
        // A combined view already carries its content in its own title, so its children would be
        // read twice.
        if (v.accessibilityCombined) return;
        for (const auto& c : n.children) visit(c, depth + 1, v.kind == ViewKind::list ? &n : nullptr);
    }

    static std::string roleOf(const View& v) {
        // Tested before everything else, so a menu item keeps its role whatever its kind and even
        // when it is combined.
        if (isMenuItem(v)) return "AXMenuItem";
        if (v.accessibilityCombined) return "AXGroup";
        switch (v.kind) {
        case ViewKind::text: return v.title.empty() ? "" : "AXStaticText";
        case ViewKind::label: return "AXStaticText";
        // A symbol without a name tells a listener nothing and is left out; an application icon is
        // reported even when nameless.
        case ViewKind::image: return v.accessibleName().empty() && v.imageSource != ImageSource::appIcon ? "" : "AXImage";
        case ViewKind::button: return v.buttonStyle == ButtonStyle::link ? "AXLink" : "AXButton";
        case ViewKind::menu: return "AXMenuButton";
        case ViewKind::toggle: return v.toggleStyle == ToggleStyle::disclosure ? "AXDisclosureTriangle" : "AXCheckBox";
        case ViewKind::picker: return v.pickerStyle == PickerStyle::menu ? "AXPopUpButton" : "AXRadioGroup";
        case ViewKind::slider: return "AXSlider";
        case ViewKind::stepper: return "AXIncrementor";
        case ViewKind::textField: return "AXTextField";
        case ViewKind::timePicker: return "AXDateTimeArea";
        case ViewKind::progress: return "AXProgressIndicator";
        case ViewKind::list: return v.listStyle == ListStyle::sidebar ? "AXOutline" : "AXTable";
        case ViewKind::scrollView:
        case ViewKind::form: return "AXScrollArea";
        case ViewKind::canvas: return v.accessibleName().empty() ? "" : "AXImage";
        case ViewKind::hstack:
        case ViewKind::vstack:
        case ViewKind::zstack:
        case ViewKind::group:
            // A container becomes an element only when it is labelled or can be interacted with.
            return !v.accessibilityLabelText.empty() || hasGesture(v) || v.onTapAction || v.isFocusable ? "AXGroup" : "";
        default: return "";
        }
    }

    void describe(AccessibilityElement& e, const View& v, const LayoutNode& n) const {
        e.title = v.accessibleName();
        if (v.kind == ViewKind::text) e.title = v.title;
        if (v.accessibilityCombined && e.title.empty()) e.title = combinedText(v);  // read as one
        switch (v.kind) {
        case ViewKind::text:
        case ViewKind::label: e.value = v.title; break;
        case ViewKind::toggle:
            e.value = v.isOn ? "1" : "0";
            if (v.toggleStyle == ToggleStyle::switchStyle) e.subrole = "AXSwitch";
            e.actions = {"AXPress"};
            break;
        case ViewKind::picker:
            // The tag is the fallback and the matching option's title replaces it: with the option
            // "a" titled "Alpha", the selection "a" reads "Alpha", while an unmatched "z" stays
            // "z".
            e.value = v.text;
            for (const auto& o : v.options)
                if (o.tag == v.text) e.value = o.title;
            if (v.pickerStyle == PickerStyle::menu) e.actions = {"AXPress", "AXShowMenu"};
            break;
        case ViewKind::slider:
        case ViewKind::stepper:
            e.value = number(v.value);
            e.actions = {"AXIncrement", "AXDecrement"};
            break;
        case ViewKind::progress: e.value = v.indeterminate ? "" : number(v.value); break;
        case ViewKind::textField:
            e.value = v.text;
            if (v.isSearchField) e.subrole = "AXSearchField";
            // The placeholder serves as help only while the field is empty, and an explicit help
            // text wins over it.
            if (v.text.empty()) e.help = e.help.empty() ? v.placeholder : e.help;
            break;
        case ViewKind::timePicker: e.value = v.text; break;
        case ViewKind::button:
        case ViewKind::menu: e.actions = {"AXPress"}; break;
        case ViewKind::scrollView:
        case ViewKind::form:
            e.value = number(n.scrollOffset);
            // Content that fits has no range to scroll, so no scroll actions are offered.
            if (n.scrollRange > 0) e.actions = {"AXScrollUp", "AXScrollDown"};
            break;
        default:
            if (v.onTapAction || v.isFocusable) e.actions = {"AXPress"};
            break;
        }
        // Comes after the switch so that a value set on the view overrides the derived one, even
        // when it is an empty string.
        if (v.accessibilityValueText) e.value = *v.accessibilityValueText;
        if (!v.contextMenuItems.empty()) e.actions.push_back("AXShowMenu");
    }
};

}  // namespace

std::vector<AccessibilityElement> accessibilityOf(const LayoutNode& top, const TextMetrics& metrics,
                                                  const std::unordered_map<const View*, std::string>& paths,
                                                  std::optional<std::string> focused) {
    Builder builder{metrics, paths, std::move(focused), {}};
    builder.visit(top, 0, nullptr);
    // A member of a local isn't moved implicitly on return, so without std::move the whole list
    // would be copied.
    return std::move(builder.out);
}

}  // namespace kelvory::ui
