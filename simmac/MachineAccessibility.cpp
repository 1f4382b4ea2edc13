// Accessibility in the simulated Mac: every running application's elements (the application,
// its windows and what fills them, its menu-bar extras and their menus, and elements a test
// adds), their attributes and actions, the system-wide hit test, and the behaviours of
// applications that hang, answer late, miss the focus, raise themselves or refuse activation.
//
// simmac never waits: a reply says when the application would have answered ("after", or
// "hung" for never) and the caller's side waits out its own messaging time-out.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/MachineJSON.hpp"

namespace kelvory::simmac {

using nlohmann::json;
using Kind = AXElementRef::Kind;

namespace {

// The size a status item's menu reports, and the size of the window opened for a menu shown as a
// window. Both places must use the same numbers, and neither depends on how many items the menu
// holds.
constexpr double kMenuWidth = 220, kMenuHeight = 180;

// The names kinds have in requests and replies. kindName and kindNamed both read this table, so a
// new kind needs a row here: without one it would be written as "systemWide" and its own name
// would be rejected when a client sends it.
const std::vector<std::pair<Kind, const char*>> kKindNames = {
    {Kind::systemWide, "systemWide"}, {Kind::application, "application"}, {Kind::window, "window"},
    {Kind::content, "content"},       {Kind::extrasBar, "extrasBar"},     {Kind::extra, "extra"},
    {Kind::menu, "menu"},             {Kind::node, "node"},
};

// The form in which a client holds an element between calls, for example {"kind": "window", "pid":
// 501, "id": 104}. It carries no state, so each later call has to look the element up again;
// refFromJSON reads it back.
json refJSON(const AXElementRef& ref) { return {{"kind", kindName(ref.kind)}, {"pid", ref.pid}, {"id", ref.id}}; }
// Elements, points and sizes travel in an object with one telling key, so a reader can tell a
// point from a size although both are two numbers. Texts, booleans and lists go as plain JSON.
json elementValue(const AXElementRef& ref) { return {{"element", refJSON(ref)}}; }
json pointValue(double x, double y) { return {{"point", {x, y}}}; }
json sizeValue(double w, double h) { return {{"size", {w, h}}}; }

// Reads what refJSON writes. An absent pid or id counts as 0, as the system-wide element has them,
// but one that is present and not a whole number spoils the whole reference. Whether the element
// exists is not checked here; ownerOf does that.
std::optional<AXElementRef> refFromJSON(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::nullopt;
    auto k = kindNamed(kind->get<std::string>());
    if (!k) return std::nullopt;
    AXElementRef ref{*k, 0, 0};
    if (auto pid = value.find("pid"); pid != value.end()) {
        if (!pid->is_number_integer()) return std::nullopt;
        ref.pid = pid->get<int>();
    }
    if (auto id = value.find("id"); id != value.end()) {
        if (!id->is_number_integer()) return std::nullopt;
        ref.id = id->get<int>();
    }
    return ref;
}

// A value a client sent: {"point": [x, y]}, {"size": [w, h]}, {"element": ref}, a bool...
std::optional<Point> pointIn(const json& value, const char* key) {
    if (!value.is_object() || !value.contains(key)) return std::nullopt;
    const auto& pair = value[key];
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) return std::nullopt;
    Point p{pair[0].get<double>(), pair[1].get<double>()};
    // A json value built in-process can hold NaN or infinity. Either would spread through the
    // frame arithmetic and make every later comparison with that frame meaningless.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    return p;
}

// What one call came to: an Accessibility error code and, on success, a value. A default Answer is
// success with a null value, which is what set and perform return when there is nothing to tell.
struct Answer {
    int error = ax::success;
    json value;
    static Answer fail(int code) { return {code, nullptr}; }
};

// The machine keeps menus in a JSON object, whose keys must be text, so item 12 is found under
// "12".
std::string menuKey(int item) { return std::to_string(item); }

}  // namespace

// The inverse of kindNamed for kinds in the table; a kind without a row comes out as "systemWide".
std::string kindName(AXElementRef::Kind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    return "systemWide";
}

// Matches the exact spelling, case included. An unknown name gives nothing instead of a default,
// so refFromJSON can refuse the reference.
std::optional<AXElementRef::Kind> kindNamed(const std::string& name) {
    for (const auto& [k, n] : kKindNames)
        if (name == n) return k;
    return std::nullopt;
}

// One client's Accessibility call against the machine's state.
class AccessibilityCalls {
public:
    // Keeps references to the machine and its Accessibility state, so it must not outlive the
    // machine. It holds nothing of its own between calls, and one is made for each request.
    explicit AccessibilityCalls(Machine& machine) : m_(machine), ax_(machine.ax_) {}

    json call(const ClientInfo& caller, const json& request);
    json tree(std::optional<int> pid) const;

    // ---- geometry: Accessibility counts y down from the top of the primary screen
    double top() const { return m_.screens_.front().frame.maxY(); }
    // Flips a rectangle from y up to y down. On a primary screen 982 high, a window at y 600 and
    // 300 high has its top edge at 900, so it is reported at 982 - 900 = 82. fromAX turns that
    // back: 982 - 82 - 300 = 600. Both need at least one screen, because top() reads the first.
    Rect toAX(const Rect& r) const { return {r.x, top() - r.maxY(), r.width, r.height}; }
    Rect fromAX(const Rect& r) const { return {r.x, top() - r.y - r.height, r.width, r.height}; }

    // An application the window server still lists after it terminated counts as gone. Callers
    // that dereference the result rely on ownerOf having asked this first.
    const RunningApplication* running(int pid) const {
        const auto* app = m_.windows_.application(pid);
        return app && !app->terminated ? app : nullptr;
    }

    // The frame as the application reports it, which its behaviour may shift from the real one.
    // Setting a position takes the same offset off again, so the two must change together.
    Rect windowFrame(const Window& w) const {
        Rect r = toAX(w.frame);
        const auto& offset = ax_.behaviour(w.owner).frameOffset;
        r.x += offset.x;
        r.y += offset.y;
        return r;
    }
    // The window without its title bar. With y down the bar is at the top, so the content starts
    // lower: were the bar 28 high, a titled window at y 82 and 300 high would have content at y
    // 110, 272 high. A window shorter than the bar gets content of height 0 at its bottom edge.
    Rect contentFrame(const Window& w) const {
        Rect r = windowFrame(w);
        if (w.hasStyle("titled")) {
            r.y += std::min(kTitleBarHeight, r.height);
            r.height = std::max(0.0, r.height - kTitleBarHeight);
        }
        return r;
    }

    // The controls a window's owner published, with their frames on the screen (y down): the
    // owner lays them out in its content size, the screen shows that content in the window's.
    json controlsOf(const Window& w) const {
        // These controls appear in the tree but not among the elements copy or elementAt return. A
        // window whose owner published none gives an empty list.
        json list = json::array();
        auto at = ax_.controls.find(w.number);
        if (at == ax_.controls.end()) return list;
        const Rect content = contentFrame(w);
        const auto& published = at->second.content;
        // Scale from the owner's layout to the window's current content. Published 400 wide and
        // shown 800 wide gives 2, so a control at x 10 and 50 wide lands 20 from the content's
        // left edge, 100 wide. A published size of 0 keeps the scale at 1 and avoids a division by
        // zero.
        const double sx = published.width > 0 ? content.width / published.width : 1;
        const double sy = published.height > 0 ? content.height / published.height : 1;
        for (const auto& e : at->second.elements) {
            auto entry = toJSON(e);
            entry["frame"] = {content.x + e.frame.x * sx, content.y + e.frame.y * sy, e.frame.width * sx, e.frame.height * sy};
            list.push_back(std::move(entry));
        }
        return list;
    }

    // Where the bar shows an item now, y down; zero while it has no frame.
    Rect barFrame(const StatusItem& item) const {
        // A frame given in the item's facts wins over the bar's own. It is returned without a
        // flip, so it has to be y down already.
        if (auto facts = ax_.extras.find(item.id); facts != ax_.extras.end() && facts->second.frame) return *facts->second.frame;
        auto frame = m_.statusBar_.frame(item.id, m_.time());
        return frame ? toAX(*frame) : Rect{};
    }
    // What Accessibility reports: the bar's frame, caught up after the owner's lag.
    Rect extraFrame(const StatusItem& item) {
        const double now = m_.time();
        const Rect target = barFrame(item);
        // try_emplace leaves an existing entry alone, so the frame reported so far survives. On
        // the first read, target and reported are the same, and the item shows its true place
        // without any lag.
        auto [at, fresh] = ax_.extraFrames.try_emplace(item.id, AccessibilityState::LaggedFrame{target, target, now});
        auto& lagged = at->second;
        if (!fresh && !(lagged.target == target)) {
            // The lag runs from the read that notices the move, not from the move itself. With a
            // lag of 0.5, a change from x 1200 to 1170 noticed at time 10 is still reported as
            // 1200 until 10.5. Another move within that time starts the wait over.
            lagged.target = target;
            lagged.since = now;
        }
        // With a lag of 0 this holds in the very read that noticed the change, so the new frame is
        // reported at once.
        if (now - lagged.since >= ax_.behaviour(item.owner).frameLag) lagged.reported = lagged.target;
        return lagged.reported;
    }

    // Decides which windows the hit test can find. A fully transparent window lets the point
    // through to what lies behind it, as do hidden and miniaturized ones.
    bool onScreen(const Window& w) const {
        const auto* app = running(w.owner);
        return app && !app->hidden && w.visible && !w.miniaturized && w.alpha > 0;
    }

    // Leaves out invisible items, so they vanish from the children of the extras bar and from the
    // tree. A reference a client already holds to such an item still resolves, because ownerOf
    // doesn't look at visibility.
    std::vector<const StatusItem*> extrasOf(int pid) const {
        std::vector<const StatusItem*> list;
        for (const auto* item : m_.statusBar_.items())
            if (item->owner == pid && item->visible) list.push_back(item);
        return list;
    }

    // Keeps the window server's order, which therefore becomes the order of AXWindows.
    // Miniaturized windows aren't filtered out here; the two lookups below skip them themselves.
    std::vector<const Window*> windowsOf(int pid) const {
        std::vector<const Window*> list;
        for (const auto* w : m_.windows_.orderedWindows())
            if (w->owner == pid && w->visible) list.push_back(w);
        return list;
    }

    // The application's own key window, whether or not the application is frontmost. With the key
    // window miniaturized there is no focused window, and copy answers noValue.
    std::optional<int> focusedWindowOf(int pid) const {
        for (const auto* w : windowsOf(pid))
            if (w->isKey && !w->miniaturized) return w->number;
        return std::nullopt;
    }
    std::optional<int> mainWindowOf(int pid) const {
        for (const auto* w : windowsOf(pid))
            if (w->isMain && !w->miniaturized) return w->number;
        return std::nullopt;
    }

    // The open menu is null while none is open, and its item may be no whole number. Both give
    // nothing, which compares unequal to any item id in the checks that use this.
    std::optional<int> openMenuItem() const {
        const auto& open = *m_.openMenu_;
        if (!open.is_object() || !open.contains("item") || !open["item"].is_number_integer()) return std::nullopt;
        return open["item"].get<int>();
    }

    // The process that answers for an element, or none when the element is gone.
    std::optional<int> ownerOf(const AXElementRef& ref) const {
        // This is the gate for the other methods: copy, set and perform dereference the
        // application, window, item or node without a check of their own, so call() must get an
        // owner from here first. The owner has to match the pid in the reference too, so a
        // reference with the wrong pid counts as gone.
        switch (ref.kind) {
            // No process stands behind the system-wide element. call() takes the 0 to mean that
            // nobody's hang or delay applies.
            case Kind::systemWide: return 0;
            case Kind::application:
            case Kind::extrasBar: return running(ref.pid) ? std::optional(ref.pid) : std::nullopt;
            case Kind::window:
            case Kind::content: {
                const auto* w = m_.windows_.window(ref.id);
                return w && w->owner == ref.pid && running(ref.pid) ? std::optional(ref.pid) : std::nullopt;
            }
            case Kind::extra: {
                const auto* item = m_.statusBar_.find(ref.id);
                return item && item->owner == ref.pid && running(ref.pid) ? std::optional(ref.pid) : std::nullopt;
            }
            case Kind::menu: {
                const auto* item = m_.statusBar_.find(ref.id);
                // A menu element lives just as long as its item's menu is open. Once another menu
                // opens or this one closes, a reference to it is invalid.
                return item && item->owner == ref.pid && openMenuItem() == ref.id && running(ref.pid) ? std::optional(ref.pid)
                                                                                                     : std::nullopt;
            }
            case Kind::node: {
                auto at = ax_.nodes.find(ref.id);
                return at != ax_.nodes.end() && at->second.pid == ref.pid && running(ref.pid) ? std::optional(ref.pid)
                                                                                             : std::nullopt;
            }
        }
        return std::nullopt;
    }

    // This list is the answer to "names" and also the gate in copy and set. A name handled in copy
    // but not listed here is never reached, and a name added here needs its own branch in copy,
    // because the last branch of several kinds answers for whatever name is left.
    std::vector<std::string> attributeNames(const AXElementRef& ref) const {
        switch (ref.kind) {
            case Kind::systemWide: return {"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
            case Kind::application:
                return {"AXRole", "AXRoleDescription", "AXTitle", "AXChildren", "AXWindows", "AXFocusedWindow", "AXMainWindow",
                        "AXFocusedUIElement", "AXFrontmost", "AXHidden", "AXExtrasMenuBar"};
            case Kind::window:
                return {"AXRole", "AXSubrole", "AXRoleDescription", "AXTitle", "AXPosition", "AXSize", "AXParent", "AXChildren",
                        "AXMain", "AXFocused", "AXMinimized", "AXTopLevelUIElement"};
            case Kind::content:
                return {"AXRole", "AXPosition", "AXSize", "AXParent", "AXChildren", "AXWindow", "AXTopLevelUIElement"};
            case Kind::extrasBar: return {"AXRole", "AXParent", "AXChildren"};
            case Kind::extra:
                return {"AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXIdentifier", "AXPosition", "AXSize", "AXParent",
                        "AXChildren", "AXEnabled", "AXValue", "AXHelp"};
            case Kind::menu: return {"AXRole", "AXPosition", "AXSize", "AXParent", "AXChildren"};
            case Kind::node:
                return {"AXRole", "AXSubrole", "AXTitle", "AXPosition", "AXSize", "AXParent", "AXChildren", "AXWindow"};
        }
        return {};
    }

    // As with attributes, the list is both the answer to "actions" and the gate in perform. Kinds
    // that fall to the default have no actions.
    std::vector<std::string> actionNames(const AXElementRef& ref) const {
        switch (ref.kind) {
            case Kind::window: return {"AXRaise"};
            case Kind::extra: {
                auto at = ax_.extras.find(ref.id);
                // An item nobody described gets the actions a default ExtraFacts has, not an empty
                // list.
                return at == ax_.extras.end() ? ExtraFacts{}.actions : at->second.actions;
            }
            case Kind::menu: return {"AXCancel"};
            // at() throws for an unknown node, so the reference must have passed ownerOf.
            case Kind::node: return ax_.nodes.at(ref.id).actions;
            default: return {};
        }
    }

    Answer copy(const AXElementRef& ref, const std::string& name);
    Answer set(const AXElementRef& ref, const std::string& name, const json& value);
    Answer perform(const AXElementRef& ref, const std::string& action);
    std::optional<AXElementRef> elementAt(Point p, std::optional<int> onlyPid);

    Answer press(const StatusItem& item);
    void closeOpenMenu();
    Answer activate(int pid);

private:
    Machine& m_;
    AccessibilityState& ax_;
};

Answer AccessibilityCalls::copy(const AXElementRef& ref, const std::string& name) {
    const auto names = attributeNames(ref);
    // An attribute the kind doesn't have is unsupported, while one it has but can't fill now
    // answers noValue. Clients see the two as different errors.
    if (std::find(names.begin(), names.end(), name) == names.end()) return Answer::fail(ax::attributeUnsupported);
    auto have = [](json v) { return Answer{ax::success, std::move(v)}; };
    auto none = [] { return Answer::fail(ax::noValue); };
    auto elements = [](const std::vector<AXElementRef>& refs) {
        json list = json::array();
        for (const auto& r : refs) list.push_back(elementValue(r));
        return list;
    };
    const int pid = ref.pid;

    switch (ref.kind) {
        case Kind::systemWide: {
            if (name == "AXRole") return have("AXSystemWide");
            const auto front = m_.windows_.frontmost();
            // The window server may name a frontmost process that has already terminated; then
            // nothing has the focus.
            if (!front || !running(*front)) return none();
            if (name == "AXFocusedApplication") return have(elementValue({Kind::application, *front, 0}));
            // The focused element is the content of the frontmost application's key window, not
            // the window itself. Added nodes are never reported as focused.
            auto focused = focusedWindowOf(*front);
            return focused ? have(elementValue({Kind::content, *front, *focused})) : none();
        }
        case Kind::application: {
            const auto& app = *running(pid);
            if (name == "AXRole") return have("AXApplication");
            if (name == "AXRoleDescription") return have("application");
            if (name == "AXTitle") return app.localizedName.empty() ? none() : have(app.localizedName);
            if (name == "AXFrontmost") return have(m_.windows_.frontmost() == pid);
            if (name == "AXHidden") return have(app.hidden);
            // The extras bar exists just while the application has a visible status item. The same
            // test decides whether it is listed among the children below.
            if (name == "AXExtrasMenuBar") return extrasOf(pid).empty() ? none() : have(elementValue({Kind::extrasBar, pid, 0}));
            if (name == "AXWindows" || name == "AXChildren") {
                std::vector<AXElementRef> refs;
                for (const auto* w : windowsOf(pid)) refs.push_back({Kind::window, pid, w->number});
                // AXWindows holds the windows alone; AXChildren is the same list with the extras
                // bar at its end.
                if (name == "AXChildren" && !extrasOf(pid).empty()) refs.push_back({Kind::extrasBar, pid, 0});
                return have(elements(refs));
            }
            // Three names are left here: the main window, the focused window and the focused
            // element. The last two start from the same window, but the focused element is
            // answered with its content.
            auto window = name == "AXMainWindow" ? mainWindowOf(pid) : focusedWindowOf(pid);
            if (!window) return none();
            return have(elementValue({name == "AXFocusedUIElement" ? Kind::content : Kind::window, pid, *window}));
        }
        case Kind::window:
        case Kind::content: {
            const auto& w = *m_.windows_.window(ref.id);
            const bool content = ref.kind == Kind::content;
            const Rect frame = content ? contentFrame(w) : windowFrame(w);
            if (name == "AXPosition") return have(pointValue(frame.x, frame.y));
            if (name == "AXSize") return have(sizeValue(frame.width, frame.height));
            if (name == "AXTopLevelUIElement" || name == "AXWindow") return have(elementValue({Kind::window, pid, w.number}));
            if (name == "AXParent")
                return have(elementValue(content ? AXElementRef{Kind::window, pid, w.number} : AXElementRef{Kind::application, pid, 0}));
            if (name == "AXChildren") {
                // A window's single child is its content. Added nodes hang from the content, and
                // those that name a parent are left out here because they show up under that
                // parent instead.
                std::vector<AXElementRef> refs;
                if (!content) refs.push_back({Kind::content, pid, w.number});
                for (const auto& [id, node] : ax_.nodes)
                    if (node.pid == pid && node.window == w.number && !node.parent && content) refs.push_back({Kind::node, pid, id});
                return have(elements(refs));
            }
            // For content only the role is left at this point, since the branches above took its
            // other attributes. Those below are for the window alone.
            if (content) return have("AXGroup");  // AXRole
            if (name == "AXRole") return have("AXWindow");
            // The order matters: a window at the pop-up menu level is AXUnknown even when it has
            // the utility or titled style, and a floating one is told apart before its title bar
            // is looked at.
            if (name == "AXSubrole") {
                if (w.level == kPopUpMenuWindowLevel) return have("AXUnknown");
                if (w.hasStyle("utility") || w.level == kFloatingWindowLevel) return have("AXFloatingWindow");
                return have(w.hasStyle("titled") ? "AXStandardWindow" : "AXDialog");
            }
            if (name == "AXRoleDescription") return have("standard window");
            if (name == "AXTitle") return have(w.title);
            if (name == "AXMain") return have(w.isMain);
            // Being key within its application isn't enough; the application must be frontmost
            // too. So every application may have a main window, but at most one application has a
            // window with AXFocused true.
            if (name == "AXFocused") return have(w.isKey && m_.windows_.frontmost() == pid);
            if (name == "AXMinimized") return have(w.miniaturized);
            return none();
        }
        case Kind::extrasBar: {
            if (name == "AXRole") return have("AXMenuBar");
            if (name == "AXParent") return have(elementValue({Kind::application, pid, 0}));
            std::vector<AXElementRef> refs;
            for (const auto* item : extrasOf(pid)) refs.push_back({Kind::extra, pid, item->id});
            return have(elements(refs));
        }
        case Kind::extra: {
            const auto& item = *m_.statusBar_.find(ref.id);
            const auto facts = ax_.extras.contains(item.id) ? ax_.extras.at(item.id) : ExtraFacts{};
            if (name == "AXRole") return have("AXMenuBarItem");
            if (name == "AXSubrole") return have("AXMenuExtra");
            if (name == "AXTitle") return item.title.empty() ? none() : have(item.title);
            if (name == "AXDescription") {
                // A description given in the facts wins even when it is empty, and is then
                // reported as an empty text. Without one, the item's label is used, and an empty
                // label means no value.
                if (facts.description) return have(*facts.description);
                return item.accessibilityLabel.empty() ? none() : have(item.accessibilityLabel);
            }
            if (name == "AXIdentifier") return facts.identifier.empty() ? none() : have(facts.identifier);
            if (name == "AXEnabled") return have(true);
            // The button's accessibility value and its tool tip, as the system reads them.
            if (name == "AXValue") return item.look.accessibilityValue.empty() ? none() : have(item.look.accessibilityValue);
            if (name == "AXHelp") return item.look.toolTip.empty() ? none() : have(item.look.toolTip);
            if (name == "AXParent") return have(elementValue({Kind::extrasBar, pid, 0}));
            if (name == "AXChildren") {
                std::vector<AXElementRef> refs;
                // A menu shown as a window of its own is found among the application's windows, so
                // it isn't listed here as a child as well.
                if (openMenuItem() == item.id && !m_.openMenu_->contains("window")) refs.push_back({Kind::menu, pid, item.id});
                return have(elements(refs));
            }
            // Position and size are left. Both go through the lagged frame, and reading either one
            // moves that lag along.
            const Rect frame = extraFrame(item);
            return name == "AXPosition" ? have(pointValue(frame.x, frame.y)) : have(sizeValue(frame.width, frame.height));
        }
        case Kind::menu: {
            const auto& item = *m_.statusBar_.find(ref.id);
            // The menu hangs from the frame the item reports, so it shares the item's lag. With y
            // down, maxY is the item's lower edge: an item at y 0 and 24 high has its menu at y
            // 24.
            const Rect anchor = extraFrame(item);
            if (name == "AXRole") return have("AXMenu");
            if (name == "AXParent") return have(elementValue({Kind::extra, pid, item.id}));
            // The menu's items aren't exposed as elements, so the list is empty however many the
            // menu has.
            if (name == "AXChildren") return have(json::array());
            if (name == "AXPosition") return have(pointValue(anchor.x, anchor.maxY()));
            return have(sizeValue(kMenuWidth, kMenuHeight));
        }
        case Kind::node: {
            const auto& node = ax_.nodes.at(ref.id);
            // Lets a test play an application that answers badly. The name stays in the attribute
            // list, but reading it gives noValue, or below a text where, say, a point is expected.
            // A name in both lists is withheld.
            if (std::ranges::find(node.withheld, name) != node.withheld.end()) return none();
            if (std::ranges::find(node.mistyped, name) != node.mistyped.end()) return have("mistyped");
            if (name == "AXRole") return have(node.role);
            if (name == "AXSubrole") return node.subrole.empty() ? none() : have(node.subrole);
            if (name == "AXTitle") return node.title.empty() ? none() : have(node.title);
            if (name == "AXPosition") return node.frame ? have(pointValue(node.frame->x, node.frame->y)) : none();
            if (name == "AXSize") return node.frame ? have(sizeValue(node.frame->width, node.frame->height)) : none();
            // An explicit parent comes first, then the content of the node's window. A node with
            // neither is still reachable by its reference, but has no parent to report.
            if (name == "AXParent") {
                if (node.parent) return have(elementValue(*node.parent));
                if (node.window) return have(elementValue({Kind::content, pid, *node.window}));
                return none();
            }
            if (name == "AXWindow") return node.window ? have(elementValue({Kind::window, pid, *node.window})) : none();
            // Nodes keep no list of their children, so those that name this one as parent are
            // searched for. A child thus appears or disappears as soon as its own parent changes.
            std::vector<AXElementRef> refs;
            for (const auto& [id, other] : ax_.nodes)
                if (other.parent == ref) refs.push_back({Kind::node, other.pid, id});
            return have(elements(refs));
        }
    }
    return none();
}

Answer AccessibilityCalls::activate(int pid) {
    // Checked before anything changes, so a refusal leaves the frontmost application as it was and
    // sends no event.
    if (ax_.behaviour(pid).refusesActivation) return Answer::fail(ax::failure);
    // Read before activating, as afterwards the window server would name the new application and
    // the deactivation couldn't tell whose it is.
    const auto previous = m_.windows_.frontmost();
    if (!m_.windows_.activate(pid, m_.time())) return Answer::fail(ax::failure);
    // Activating the application that is already frontmost succeeds without events. Otherwise the
    // old one hears of its loss before the new one hears of its turn.
    if (previous != pid) {
        if (previous) m_.emit({{"event", "app.deactivated"}, {"pid", *previous}});
        m_.emit({{"event", "app.activated"}, {"pid", pid}});
    }
    return {};
}

Answer AccessibilityCalls::set(const AXElementRef& ref, const std::string& name, const json& value) {
    const auto names = attributeNames(ref);
    if (std::find(names.begin(), names.end(), name) == names.end()) return Answer::fail(ax::attributeUnsupported);
    const int pid = ref.pid;
    // Takes a window just when it still exists and belongs to the application being set. Anything
    // else, content elements included, becomes illegalArgument at the caller.
    auto windowIn = [&](const json& v) -> std::optional<int> {
        if (!v.is_object() || !v.contains("element")) return std::nullopt;
        auto target = refFromJSON(v["element"]);
        if (!target || target->kind != Kind::window || target->pid != pid || !ownerOf(*target)) return std::nullopt;
        return target->id;
    };
    if (ref.kind == Kind::application) {
        if (name == "AXFrontmost") {
            if (!value.is_boolean()) return Answer::fail(ax::illegalArgument);
            // Setting false is accepted and changes nothing; an application leaves the front when
            // another one is activated.
            return value.get<bool>() ? activate(pid) : Answer{};
        }
        if (name == "AXHidden") {
            if (!value.is_boolean()) return Answer::fail(ax::illegalArgument);
            value.get<bool>() ? m_.windows_.hide(pid) : m_.windows_.unhide(pid);
            m_.emit({{"event", value.get<bool>() ? "app.hidden" : "app.unhidden"}, {"pid", pid}});
            return {};
        }
        if (name == "AXFocusedWindow" || name == "AXMainWindow") {
            auto number = windowIn(value);
            if (!number) return Answer::fail(ax::illegalArgument);
            // Whether the focus was missed isn't told: the answer is success either way. A client
            // finds out by reading the attribute back. Both attributes lead to the same call, so
            // setting the focused window also sets the main one.
            m_.focusWindow(*number);
            return {};
        }
        return Answer::fail(ax::attributeUnsupported);
    }
    if (ref.kind == Kind::window) {
        auto& w = *m_.windows_.window(ref.id);
        if (name == "AXMain" || name == "AXFocused") {
            if (!value.is_boolean()) return Answer::fail(ax::illegalArgument);
            // As with AXFrontmost, false succeeds without effect.
            if (value.get<bool>()) m_.focusWindow(w.number);
            return {};
        }
        if (name == "AXMinimized") {
            if (!value.is_boolean()) return Answer::fail(ax::illegalArgument);
            m_.windows_.setMiniaturized(w.number, value.get<bool>());
            m_.emit({{"event", value.get<bool>() ? "window.miniaturized" : "window.deminiaturized"}, {"number", w.number}, {"owner", pid}});
            return {};
        }
        if (name == "AXPosition" || name == "AXSize") {
            auto p = pointIn(value, name == "AXPosition" ? "point" : "size");
            if (!p) return Answer::fail(ax::illegalArgument);
            // Starts from the reported frame, y down, and changes only the half that was set.
            // Because the flip back comes after, a resize keeps the top edge: on a screen 982
            // high, a window at y 600 and 300 high made 400 high ends at y 982 - 82 - 400 = 500,
            // its top still at 900.
            Rect frame = windowFrame(w);
            if (name == "AXPosition") {
                frame.x = p->x;
                frame.y = p->y;
            } else {
                // A smaller size is raised to the window's minimum and still answered with
                // success, so the size read back may differ from the one asked for.
                frame.width = std::max(p->x, w.minWidth);
                frame.height = std::max(p->y, w.minHeight);
            }
            // Takes off what windowFrame added. With an offset of 5, a position of 100 is stored
            // as 95 and read back as 100; without this step each set would push the window further
            // by the offset.
            const auto& offset = ax_.behaviour(pid).frameOffset;
            frame.x -= offset.x;
            frame.y -= offset.y;
            w.frame = fromAX(frame);
            m_.emit({{"event", "window.frameChanged"}, {"number", w.number}, {"owner", pid}, {"frame", toJSON(w.frame)}});
            return {};
        }
    }
    // Reached for attributes that can be read but not set, and for any attribute of the kinds
    // handled by neither branch above.
    return Answer::fail(ax::attributeUnsupported);
}

void AccessibilityCalls::closeOpenMenu() {
    auto& open = *m_.openMenu_;
    // With no menu open there is nothing to close and no event is sent, so callers needn't ask
    // first.
    if (!open.is_object()) return;
    // A menu that press() showed as a window takes that window with it; otherwise the window would
    // stay on the screen with no menu behind it.
    if (open.contains("window") && open["window"].is_number_integer()) m_.windows_.close(open["window"].get<int>());
    // The event names the item and owner, so they are copied before the state is cleared. Clearing
    // comes first so that whoever hears the event finds no menu open.
    const json closed = open;
    open = nullptr;
    m_.emit({{"event", "menu.closed"}, {"item", closed["item"]}, {"owner", closed["owner"]}});
}

Answer AccessibilityCalls::press(const StatusItem& item) {
    const auto facts = ax_.extras.contains(item.id) ? ax_.extras.at(item.id) : ExtraFacts{};
    // Not null here: the one caller is perform, and call() has by then had the owner confirmed as
    // running.
    const auto* app = running(item.owner);
    const std::string key = menuKey(item.id);
    // A real process's item opens the menu it set; one without a menu hears of the click.
    if (!app->fixture && !m_.menus_->contains(key)) {
        m_.emit({{"event", "statusitem.clicked"}, {"item", item.id}, {"owner", item.owner}});
        return {};
    }
    // Comes after the click event above, so a real process's item without a menu still reports its
    // click even when its facts say none.
    if (facts.press == ExtraFacts::Press::none) return {};
    // One menu is open at a time. The old one closes, with its event, before the new one replaces
    // it, and pressing the item whose menu is already open closes and reopens it.
    closeOpenMenu();
    // A menu is a list of items everywhere else (a fixture's item without one opens it empty).
    json menu = m_.menus_->contains(key) ? (*m_.menus_)[key] : json::array();
    json open = {{"item", item.id}, {"owner", item.owner}, {"menu", menu}};
    if (auto number = m_.menuNumbers_.find(item.id); number != m_.menuNumbers_.end()) open["menuNumber"] = number->second;
    // Just fixture applications show their menu as a window here; a real process's menu opens in
    // the bar's own form whatever its facts say.
    if (app->fixture && facts.press == ExtraFacts::Press::window) {
        const Rect anchor = extraFrame(item);
        Window window;
        window.number = m_.newWindowNumber();
        window.owner = item.owner;
        window.className = "NSMenuWindow";
        window.level = kPopUpMenuWindowLevel;
        // Placed right under the item, then flipped to y up. With the item's lower edge at 24 on a
        // screen 982 high, the window gets y 982 - 24 - 180 = 778.
        window.frame = fromAX({anchor.x, anchor.maxY(), kMenuWidth, kMenuHeight});
        m_.windows_.open(window);
        // This key links the menu to its window: closeOpenMenu closes the window by it, and copy
        // leaves the menu out of the item's children because of it.
        open["window"] = window.number;
    }
    *m_.openMenu_ = open;
    m_.emit({{"event", "menu.opened"}, {"item", item.id}, {"owner", item.owner}});
    return {};
}

Answer AccessibilityCalls::perform(const AXElementRef& ref, const std::string& action) {
    const auto actions = actionNames(ref);
    // The same list that "actions" returns, so a client can perform exactly what it was told
    // about.
    if (std::find(actions.begin(), actions.end(), action) == actions.end()) return Answer::fail(ax::actionUnsupported);
    if (ref.kind == Kind::window) {
        // Fronts the window among all windows; the application stays as active as it was.
        m_.windows_.orderFront(ref.id);
        return {};
    }
    if (ref.kind == Kind::extra && action == "AXPress") return press(*m_.statusBar_.find(ref.id));
    if (ref.kind == Kind::menu) closeOpenMenu();
    // An action that is listed but has nothing behind it, such as one given to an added node,
    // succeeds without effect.
    return {};
}

std::optional<AXElementRef> AccessibilityCalls::elementAt(Point p, std::optional<int> onlyPid) {
    // Asked of one application, the windows and items of others are passed over, so an element is
    // found even where another application's window covers it.
    auto wanted = [&](int pid) { return !onlyPid || *onlyPid == pid; };
    auto inWindow = [&](const Window& w) -> AXElementRef {
        // The front-most added element under the point, else the view, else the title bar.
        std::optional<AXElementRef> best;
        // The loop goes on after a match, so of several nodes under the point the last one visited
        // wins.
        for (const auto& [id, node] : ax_.nodes)
            if (node.pid == w.owner && node.window == w.number && node.frame && node.frame->contains(p))
                best = AXElementRef{Kind::node, w.owner, id};
        if (best) return *best;
        // A pop-up menu's window has no separate content to offer, so the window itself is the
        // answer anywhere inside it.
        if (w.level != kPopUpMenuWindowLevel && contentFrame(w).contains(p)) return {Kind::content, w.owner, w.number};
        return {Kind::window, w.owner, w.number};
    };
    const auto windows = m_.windows_.orderedWindows();
    // Three passes from front to back: windows above the status bar's level, then the bar's items,
    // then the rest. A menu open over the bar thus hides an item, while an ordinary window pushed
    // under the bar doesn't.
    for (const auto* w : windows)
        if (w->level > kStatusWindowLevel && !w->ignoresMouseEvents && onScreen(*w) && wanted(w->owner) && windowFrame(*w).contains(p)) return inWindow(*w);
    for (const auto* item : m_.statusBar_.items()) {
        if (!item->visible || !wanted(item->owner) || !running(item->owner)) continue;
        // Uses where the bar shows the item now, not the lagged frame. During the lag a hit test
        // can therefore find an item at a place its own AXPosition doesn't report yet.
        if (barFrame(*item).contains(p)) return AXElementRef{Kind::extra, item->owner, item->id};
    }
    // Windows at exactly the status level fall in this pass, behind the items. Within a pass the
    // first match in the window server's order wins.
    for (const auto* w : windows)
        if (w->level <= kStatusWindowLevel && !w->ignoresMouseEvents && onScreen(*w) && wanted(w->owner) && windowFrame(*w).contains(p)) return inWindow(*w);
    return std::nullopt;
}

json AccessibilityCalls::call(const ClientInfo& caller, const json& request) {
    // The value is left out of a failure, so a client must read the error first. A success carries
    // a value even when it is null.
    auto reply = [](const Answer& a) { return a.error == ax::success ? json{{"error", 0}, {"value", a.value}} : json{{"error", a.error}}; };
    // Comes before the request is looked at, so a process without the permission gets apiDisabled
    // for every call, malformed or not.
    if (!m_.permissionsFor(caller.executablePath).accessibility) return reply(Answer::fail(ax::apiDisabled));
    const auto what = request.value("call", "");
    auto ref = request.contains("element") ? refFromJSON(request["element"]) : std::nullopt;
    if (!ref) return reply(Answer::fail(ax::illegalArgument));

    // The process whose hang and delay shape the reply. It stays empty for the system-wide element
    // and for a system hit test on a bare spot, which are answered at once.
    std::optional<int> answering;
    Answer answer;
    if (what == "hitTest") {
        if (ref->kind != Kind::systemWide && ref->kind != Kind::application) return reply(Answer::fail(ax::illegalArgument));
        if (!ownerOf(*ref)) return reply(Answer::fail(ax::invalidElement));
        // An absent coordinate becomes NaN and is refused by the same check as an infinite one,
        // instead of being taken for 0.
        const double x = request.value("x", NAN), y = request.value("y", NAN);
        if (!std::isfinite(x) || !std::isfinite(y)) return reply(Answer::fail(ax::illegalArgument));
        // Asked of an application, that application answers; asked of the system, the one
        // under the point does (a bare spot has no value at once).
        const bool ofApplication = ref->kind == Kind::application;
        auto found = elementAt({x, y}, ofApplication ? std::optional(ref->pid) : std::nullopt);
        if (ofApplication) answering = ref->pid;
        else if (found) answering = found->pid;
        answer = found ? Answer{ax::success, elementValue(*found)} : Answer::fail(ax::noValue);
    } else {
        const auto owner = ownerOf(*ref);
        if (!owner) return reply(Answer::fail(ax::invalidElement));
        if (*owner != 0) answering = *owner;
        const auto& behaviour = ax_.behaviour(*owner);
        // Asked before the operation runs, so that a set or perform on a hanging application
        // leaves the state unchanged.
        if (answering && behaviour.hangs) return {{"hung", true}};  // nothing happens: the message is never read
        const auto attribute = request.value("attribute", "");
        if (what == "copy") answer = copy(*ref, attribute);
        else if (what == "set") answer = ref->kind == Kind::systemWide ? Answer::fail(ax::attributeUnsupported)
                                                                       : set(*ref, attribute, request.value("value", json()));
        else if (what == "names") {
            // Lists the attributes by kind alone, so one that a node withholds is still named.
            answer.value = attributeNames(*ref);
        } else if (what == "actions") {
            answer.value = actionNames(*ref);
        } else if (what == "perform") answer = perform(*ref, request.value("action", ""));
        else answer = Answer::fail(ax::notImplemented);
    }
    json result = reply(answer);
    if (answering) {
        // The hit test comes here without the check above, because the process that answers is
        // known only once the element is found. It changes nothing, so it can be dropped this
        // late.
        const auto& behaviour = ax_.behaviour(*answering);
        if (behaviour.hangs) return {{"hung", true}};
        // The effect of a set or an action has already happened when the reply leaves. With a
        // delay of 2 and a caller that waits 1 second, the caller sees a time-out although the
        // change was made.
        if (behaviour.answerDelay > 0) result["after"] = behaviour.answerDelay;
    }
    return result;
}

json AccessibilityCalls::tree(std::optional<int> only) const {
    auto& self = const_cast<AccessibilityCalls&>(*this);  // frames catch up as they are read
    json apps = json::array();
    for (const auto* app : m_.windows_.runningApplications()) {
        // A pid that isn't running matches nothing and gives an empty list, not an error.
        if (only && app->pid != *only) continue;
        const auto& b = ax_.behaviour(app->pid);
        json behaviour = {{"hangs", b.hangs}, {"answerDelay", b.answerDelay}, {"missesFocus", b.missesFocus},
                          {"raisesItselfAfter", b.raisesItselfAfter ? json(*b.raisesItselfAfter) : json(nullptr)},
                          {"refusesActivation", b.refusesActivation}, {"refusesTermination", b.refusesTermination},
                          {"frameLag", b.frameLag},
                          {"frameOffset", {b.frameOffset.x, b.frameOffset.y}}};
        json windows = json::array();
        for (const auto* w : windowsOf(app->pid)) {
            // The same frames a client would read: y down and shifted by the behaviour's offset,
            // not the window server's own.
            const Rect f = windowFrame(*w);
            // "focused" here means key within the application. It can be true for applications in
            // the background, unlike the AXFocused attribute.
            windows.push_back({{"number", w->number}, {"title", w->title}, {"level", w->level}, {"main", w->isMain},
                               {"focused", w->isKey}, {"minimized", w->miniaturized}, {"frame", {f.x, f.y, f.width, f.height}},
                               {"controls", controlsOf(*w)}});
        }
        json extras = json::array();
        for (const auto* item : extrasOf(app->pid)) {
            const Rect f = self.extraFrame(*item);
            const auto facts = ax_.extras.contains(item->id) ? ax_.extras.at(item->id) : ExtraFacts{};
            // The same choice as for AXDescription, except that the lack of a description shows as
            // null.
            json description = facts.description ? json(*facts.description)
                               : item->accessibilityLabel.empty() ? json(nullptr) : json(item->accessibilityLabel);
            extras.push_back({{"item", item->id}, {"description", description}, {"title", item->title}, {"identifier", facts.identifier},
                              {"actions", facts.actions}, {"menuOpen", openMenuItem() == item->id}, {"frame", {f.x, f.y, f.width, f.height}}});
        }
        json nodes = json::array();
        for (const auto& [id, node] : ax_.nodes) {
            if (node.pid != app->pid) continue;
            nodes.push_back({{"node", id}, {"role", node.role}, {"title", node.title},
                             {"parent", node.parent ? refJSON(*node.parent) : json(nullptr)},
                             {"window", node.window ? json(*node.window) : json(nullptr)}});
        }
        apps.push_back({{"pid", app->pid}, {"name", app->localizedName}, {"bundleIdentifier", app->bundleIdentifier},
                        {"frontmost", m_.windows_.frontmost() == app->pid}, {"behaviour", behaviour}, {"windows", windows},
                        {"extras", extras}, {"nodes", nodes}});
    }
    return {{"applications", apps}};
}

// ---- the machine's side

bool Machine::focusWindow(int number) {
    auto* w = windows_.window(number);
    if (!w) return false;
    const auto& behaviour = ax_.behaviour(w->owner);
    // The application ignores the request: no window changes, no event is sent and no raise is
    // planned.
    if (behaviour.missesFocus) return false;
    // The change events are worked out by comparison, so the key and main windows must be noted
    // before they change.
    const auto before = keyAndMainOf(w->owner);
    windows_.makeKeyInPlace(number);
    emitKeyAndMainChanges(w->owner, before);
    // The raise is only noted here, and settleAccessibility carries it out. Asked at time 40 with
    // 0.3, it falls due at 40.3. A second focus adds a second entry.
    if (behaviour.raisesItselfAfter) ax_.pendingRaises.push_back({number, time() + *behaviour.raisesItselfAfter});
    return true;
}

void Machine::settleAccessibility() {
    const double now = time();
    // The due windows are gathered first and raised after the list has been trimmed, in the order
    // they were asked for. When several fall due together, the last one raised ends up in front of
    // the others.
    std::vector<int> due;
    std::erase_if(ax_.pendingRaises, [&](const AccessibilityState::PendingRaise& raise) {
        if (raise.at > now) return false;
        due.push_back(raise.window);
        return true;
    });
    for (int number : due) windows_.orderFront(number);
}

json Machine::accessibilityTreeJSON(std::optional<int> pid) const {
    return AccessibilityCalls(const_cast<Machine&>(*this)).tree(pid);
}

ExtraFacts Machine::extraFactsFrom(const json& spec) {
    ExtraFacts facts;
    // Left empty when the description is absent or not a text, so that the item's own label is
    // used. An empty text counts as given.
    if (auto d = spec.find("axDescription"); d != spec.end() && d->is_string()) facts.description = d->get<std::string>();
    facts.identifier = spec.value("identifier", "");
    // Without a list the default actions stay; an empty list leaves the item without any.
    if (auto a = spec.find("actions"); a != spec.end() && a->is_array()) facts.actions = a->get<std::vector<std::string>>();
    const auto press = spec.value("press", "menu");
    if (press == "window") facts.press = ExtraFacts::Press::window;
    else if (press == "none") facts.press = ExtraFacts::Press::none;
    else if (press != "menu") throw RequestError("unknown press “" + press + "” (menu, window, none)");
    // Fixes the reported place whatever the bar does. It is taken as y down, because barFrame
    // returns it unflipped.
    if (auto f = spec.find("axFrame"); f != spec.end()) facts.frame = rectFromJSON(*f);
    return facts;
}

namespace {

void applyBehaviour(AppBehaviour& b, const json& fields) {
    // Both helpers leave a field alone when its key is absent and ignore keys they don't know. The
    // second matters because ax.behave hands over its whole request, "op" and "app" included.
    auto number = [&](const char* key, double& into) {
        if (auto at = fields.find(key); at != fields.end()) {
            if (!at->is_number() || at->get<double>() < 0 || !std::isfinite(at->get<double>()))
                throw RequestError(std::string("“") + key + "” takes seconds (0 or more)");
            into = at->get<double>();
        }
    };
    auto flag = [&](const char* key, bool& into) {
        if (auto at = fields.find(key); at != fields.end()) {
            if (!at->is_boolean()) throw RequestError(std::string("“") + key + "” takes true or false");
            into = at->get<bool>();
        }
    };
    flag("hangs", b.hangs);
    flag("missesFocus", b.missesFocus);
    flag("refusesActivation", b.refusesActivation);
    flag("refusesTermination", b.refusesTermination);
    number("answerDelay", b.answerDelay);
    number("frameLag", b.frameLag);
    if (auto at = fields.find("raisesItselfAfter"); at != fields.end()) {
        // Null and 0 differ: null stops the application from raising itself, while 0 makes the
        // raise due the next time pending raises are settled.
        if (at->is_null()) b.raisesItselfAfter.reset();
        else {
            double seconds = 0;
            number("raisesItselfAfter", seconds);
            b.raisesItselfAfter = seconds;
        }
    }
    if (auto at = fields.find("frameOffset"); at != fields.end()) {
        // Wrapped in an object because pointIn looks its pair up by key. Unlike the times above,
        // the offsets may be negative.
        auto p = pointIn(json{{"offset", *at}}, "offset");
        if (!p) throw RequestError("“frameOffset” takes [dx, dy]");
        b.frameOffset = *p;
    }
}

}  // namespace

void Machine::setBehaviour(int pid, const json& fields, bool reset) {
    if (!fields.is_object()) throw RequestError("a behaviour is an object");
    // Works on a copy, from the defaults when resetting. A request with "reset" and "hangs" both
    // true thus leaves an application that hangs and has no other quirk.
    AppBehaviour behaviour = reset ? AppBehaviour{} : ax_.behaviour(pid);
    applyBehaviour(behaviour, fields);  // all or nothing: a bad field changes nothing
    ax_.behaviours[pid] = behaviour;
}

json Machine::handleAccessibility(int connection, const std::string& op, const json& request, bool& handled) {
    if (!op.starts_with("ax.")) {
        // Tells the caller that the operation belongs to another handler. Those that start with
        // "ax." are all settled here, the unknown ones by the error at the end.
        handled = false;
        return nullptr;
    }
    const auto& caller = connections_.at(connection).client;
    AccessibilityCalls calls(*this);
    if (op == "ax.call") return calls.call(caller, request);
    if (op == "ax.trusted") {
        // With the prompt option an untrusted process makes the system ask the user (recorded).
        const bool trusted = permissionsFor(caller.executablePath).accessibility;
        // Only the asking is recorded. The reply still says untrusted, so the process has to ask
        // again once the permission has been given.
        if (!trusted && request.value("prompt", false) == true) {
            prompts_.push_back({caller.executablePath, "accessibility", time()});
            emit({{"event", "permission.prompted"}, {"executable", caller.executablePath}, {"name", "accessibility"}, {"pid", caller.pid}});
        }
        return {{"trusted", trusted}};
    }
    if (op == "ax.controls.set") {
        // An application publishes the controls of one of its windows (after each change).
        const int number = wholeValue(request, "window", 0);
        const auto* window = windows_.window(number);
        // A process can publish for its own windows alone. An absent "window" becomes 0, which no
        // window numbered by the machine has, as those start at 100.
        if (!window || window->owner != caller.pid) throw RequestError("no window " + std::to_string(number) + " of this process");
        auto controls = controlElementsFrom(request);
        if (!controls) throw RequestError(controls.error());
        // Each publish also drops the controls of windows that have since closed, which keeps the
        // table from growing with every window ever opened.
        std::erase_if(ax_.controls, [&](const auto& entry) { return !windows_.window(entry.first); });
        // Replaces the whole earlier set, so the owner must send all of the window's controls
        // after each change and not just those that differ.
        ax_.controls[number] = std::move(*controls);
        return {{"window", number}, {"count", ax_.controls[number].elements.size()}};
    }
    if (op == "ax.press") {
        // AXPress on a control of an application's window: its owner presses it.
        const int number = wholeValue(request, "window", 0);
        const auto* window = windows_.window(number);
        auto at = ax_.controls.find(number);
        if (!window || at == ax_.controls.end()) throw RequestError("no window " + std::to_string(number) + " with controls");
        const auto id = request.value("id", json());
        const auto& elements = at->second.elements;
        const auto element = std::find_if(elements.begin(), elements.end(), [&](const auto& e) { return id == e.id; });
        if (element == elements.end()) throw RequestError("window " + std::to_string(number) + " has no control " + id.dump());
        // A disabled control, or one without AXPress, is a normal reply with an Accessibility
        // code. An unknown window or control is refused as a request instead.
        if (!element->enabled) return {{"pressed", false}, {"error", ax::cannotComplete}};
        if (std::find(element->actions.begin(), element->actions.end(), "AXPress") == element->actions.end())
            return {{"pressed", false}, {"error", ax::actionUnsupported}};
        // The machine has no effect of its own for a press: the owner hears the event and acts on
        // it. "pressed" says that the event went out, not that the owner has finished.
        emit({{"event", "window.axPress"}, {"owner", window->owner}, {"window", number}, {"id", element->id}});
        return {{"pressed", true}, {"error", ax::success}};
    }
    auto targetPid = [&]() -> int {
        // "app": a name, a bundle identifier or a pid, as a person types it.
        if (auto text = request.find("app"); text != request.end() && text->is_string()) {
            const auto& typed = text->get_ref<const std::string&>();
            // The first match in the window server's list wins, so with two copies of an
            // application running only a pid picks the second reliably.
            for (const auto* app : windows_.runningApplications())
                if (app->localizedName == typed || app->bundleIdentifier == typed || std::to_string(app->pid) == typed) return app->pid;
            throw RequestError("no running application “" + typed + "”");
        }
        if (auto name = request.find("name"); name != request.end() && name->is_string()) {
            for (const auto* app : windows_.runningApplications())
                if (app->localizedName == name->get_ref<const std::string&>()) return app->pid;
            throw RequestError("no running application named “" + name->get<std::string>() + "”");
        }
        // ownerFor gets the pid under the key "owner", so a copy of the request is changed and the
        // original stays as it came.
        json target = request;
        if (auto pid = request.find("pid"); pid != request.end()) target["owner"] = *pid;
        return ownerFor(connection, target);
    };
    if (op == "ax.tree") {
        // Asked before targetPid is called, because without a selector the tree is to show every
        // application and not look for one.
        const bool one = request.contains("app") || request.contains("name") || request.contains("pid") || request.contains("bundleIdentifier");
        return accessibilityTreeJSON(one ? std::optional(targetPid()) : std::nullopt);
    }
    if (op == "ax.behave") {
        const int pid = targetPid();
        setBehaviour(pid, request, request.value("reset", false));
        // Returns the whole behaviour after the change, so the sender also sees the fields it left
        // as they were.
        return accessibilityTreeJSON(pid)["applications"][0]["behaviour"];
    }
    if (op == "ax.extra.set") {
        const auto& item = itemFor(request);
        // Replaces all the facts: a field left out goes back to its default, not to its earlier
        // value. ax.node.set below works the other way and keeps what isn't named.
        ax_.extras[item.id] = extraFactsFrom(request);
        return json::object();
    }
    if (op == "ax.node.add" || op == "ax.node.set") {
        // The node is put together as a copy and stored at the end, so a refusal halfway leaves an
        // existing element untouched. A refused add can still use up a number.
        AXNode node;
        if (op == "ax.node.set") {
            auto at = ax_.nodes.find(wholeValue(request, "node", 0));
            if (at == ax_.nodes.end()) throw RequestError("no such element");
            node = at->second;
        } else {
            node.pid = targetPid();
            node.id = ax_.nextNode++;
        }
        // The present value is the default, so one path serves both operations: a new node starts
        // from empty fields, a changed one from what it had.
        node.role = request.value("role", node.role);
        node.subrole = request.value("subrole", node.subrole);
        node.title = request.value("title", node.title);
        if (auto p = request.find("parent"); p != request.end()) {
            // Null takes the parent away, and the node then hangs from its window's content if it
            // has a window. A given parent is checked for its form, not for whether it exists.
            if (p->is_null()) node.parent.reset();
            else if (!(node.parent = refFromJSON(*p))) throw RequestError("“parent” is an element {kind, pid, id}");
        }
        if (auto w = request.find("window"); w != request.end()) {
            if (w->is_null()) node.window.reset();
            else {
                const auto* window = windows_.window(wholeInt(*w, "window"));
                // The window must belong to the node's application; copy builds the window's
                // reference from the node's own pid, and ownerOf would turn down a mismatched
                // pair.
                if (!window || window->owner != node.pid) throw RequestError("no window " + w->dump() + " of that application");
                node.window = window->number;
            }
        }
        // Taken as y down in screen coordinates, since copy reports it and elementAt compares it
        // with the point without a flip. It doesn't follow the window when that moves.
        if (auto f = request.find("frame"); f != request.end()) node.frame = rectFromJSON(*f);
        if (auto a = request.find("actions"); a != request.end()) node.actions = a->get<std::vector<std::string>>();
        if (auto a = request.find("withhold"); a != request.end()) node.withheld = a->get<std::vector<std::string>>();
        if (auto a = request.find("mistype"); a != request.end()) node.mistyped = a->get<std::vector<std::string>>();
        ax_.nodes[node.id] = node;
        return {{"element", refJSON({Kind::node, node.pid, node.id})}};
    }
    throw RequestError("unknown operation “" + op + "”");
}

}  // namespace kelvory::simmac
