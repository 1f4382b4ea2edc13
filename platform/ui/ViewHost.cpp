#include "platform/ui/ViewHost.hpp"

#include <set>

namespace kelvory::ui {
namespace {

// Appear actions may change the model again; a page that keeps doing so is cut off.
constexpr int maxRebuildsPerUpdate = 8;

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
    std::map<std::string, const View*> shown;
    track(next, "", shown);

    // The old tree stays alive until its disappear actions have run.
    View previous = std::exchange(root_, std::move(next));
    ++generation_;

    std::map<std::string, Action> old = std::move(shownDisappear_);
    shownDisappear_.clear();
    std::vector<Action> appearing;
    for (const auto& [key, view] : shown) {
        shownDisappear_[key] = view->onDisappearAction;
        if (!old.contains(key) && view->onAppearAction) appearing.push_back(view->onAppearAction);
    }
    for (auto& [key, action] : old)
        if (!shown.contains(key) && action) action();
    for (auto& action : appearing) action();
    if (onUpdate_) onUpdate_(root_);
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
}

}  // namespace kelvory::ui
