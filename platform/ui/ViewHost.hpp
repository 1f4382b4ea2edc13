#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/AccessibilityElement.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/TextEditing.hpp"
#include "platform/ui/View.hpp"
#include "platform/ui/WindowInput.hpp"

namespace kelvory::ui {

// Holds a page's current view tree and builds it again from the page's body() when the
// model changes, as SwiftUI's observation does. A change only marks the tree stale: the
// rebuild runs on the next root() or, when the host was given a way to post work, once
// on the queue after the change, never inside the action that caused it. Appear and
// disappear actions run when views join or leave the tree. Main queue only.
//
// The host also keeps keyboard focus: the text field last typed into (through its change
// action, whoever calls it) or clicked. Focus follows the field by its path of identifiers,
// labels and positions across rebuilds and ends when the field leaves the tree. The Edit
// menu's actions reach the focused field through perform(). Instead of a field, a focusable
// view (a custom control) may hold focus, given by a click or by the model through its focus
// binding; keys go to it and then to the views around it.
class ViewHost {
public:
    using Body = std::function<View()>;
    using Post = std::function<void(std::function<void()>)>;

    explicit ViewHost(Body body, Post post = {});
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;
    ~ViewHost();

    // The current tree, rebuilt first when stale.
    const View& root();
    // Marks the tree stale (what every observed change calls).
    void invalidate();
    // Rebuilds now when stale, then runs appear and disappear actions.
    void update();
    bool isStale() const { return stale_; }
    // How many times the tree has been built.
    std::uint64_t generation() const { return generation_; }

    // Rebuilds whenever the observable changes.
    template <class T>
    void watch(Observable<T>& observable) {
        subscriptions_.push_back(observable.observe([this](const T&) { invalidate(); }));
    }
    // Keeps an observation the caller made with invalidate() as its callback.
    void keep(Subscription subscription) { subscriptions_.push_back(std::move(subscription)); }

    // Called after each rebuild (for instance to hand the window server a new image).
    void setOnUpdate(std::function<void(const View&)> onUpdate) { onUpdate_ = std::move(onUpdate); }

    // The page leaves the screen (its window closed): disappear actions run, and the next
    // root() builds it again with appear actions.
    void disappear();

    // Where cut and copy put text and paste takes it from; none: cut, copy and paste do nothing.
    void setPasteboard(std::shared_ptr<Pasteboard> pasteboard) { pasteboard_ = std::move(pasteboard); }
    // An Edit menu action ("undo:", "redo:", "cut:", "copy:", "paste:", "delete:",
    // "selectAll:") for the focused field. False without a focused, enabled field or for any
    // other action, so the action goes on along the responder chain. An edit that changes
    // the text runs the field's own change action, as typing does.
    bool perform(std::string_view action);
    // Focuses a text field or a focusable view of the current tree, as a click in it does;
    // false for anything else or a disabled view.
    bool focus(const View& view);
    // The focusable view holding keyboard focus in the current tree, null when none does.
    const View* focusedView();
    // Sends a key to the focused view, then to each view around it, until one handles it;
    // false when nothing has focus or nothing handled it.
    bool pressKey(std::string_view key);
    // The focused field's path in the tree, none without focus.
    std::optional<std::string> focusedField() const;
    // The focused field's editing state, none without focus.
    const TextEditing* editing() const { return focus_ ? &focus_->editing : nullptr; }

    // Scrolls a scroll view (or a form, which scrolls as its own scroll view) of the current tree
    // to one end of its content, as dragging its scroller all the way does; false for any other view. How far each scroll view is scrolled
    // is kept across rebuilds while it stays in the tree, counted from the end it opens at.
    bool scrollTo(const View& scrollView, ScrollAnchor edge);

    // Input from the window server, for a window whose content is `content` points. Each runs
    // the page's own actions as the same AppKit control does and returns whether anything took
    // the event. The host keeps what a window keeps between events: the control the mouse went
    // down in (pressed, dragged), an open pop-up menu, keyboard focus.
    bool handleMouse(const MouseEvent& event, Size content);
    bool handleScroll(const ScrollEvent& event, Size content);
    // Keys need the window's size only to scroll what Tab focuses into view; without it, the
    // size of the window's last event.
    bool handleKey(const KeyEvent& event, std::optional<Size> content = std::nullopt);
    // The help text of the control under the point, for the window server to show as a tool tip
    // once the pointer has rested there; none where no control has help.
    std::optional<std::string> toolTipAt(Point location, Size content);
    // The window's controls as Accessibility shows them, parents first.
    std::vector<AccessibilityElement> accessibilityElements(Size content);
    // Accessibility's press on an element: a button's or a row's action, a switch's toggle, a
    // pop-up's menu; false when the element is gone, disabled or has no press.
    bool accessibilityPress(const std::string& id);

private:
    struct Focus {
        std::string path;
        TextEditing editing;
    };
    void rebuild();
    void prepareFields(View& tree);
    void typedInto(const std::string& path, const std::string& before, const std::string& text);
    void track(const View& view, const std::string& key, std::map<std::string, const View*>& out);
    void applyScrolls(View& tree);
    void reconcileKeyFocus();
    void moveKeyFocus(std::optional<std::string> path, std::function<void(bool)> change);

    // What the window's input keeps between events; in ViewHostInput.cpp.
    struct Input;
    Input& input();
    // Shows the input's state in a freshly built tree: a pressed control, an open menu.
    void decorate(View& tree);
    // The input's state changed what the tree shows: build it again now.
    void redecorate();

    Body body_;
    Post post_;
    View root_;
    bool stale_ = true;
    bool posted_ = false;
    bool updating_ = false;
    std::uint64_t generation_ = 0;
    std::map<std::string, Action> shownDisappear_;  // views on screen with their disappear actions
    std::vector<Subscription> subscriptions_;
    std::function<void(const View&)> onUpdate_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<Focus> focus_;
    std::shared_ptr<Pasteboard> pasteboard_;
    bool applyingEdit_ = false;  // the field's change comes from perform(), not from typing
    std::optional<std::string> keyFocus_;        // the focusable view with focus, by path
    std::function<void(bool)> keyFocusChange_;   // its focus handler, to tell it when it leaves
    std::map<std::string, double> scrolled_;  // scroll views by path: points from their anchored end
    std::uint64_t edits_ = 0;  // changes made to the tree in place (scrolling), for the input's layout
    std::shared_ptr<Input> input_;
};

}  // namespace kelvory::ui
