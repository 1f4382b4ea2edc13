#include "platform/ui/ViewHost.hpp"

#include <set>
#include <utility>

namespace kelvory::ui {
namespace {

// Appear actions may change the model again; a page that keeps doing so is cut off.
constexpr int maxRebuildsPerUpdate = 8;

// One step of a text field's path: its identifier, a field's own label, else its place.
std::string fieldStep(const View& child, std::size_t index) {
    if (!child.identifier.empty()) return "#" + child.identifier;
    if (child.kind == ViewKind::textField) {
        std::string name = child.accessibleName();
        if (!name.empty()) return "@" + name;
    }
    return std::to_string(index) + ":" + std::to_string(static_cast<int>(child.kind));
}

// Every text field of a tree (an alert's fields included) with the name focus knows it by
// and whether it or a view around it is disabled. A field with an identifier or a label is
// named by that alone, so it keeps focus when views around it come and go; others by their
// place in the tree.
template <class V, class F>
void forEachField(V& view, const std::string& key, const std::string& scope, bool disabledAbove, F& visit,
                  std::map<std::string, int>& seen) {
    const bool disabled = disabledAbove || view.isDisabled;
    if (view.kind == ViewKind::textField) {
        const bool named = !view.identifier.empty() || !view.accessibleName().empty();
        std::string name = named ? scope + fieldStep(view, 0) : key;
        // Fields that share a label are told apart by their order.
        if (int repeat = seen[name]++; repeat > 0) name += "~" + std::to_string(repeat);
        visit(view, name, disabled);
    }
    for (std::size_t i = 0; i < view.children.size(); ++i)
        forEachField(view.children[i], key + "/" + fieldStep(view.children[i], i), scope, disabled, visit, seen);
    for (std::size_t a = 0; a < view.alerts.size(); ++a) {
        // An alert's fields are apart from the page's, even under the same label.
        const std::string alert = key + "/!" + std::to_string(a);
        auto& fields = view.alerts[a].fields;
        for (std::size_t j = 0; j < fields.size(); ++j)
            forEachField(fields[j], alert + "/" + fieldStep(fields[j], j), alert + "/", false, visit, seen);
    }
}

template <class V, class F>
void forEachField(V& root, F& visit) {
    std::map<std::string, int> seen;
    forEachField(root, "", "", false, visit, seen);
}

struct FoundField {
    const View* view = nullptr;
    bool disabled = false;
};

FoundField findField(const View& root, const std::string& path) {
    FoundField found;
    auto visit = [&](const View& field, const std::string& key, bool disabled) {
        if (!found.view && key == path) found = {&field, disabled};
    };
    forEachField(root, visit);
    return found;
}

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
    if (!focus_ || focus_->path != path) focus_ = Focus{path, TextEditing(before)};
    focus_->editing.typed(text);
}

bool ViewHost::focus(const View& field) {
    std::optional<std::string> path;
    auto visit = [&](const View& candidate, const std::string& key, bool) {
        if (&candidate == &field) path = key;
    };
    forEachField(std::as_const(root_), visit);
    if (!path) return false;
    if (!focus_ || focus_->path != *path) focus_ = Focus{*path, TextEditing(field.text)};
    return true;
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
    if (view.onAppearAction || view.onDisappearAction) out[key] = &view;
    for (std::size_t i = 0; i < view.children.size(); ++i) {
        const View& child = view.children[i];
        // An identifier keeps a view's identity when its siblings come and go.
        std::string part = child.identifier.empty() ? std::to_string(i) + ":" + std::to_string(static_cast<int>(child.kind))
                                                    : "#" + child.identifier;
        track(child, key + "/" + part, out);
    }
}

void ViewHost::disappear() {
    std::map<std::string, Action> old = std::move(shownDisappear_);
    shownDisappear_.clear();
    for (auto& [key, action] : old)
        if (action) action();
    stale_ = true;
    focus_.reset();  // a closed window's fields have no focus
}

}  // namespace kelvory::ui
