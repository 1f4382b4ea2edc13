#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/ui/View.hpp"

namespace kelvory::ui {

// Holds a page's current view tree and builds it again from the page's body() when the
// model changes, as SwiftUI's observation does. A change only marks the tree stale: the
// rebuild runs on the next root() or, when the host was given a way to post work, once
// on the queue after the change, never inside the action that caused it. Appear and
// disappear actions run when views join or leave the tree. Main queue only.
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

private:
    void rebuild();
    void track(const View& view, const std::string& key, std::map<std::string, const View*>& out);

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
};

}  // namespace kelvory::ui
