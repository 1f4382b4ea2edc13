#include "platform/ui/ViewHost.hpp"

#include <limits>
#include <set>
#include <utility>

#include "platform/ui/ViewPaths.hpp"

namespace kelvory::ui {
namespace {

// Appear actions may change the model again; a page that keeps doing so is cut off.
constexpr int maxRebuildsPerUpdate = 8;

using paths::anyDisabled;
using paths::chainTo;
using paths::FoundField;
using paths::findField;
using paths::forEachField;
using paths::forEachView;

}  // namespace

ViewHost::ViewHost(Body body, Post post) : body_(std::move(body)), post_(std::move(post)) {}

ViewHost::~ViewHost() { *alive_ = false; }

const View& ViewHost::root() {
    if (stale_ && !updating_) update();
    return root_;
}

void ViewHost::invalidate() {
    stale_ = true;
    if (!post_ || posted_ || updating_) return;
    posted_ = true;
    post_([this, alive = std::weak_ptr<bool>(alive_)] {
        auto still = alive.lock();
        if (!still || !*still) return;
        posted_ = false;
        update();
    });
}

void ViewHost::update() {
    if (updating_) return;
    updating_ = true;
    for (int round = 0; stale_ && round < maxRebuildsPerUpdate; ++round) rebuild();
    updating_ = false;
}

void ViewHost::rebuild() {
    stale_ = false;
    View next = body_ ? body_() : Empty();
    prepareFields(next);
    applyScrolls(next);
    decorate(next);

    // The old tree stays alive until its disappear actions have run.
    View previous = std::exchange(root_, std::move(next));
    ++generation_;
    // Tracked where it now lives: moving the tree empties the root's own actions.
    std::map<std::string, const View*> shown;
    track(root_, "", shown);

    std::map<std::string, Action> old = std::move(shownDisappear_);
    shownDisappear_.clear();
    std::vector<Action> appearing;
    for (const auto& [key, view] : shown) {
        shownDisappear_[key] = view->onDisappearAction;
        if (!old.contains(key) && view->onAppearAction) appearing.push_back(view->onAppearAction);
    }
    for (auto& [key, action] : old)
        if (!shown.contains(key) && action) action();
    // Focus stays with the same field while it is there, and sees what the model made of its text.
    if (focus_) {
        FoundField field = findField(root_, focus_->path);
        if (field.view) focus_->editing.sync(field.view->text);
        else focus_.reset();
    }
    reconcileKeyFocus();
    for (auto& action : appearing) action();
    if (onUpdate_) onUpdate_(root_);
}

void ViewHost::prepareFields(View& tree) {
    // Whoever runs a field's change action (the driver, the window server) is the user typing.
    auto wrap = [this](View& field, const std::string& path, bool) {
        if (!field.onSelect) return;
        field.onSelect = [this, alive = std::weak_ptr<bool>(alive_), path, before = field.text,
                          change = std::move(field.onSelect)](const std::string& text) {
            if (auto still = alive.lock(); still && *still && !applyingEdit_) typedInto(path, before, text);
            change(text);
        };
    };
    forEachField(tree, wrap);
}

void ViewHost::typedInto(const std::string& path, const std::string& before, const std::string& text) {
    if (keyFocus_) moveKeyFocus(std::nullopt, {});
    if (!focus_ || focus_->path != path) focus_ = Focus{path, TextEditing(before)};
    focus_->editing.typed(text);
}

bool ViewHost::focus(const View& view) {
    std::optional<std::string> path;
    if (view.kind == ViewKind::textField) {
        auto visit = [&](const View& candidate, const std::string& key, bool) {
            if (&candidate == &view) path = key;
        };
        forEachField(std::as_const(root_), visit);
        if (!path) return false;
        if (keyFocus_) moveKeyFocus(std::nullopt, {});
        if (!focus_ || focus_->path != *path) focus_ = Focus{*path, TextEditing(view.text)};
        return true;
    }
    if (!view.isFocusable) return false;
    auto visit = [&](const View& candidate, const std::string& key) {
        if (&candidate == &view) path = key;
    };
    forEachView(std::as_const(root_), "", visit);
    std::vector<const View*> chain;
    if (!path || !chainTo(root_, "", *path, chain) || anyDisabled(chain)) return false;
    if (keyFocus_ != path) moveKeyFocus(path, view.onFocusChange);
    return true;
}

void ViewHost::moveKeyFocus(std::optional<std::string> path, std::function<void(bool)> change) {
    auto left = std::exchange(keyFocusChange_, change);
    const bool had = keyFocus_.has_value();
    keyFocus_ = std::move(path);
    if (keyFocus_) focus_.reset();  // one first responder: a field loses focus to the view
    if (had && left) left(false);
    if (keyFocus_ && change) change(true);
}

void ViewHost::reconcileKeyFocus() {
    std::optional<std::string> wanted;
    std::function<void(bool)> wantedChange;
    const View* current = nullptr;
    auto visit = [&](const View& v, const std::string& path) {
        if (!v.isFocusable) return;
        if (v.focusState == true && !wanted) {
            wanted = path;
            wantedChange = v.onFocusChange;
        }
        if (keyFocus_ && path == *keyFocus_) current = &v;
    };
    forEachView(std::as_const(root_), "", visit);
    if (wanted) {
        // A disabled view can't take focus, even when the model asks.
        std::vector<const View*> chain;
        if (!chainTo(root_, "", *wanted, chain) || anyDisabled(chain)) wanted.reset();
    }
    if (wanted && wanted != keyFocus_) {
        // The model moved focus; a view it isn't bound to is told it lost it.
        auto left = current && !current->focusState ? keyFocusChange_ : std::function<void(bool)>{};
        keyFocus_ = wanted;
        keyFocusChange_ = wantedChange;
        focus_.reset();
        if (left) left(false);
        return;
    }
    if (!keyFocus_) return;
    std::vector<const View*> chain;
    if (!current || !chainTo(root_, "", *keyFocus_, chain) || anyDisabled(chain)) {
        // The view left (or can no longer be used): focus ends, and it is told so.
        moveKeyFocus(std::nullopt, {});
        return;
    }
    if (current->focusState == false) {
        // The model took focus away; nothing to tell it.
        keyFocus_.reset();
        keyFocusChange_ = {};
        return;
    }
    keyFocusChange_ = current->onFocusChange;
}

const View* ViewHost::focusedView() {
    const View& tree = root();
    if (!keyFocus_) return nullptr;
    std::vector<const View*> chain;
    return chainTo(tree, "", *keyFocus_, chain) ? chain.back() : nullptr;
}

bool ViewHost::pressKey(std::string_view key) {
    const View& tree = root();
    if (!keyFocus_) return false;
    std::vector<const View*> chain;
    if (!chainTo(tree, "", *keyFocus_, chain) || anyDisabled(chain)) return false;
    const std::string pressed(key);
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        auto handler = (*at)->onKeyPress;  // a copy: handling may change the model under it
        if (handler && handler(pressed)) return true;
    }
    return false;
}

std::optional<std::string> ViewHost::focusedField() const {
    if (!focus_) return std::nullopt;
    return focus_->path;
}

bool ViewHost::perform(std::string_view action) {
    if (!focus_) return false;
    const View& tree = root();  // a stale tree is rebuilt first, which may end the focus
    if (!focus_) return false;
    FoundField field = findField(tree, focus_->path);
    if (!field.view || field.disabled) return false;
    auto change = field.view->onSelect;
    TextEditing next = focus_->editing;
    TextEditing::Outcome outcome = next.perform(action, pasteboard_.get());
    if (outcome.change && !change) return outcome.handled;  // a field without a change action is read-only
    focus_->editing = std::move(next);
    if (outcome.change) {
        applyingEdit_ = true;
        change(*outcome.change);
        applyingEdit_ = false;
        update();
    }
    return outcome.handled;
}

void ViewHost::track(const View& view, const std::string& key, std::map<std::string, const View*>& out) {
    auto visit = [&](const View& v, const std::string& path) {
        if (v.onAppearAction || v.onDisappearAction) out[path] = &v;
    };
    forEachView(view, key, visit);
}

void ViewHost::applyScrolls(View& tree) {
    // A scroll view that left the tree forgets how far it was scrolled.
    std::map<std::string, double> kept;
    auto visit = [&](View& v, const std::string& path) {
        if (v.kind != ViewKind::scrollView && v.kind != ViewKind::form) return;
        if (auto found = scrolled_.find(path); found != scrolled_.end()) {
            v.scrolledFromAnchor = found->second;
            kept.insert(*found);
        }
    };
    forEachView(tree, "", visit);
    scrolled_ = std::move(kept);
}

bool ViewHost::scrollTo(const View& scrollView, ScrollAnchor edge) {
    if (scrollView.kind != ViewKind::scrollView && scrollView.kind != ViewKind::form) return false;
    std::optional<std::string> path;
    auto visit = [&](const View& v, const std::string& key) {
        if (&v == &scrollView) path = key;
    };
    forEachView(std::as_const(root_), "", visit);
    if (!path) return false;
    // The far end is "as far as the content goes": the layout clamps it to the content's length.
    scrolled_[*path] = edge == scrollView.scrollAnchor ? 0 : std::numeric_limits<double>::infinity();
    applyScrolls(root_);
    ++edits_;
    if (onUpdate_) onUpdate_(root_);
    return true;
}

void ViewHost::disappear() {
    std::map<std::string, Action> old = std::move(shownDisappear_);
    shownDisappear_.clear();
    for (auto& [key, action] : old)
        if (action) action();
    stale_ = true;
    focus_.reset();  // a closed window's fields have no focus
    keyFocus_.reset();
    keyFocusChange_ = {};
    input_.reset();  // nor a pressed button, an open menu or a drag
}

}  // namespace kelvory::ui
