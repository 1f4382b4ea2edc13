/*
 * Turns a text query into a view of the host's current tree and runs that view's own callback.
 * locate() chooses the part of the tree that is in reach (an open alert, else an open sheet, else
 * the whole root) and searches it with findView(); control() adds the checks for kind and disabled
 * state. The actions mostly follow one order: look up, check, copy the callback out of the view,
 * run it, then settle() to bring the tree up to date. An update may rebuild the tree, so no view
 * found before a settle() is used after it.
 */
#include "platform/ui/ViewDriver.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/ui/ControlActions.hpp"
#include "platform/ui/ViewDump.hpp"

namespace kelvory::ui {
namespace {

// Words for error messages, as in: Can't drag "Wi-Fi": it is a switch, not a slider. Kinds without
// a case of their own, such as a form or a section, read as "view".
const char* kindWord(ViewKind k) {
    switch (k) {
    case ViewKind::toggle: return "switch";
    case ViewKind::picker: return "picker";
    case ViewKind::slider: return "slider";
    case ViewKind::stepper: return "stepper";
    case ViewKind::button: return "button";
    case ViewKind::menu: return "menu";
    case ViewKind::textField: return "text field";
    case ViewKind::timePicker: return "time picker";
    case ViewKind::list: return "list";
    case ViewKind::text: return "text";
    case ViewKind::label: return "label";
    case ViewKind::image: return "image";
    case ViewKind::scrollView: return "scroll view";
    default: return "view";
    }
}

// Compares the whole text, case included. A query starting with '#' is tested against the
// identifier alone, so it never finds a view by label. Neither an empty query nor a bare "#"
// matches anything.
bool matches(const View& v, std::string_view query) {
    if (query.starts_with('#')) return !v.identifier.empty() && v.identifier == query.substr(1);
    return !query.empty() && v.accessibleName() == query;
}

// The first control inside a form row, for finding a control by its row's label.
const View* firstControl(const View& v, bool& disabled) {
    // Depth first, testing a child before its descendants. `disabled` comes in as the state of `v`
    // and is written only when a control is found, so a branch without one leaves the caller's
    // value as it was.
    for (const auto& c : v.children) {
        bool d = disabled || c.isDisabled;
        if (isControl(c.kind)) {
            disabled = d;
            return &c;
        }
        bool inner = d;
        if (const View* found = firstControl(c, inner)) {
            disabled = inner;
            return found;
        }
    }
    return nullptr;
}

// A match with its effective state: `disabled` is true when the view or a view above it in the
// same window is disabled.
struct FoundView {
    const View* view = nullptr;
    bool disabled = false;
};

// Visits the view itself, then its children, footers, popovers and sheets; the first match wins,
// so of two views with the same label the earlier one is found. `hit` is written only when the
// result is true.
bool findView(const View& v, std::string_view query, bool disabledAbove, FoundView& hit) {
    bool disabled = disabledAbove || v.isDisabled;
    if (matches(v, query)) {
        hit = {&v, disabled};
        // A row found by its label stands for its control: "Volume" on a row holding a slider
        // gives the slider. A query by identifier keeps the row itself, and so does a row with no
        // control inside.
        if (v.kind == ViewKind::labeledContent && !query.starts_with('#')) {
            bool d = disabled;
            if (const View* control = firstControl(v, d)) hit = {control, d};
        }
        return true;
    }
    // Tested after matches(), so the menu itself can still be found; pick() then looks through its
    // items.
    if (v.kind == ViewKind::menu) return false;  // a closed menu's items are out of reach
    for (const auto& c : v.children)
        if (findView(c, query, disabled, hit)) return true;
    for (const auto& f : v.footerViews)
        if (findView(f, query, disabled, hit)) return true;
    // A popover is a window of its own: what it shows isn't disabled with the view it points at.
    for (const auto& p : v.popovers)
        if (findView(p.content, query, false, hit)) return true;
    // As with popovers, a sheet's content doesn't take over the disabled state of the view that
    // presents it.
    for (const auto& sh : v.sheets)
        if (findView(sh.content, query, false, hit)) return true;
    return false;
}

// A list's rows: its tagged descendants, outermost first.
void collectRows(const View& v, std::vector<const View*>& rows) {
    // The search stops at a tagged view, so a tag deeper inside a row doesn't make a second row.
    // Untagged containers are looked through, and the list's own tag plays no part.
    for (const auto& c : v.children) {
        if (!c.tag.empty()) rows.push_back(&c);
        else collectRows(c, rows);
    }
}

DriverError error(std::string message) { return DriverError{std::move(message)}; }

}  // namespace

// The result belongs to the host's current tree, so read what you need from it before the next
// action, which may rebuild that tree.
const Alert* ViewDriver::presentedAlert() { return firstAlert(host_.root()); }

const Popover* ViewDriver::presentedPopover() { return firstPopover(host_.root()); }

const Sheet* ViewDriver::presentedSheet() { return firstSheet(host_.root()); }

DriverResult ViewDriver::closePopover() {
    const Popover* popover = presentedPopover();
    if (!popover) return std::unexpected(error("No popover is open"));
    // Copied first, because running it may take the popover out of the tree. A popover without a
    // dismiss action stays as it is, and the call still succeeds.
    auto dismiss = popover->dismiss;
    if (dismiss) dismiss();
    settle();
    return {};
}

// `verb` only words the errors. A disabled view counts as found, with its flag set, and each
// caller decides what that means.
std::expected<ViewDriver::Found, DriverError> ViewDriver::locate(std::string_view query, std::string_view verb) {
    const View& root = host_.root();
    FoundView hit;
    // The alert is tested before the sheet, so it blocks a sheet as well as the page. Fields are
    // searched before buttons, so a label they share finds the field.
    if (const Alert* alert = firstAlert(root)) {
        for (const auto& f : alert->fields)
            if (findView(f, query, false, hit)) return Found{hit.view, hit.disabled};
        for (const auto& b : alert->buttons)
            if (findView(b, query, false, hit)) return Found{hit.view, hit.disabled};
        // Returns here instead of searching on, which is what keeps the page out of reach and
        // tells the caller why.
        return std::unexpected(error(fmt::format("Can't {} \"{}\" while the alert \"{}\" is open", verb, query, alert->title)));
    }
    if (const Sheet* sheet = firstSheet(root)) {
        // The window behind an open sheet is out of reach.
        if (findView(sheet->content, query, false, hit)) return Found{hit.view, hit.disabled};
        return std::unexpected(error(fmt::format("Can't {} \"{}\" while a sheet is open", verb, query)));
    }
    // This search also covers open popovers, since findView() descends into them.
    if (findView(root, query, false, hit)) return Found{hit.view, hit.disabled};
    if (query.starts_with('#')) return std::unexpected(error(fmt::format("No view with the identifier \"{}\"", query.substr(1))));
    return std::unexpected(error(fmt::format("No control labelled \"{}\"", query)));
}

std::expected<ViewDriver::Found, DriverError> ViewDriver::control(std::string_view query, ViewKind kind, std::string_view verb) {
    auto found = locate(query, verb);
    if (!found) return found;
    // The kind is tested before the disabled state, so a disabled view of the wrong kind is
    // reported as the wrong kind.
    if (found->view->kind != kind) {
        return std::unexpected(error(fmt::format("Can't {} \"{}\": it is a {}, not a {}", verb, query,
                                                 kindWord(found->view->kind), kindWord(kind))));
    }
    if (found->disabled) return std::unexpected(error(fmt::format("Can't {} \"{}\": it is disabled", verb, query)));
    return found;
}

// Finds disabled views too. The pointer leads into the current tree, so look the view up again
// after an action.
std::expected<const View*, DriverError> ViewDriver::find(std::string_view query) {
    auto found = locate(query, "find");
    if (!found) return std::unexpected(found.error());
    return found->view;
}

DriverResult ViewDriver::toggle(std::string_view query) {
    auto found = control(query, ViewKind::toggle, "switch");
    if (!found) return std::unexpected(found.error());
    // Handlers are copied out of the view before they run, so they stay alive even if the call
    // leads to a new tree. The driver doesn't change `isOn` itself: it passes the opposite value
    // on, and the page decides what comes of it.
    auto onToggle = found->view->onToggle;
    bool next = !found->view->isOn;
    if (onToggle) onToggle(next);
    settle();
    return {};
}

DriverResult ViewDriver::setOn(std::string_view query, bool on) {
    auto found = control(query, ViewKind::toggle, "switch");
    if (!found) return std::unexpected(found.error());
    // Already in the wanted state: success, with no handler run and no update. The lookup above
    // comes first, so a disabled switch is an error even when it already has that state.
    if (found->view->isOn == on) return {};
    return toggle(query);
}

DriverResult ViewDriver::pick(std::string_view query, std::string_view option) {
    // Uses locate() and not control(), because three kinds are accepted here.
    auto found = locate(query, "pick from");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    if (found->disabled) return std::unexpected(error(fmt::format("Can't pick from \"{}\": it is disabled", query)));

    if (v.kind == ViewKind::picker) {
        // Title and tag both match, but the handler gets the tag: with the title "Dark" and the
        // tag "dark", either query passes on "dark". Picking the option already selected runs the
        // handler again.
        auto it = std::find_if(v.options.begin(), v.options.end(),
                               [&](const Option& o) { return o.title == option || o.tag == option; });
        if (it == v.options.end())
            return std::unexpected(error(fmt::format("\"{}\" has no option \"{}\"", query, option)));
        auto onSelect = v.onSelect;
        std::string tag = it->tag;
        if (onSelect) onSelect(tag);
    } else if (v.kind == ViewKind::menu) {
        const View* item = nullptr;
        bool itemDisabled = false;
        // Only buttons directly under the menu count as items. The first one with the name
        // decides, even when it is disabled.
        for (const auto& c : v.children) {
            if (c.kind == ViewKind::button && c.accessibleName() == option) {
                item = &c;
                itemDisabled = c.isDisabled;
                break;
            }
        }
        if (!item) return std::unexpected(error(fmt::format("The menu \"{}\" has no item \"{}\"", query, option)));
        if (itemDisabled) return std::unexpected(error(fmt::format("The item \"{}\" of \"{}\" is disabled", option, query)));
        auto action = item->action;
        if (action) action();
    } else if (v.kind == ViewKind::list) {
        std::vector<const View*> rows;
        collectRows(v, rows);
        // A row can be named by its tag or by its whole combined text: a row showing "Inbox" and
        // "3" answers to "Inbox, 3", not to "Inbox" alone.
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const View* r) { return r->tag == option || combinedText(*r) == option; });
        if (it == rows.end()) return std::unexpected(error(fmt::format("The list \"{}\" has no row \"{}\"", query, option)));
        if ((*it)->isDisabled) return std::unexpected(error(fmt::format("The row \"{}\" is disabled", option)));
        auto onSelect = v.onSelect;
        std::string tag = (*it)->tag;
        // Unlike a picker without a handler, which is passed over in silence, a list without one
        // is an error, because its rows can't be selected at all.
        if (!onSelect) return std::unexpected(error(fmt::format("The list \"{}\" has no selection", query)));
        onSelect(tag);
    } else {
        return std::unexpected(error(fmt::format("Can't pick from \"{}\": it is a {}, not a picker, menu or list", query,
                                                 kindWord(v.kind))));
    }
    settle();
    return {};
}

DriverResult ViewDriver::type(std::string_view query, std::string_view text) {
    auto found = locate(query, "type into");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    if (v.kind != ViewKind::textField && v.kind != ViewKind::timePicker)
        return std::unexpected(error(fmt::format("Can't type into \"{}\": it is a {}, not a text field", query, kindWord(v.kind))));
    if (found->disabled) return std::unexpected(error(fmt::format("Can't type into \"{}\": it is disabled", query)));
    if (v.kind == ViewKind::timePicker) {
        int h = -1, m = -1;
        std::string t(text);
        char extra = 0;
        // `extra` catches trailing characters: "7:05" reads two fields and passes, "7:05x" reads
        // three and is refused, "7" reads one and is refused. "24:00" fails on the range. The
        // handler then gets the text as typed, not a normalized form.
        if (std::sscanf(t.c_str(), "%d:%d%c", &h, &m, &extra) != 2 || h < 0 || h > 23 || m < 0 || m > 59)
            return std::unexpected(error(fmt::format("\"{}\" is not a time (HH:MM)", text)));
    }
    // Text fields and time pickers report their new text through `onSelect`, as a whole and in one
    // call, not key by key.
    auto onSelect = v.onSelect;
    if (onSelect) onSelect(std::string(text));
    settle();
    return {};
}

DriverResult ViewDriver::submit(std::string_view query) {
    auto found = control(query, ViewKind::textField, "submit");
    if (!found) return std::unexpected(found.error());
    // A text field keeps its submit action in `action`. No text is passed along, so call type()
    // first if the field should change.
    auto action = found->view->action;
    if (action) action();
    settle();
    return {};
}

DriverResult ViewDriver::drag(std::string_view query, std::vector<double> positions) {
    if (positions.empty()) return std::unexpected(error("A drag needs at least one position"));
    // The value of the latest move, kept for the release: `onEditingEnd` gets this, not the raw
    // position.
    double last = 0;
    for (double position : positions) {
        // The slider is found again each time: every move may rebuild the page.
        auto found = control(query, ViewKind::slider, "drag");
        if (!found) return std::unexpected(found.error());
        const View& v = *found->view;
        // Stops NaN and infinity before they reach sliderValue(). Moves before this one have
        // already been delivered to the page by then.
        if (!std::isfinite(position)) return std::unexpected(error(fmt::format("Can't drag \"{}\" to {}", query, position)));
        const double x = sliderValue(v, position);
        last = x;
        auto onValue = v.onValue;
        if (onValue) onValue(x);
        settle();
    }
    // Looked up once more because the last move may have changed the page. If the slider is gone
    // or disabled by now, this is an error and `onEditingEnd` doesn't run.
    auto found = control(query, ViewKind::slider, "drag");
    if (!found) return std::unexpected(found.error());
    auto onEnd = found->view->onEditingEnd;
    if (onEnd) onEnd(last);
    settle();
    return {};
}

DriverResult ViewDriver::increment(std::string_view query) {
    auto found = control(query, ViewKind::stepper, "step");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    // No value means there is no step left in this direction, which is reported as an error
    // without running the handler.
    auto next = stepperValue(v, +1);
    if (!next) return std::unexpected(error(fmt::format("\"{}\" is at its maximum", query)));
    auto onValue = v.onValue;
    if (onValue) onValue(*next);
    settle();
    return {};
}

DriverResult ViewDriver::decrement(std::string_view query) {
    auto found = control(query, ViewKind::stepper, "step");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    // The mirror of increment(): the step goes down, and having no value means the minimum is
    // reached.
    auto next = stepperValue(v, -1);
    if (!next) return std::unexpected(error(fmt::format("\"{}\" is at its minimum", query)));
    auto onValue = v.onValue;
    if (onValue) onValue(*next);
    settle();
    return {};
}

DriverResult ViewDriver::press(std::string_view query) {
    // Fetched before the action can close it. While an alert is open locate() searches nothing
    // else, so with an alert here the button found below is one of the alert's own.
    const Alert* alert = presentedAlert();
    auto found = control(query, ViewKind::button, "press");
    if (!found) return std::unexpected(found.error());
    auto action = found->view->action;
    // An alert's button closes the alert after its action.
    Action dismiss = alert ? alert->dismiss : Action{};
    // Both callbacks were copied beforehand, since the action may change the tree that held the
    // alert. The tree is settled once, after both have run.
    if (action) action();
    if (dismiss) dismiss();
    settle();
    return {};
}

DriverResult ViewDriver::dragGesture(std::string_view query, std::vector<Point> locations) {
    auto found = locate(query, "drag");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    // Any kind of view will do, as long as it handles one of the two drag events.
    if (!v.onDragChanged && !v.onDragEnded)
        return std::unexpected(error(fmt::format("Can't drag \"{}\": it has no drag gesture", query)));
    if (found->disabled) return std::unexpected(error(fmt::format("Can't drag \"{}\": it is disabled", query)));
    // No locations means no gesture, which counts as success here; drag() treats an empty list as
    // an error.
    if (locations.empty()) return {};
    // Copied once for the whole gesture. The view isn't looked up again between moves as a slider
    // is in drag(), so later moves go to these same handlers.
    auto changed = v.onDragChanged;
    auto ended = v.onDragEnded;
    const double minimum = v.minimumDragDistance;
    const Point start = locations.front();
    bool started = false;
    for (const auto& at : locations) {
        // The distance counts only until the gesture starts. With a minimum of 10 and x positions
        // 0, 6, 12, 3 the first two are skipped, then 12 and 3 are both delivered, though 3 is
        // close to the start again. A minimum of 0 starts at the first location.
        if (!started && std::hypot(at.x - start.x, at.y - start.y) < minimum) continue;
        started = true;
        if (changed) changed(at);
        settle();
    }
    // A gesture that never started doesn't end either, so `onDragEnded` stays silent when all
    // moves were too short.
    if (started && ended) ended(locations.back());
    settle();
    return {};
}

DriverResult ViewDriver::chooseAction(std::string_view query, std::string_view title) {
    auto found = locate(query, "open the menu of");
    if (!found) return std::unexpected(found.error());
    for (const auto& entry : found->view->contextMenuItems) {
        // The first entry with the title decides. The title is looked for before the disabled
        // test, so an unknown title is reported as such even on a disabled view.
        if (entry.title != title) continue;
        if (found->disabled || entry.isDisabled)
            return std::unexpected(error(fmt::format("Can't choose \"{}\" of \"{}\": it is disabled", title, query)));
        auto action = entry.action;
        if (action) action();
        settle();
        return {};
    }
    return std::unexpected(error(fmt::format("\"{}\" has no action \"{}\"", query, title)));
}

DriverResult ViewDriver::click(std::string_view query) {
    auto found = locate(query, "click");
    if (!found) return std::unexpected(found.error());
    const View& v = *found->view;
    if (found->disabled) return std::unexpected(error(fmt::format("Can't click \"{}\": it is disabled", query)));
    const bool takesFocus = v.isFocusable || v.kind == ViewKind::textField;
    if (!takesFocus && !v.onTapAction)
        return std::unexpected(error(fmt::format("Clicking \"{}\" does nothing: it takes no focus and has no tap", query)));
    // Copied before the focus changes, so nothing has to be read from the view after that.
    auto tap = v.onTapAction;
    if (takesFocus) host_.focus(v);  // focus comes with the mouse going down, the tap with it going up
    if (tap) tap();
    settle();
    return {};
}

DriverResult ViewDriver::pressKey(std::string_view key) {
    // Two different failures: nothing has focus, or no view took the key. The tree is settled only
    // after a key was taken.
    if (!host_.focusedView()) return std::unexpected(error(fmt::format("Nothing has keyboard focus for the key {}", key)));
    if (!host_.pressKey(key)) return std::unexpected(error(fmt::format("The focused view doesn't take the key {}", key)));
    settle();
    return {};
}

DriverResult ViewDriver::pressKey(std::string_view query, std::string_view key) {
    auto found = locate(query, "press a key in");
    if (!found) return std::unexpected(found.error());
    // click() would also accept a view that only has a tap, and the key would then go to whatever
    // had focus before; this check rules that out.
    if (!found->view->isFocusable) return std::unexpected(error(fmt::format("\"{}\" can't take keyboard focus", query)));
    // Also brings the error for a disabled view. It settles the tree, so `found` must not be used
    // below this line.
    if (auto clicked = click(query); !clicked) return clicked;
    if (!host_.pressKey(key)) return std::unexpected(error(fmt::format("\"{}\" doesn't take the key {}", query, key)));
    settle();
    return {};
}

DriverResult ViewDriver::scrollTo(std::string_view query, ScrollAnchor edge) {
    auto found = locate(query, "scroll");
    if (!found) return std::unexpected(found.error());
    // The disabled flag isn't looked at, so a disabled scroll view can still be scrolled.
    if (found->view->kind != ViewKind::scrollView)
        return std::unexpected(error(fmt::format("Can't scroll \"{}\": it is a {}, not a scroll view", query,
                                                 kindWord(found->view->kind))));
    host_.scrollTo(*found->view, edge);
    return {};
}

}  // namespace kelvory::ui
