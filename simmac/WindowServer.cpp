/*
 * Keeps the desktop's state in memory: application records, windows by number, one front-to-back
 * list of window numbers, who is frontmost and who owns the menu bar. Opening or closing a window
 * changes windows_ and order_ together, because activate and orderedWindows look numbers up with
 * at(), which throws if the two disagree. Activation sets frontmost_ at once, while the menu bar
 * may follow later through pendingMenuBarOwner_. There is no clock here: callers pass the time, in
 * the same seconds as the lag.
 */
#include "simmac/WindowServer.hpp"

#include <algorithm>

namespace kelvory::simmac {

std::string policyName(ActivationPolicy policy) {
    switch (policy) {
        case ActivationPolicy::regular: return "regular";
        case ActivationPolicy::accessory: return "accessory";
        case ActivationPolicy::prohibited: return "prohibited";
    }
    // Reached just for a value cast from outside the enum, since the switch covers the named
    // policies.
    return "regular";
}

std::optional<ActivationPolicy> policyNamed(const std::string& name) {
    if (name == "regular") return ActivationPolicy::regular;
    if (name == "accessory") return ActivationPolicy::accessory;
    if (name == "prohibited") return ActivationPolicy::prohibited;
    return std::nullopt;
}

bool Window::hasStyle(const std::string& flag) const {
    return std::find(style.begin(), style.end(), flag) != style.end();
}

// The erase and push_back can move the records in apps_, so pointers and references from
// application() or an earlier launch must not be kept across this call.
RunningApplication& WindowServer::launch(RunningApplication app) {
    std::erase_if(apps_, [&](const RunningApplication& old) { return old.pid == app.pid; });
    apps_.push_back(std::move(app));
    return apps_.back();
}

void WindowServer::terminate(int pid) {
    auto* app = application(pid);
    if (!app || app->terminated) return;
    app->terminated = true;
    // windowsOf returns a copy, so close may erase from windows_ during the loop. Closing a parent
    // can already have taken a later number with it; close then just returns false.
    for (int number : windowsOf(pid)) close(number);
    if (frontmost_ == pid) frontmost_.reset();
    if (menuBarOwner_ == pid) menuBarOwner_.reset();
    // Without this, menuBarOwner would hand the bar to the dead pid once the lag had passed.
    if (pendingMenuBarOwner_ && pendingMenuBarOwner_->first == pid) pendingMenuBarOwner_.reset();
}

const RunningApplication* WindowServer::application(int pid) const {
    for (const auto& app : apps_)
        if (app.pid == pid) return &app;
    return nullptr;
}

RunningApplication* WindowServer::application(int pid) {
    for (auto& app : apps_)
        if (app.pid == pid) return &app;
    return nullptr;
}

const RunningApplication* WindowServer::applicationWithBundle(const std::string& bundleIdentifier) const {
    for (const auto& app : apps_)
        if (!app.terminated && app.bundleIdentifier == bundleIdentifier) return &app;
    return nullptr;
}

std::vector<const RunningApplication*> WindowServer::runningApplications() const {
    std::vector<const RunningApplication*> running;
    for (const auto& app : apps_)
        if (!app.terminated) running.push_back(&app);
    return running;
}

bool WindowServer::activate(int pid, double now) {
    auto* app = application(pid);
    if (!app || app->terminated || app->activationPolicy == ActivationPolicy::prohibited) return false;
    app->hidden = false;
    frontmost_ = pid;
    // Stores a handover that has come due before a new one replaces it, since menuBarOwner is
    // const and cannot. With a lag of 0.5, activate(1, 0) then activate(2, 1) makes 1 the stored
    // owner, and 2 takes over at 1.5.
    if (pendingMenuBarOwner_ && now >= pendingMenuBarOwner_->second) menuBarOwner_ = pendingMenuBarOwner_->first;
    // Its windows come forward, keeping their order among themselves.
    std::vector<int> mine;
    std::vector<int> others;
    // With order_ 5, 7, 6, 8 and the application owning 7 and 8, the result is 7, 8, 5, 6.
    for (int number : order_) (windows_.at(number).owner == pid ? mine : others).push_back(number);
    order_ = mine;
    order_.insert(order_.end(), others.begin(), others.end());
    if (menuBarLag_ > 0)
        pendingMenuBarOwner_ = std::pair{pid, now + menuBarLag_};
    else
        menuBarOwner_ = pid;
    return true;
}

void WindowServer::deactivate(int pid) {
    if (frontmost_ == pid) frontmost_.reset();
}

// Hiding is recorded on the application alone; its windows keep their own visible flags. A later
// unhide does not make it frontmost again.
void WindowServer::hide(int pid) {
    if (auto* app = application(pid)) app->hidden = true;
    deactivate(pid);
}

void WindowServer::unhide(int pid) {
    if (auto* app = application(pid)) app->hidden = false;
}

std::optional<int> WindowServer::menuBarOwner(double now) const {
    if (pendingMenuBarOwner_ && now >= pendingMenuBarOwner_->second) return pendingMenuBarOwner_->first;
    return menuBarOwner_;
}

// Reopening a number in use replaces that window and moves it to the front, without a second entry
// in order_. The returned reference holds until the window is closed, since a map keeps its
// elements in place.
Window& WindowServer::open(Window window) {
    const int number = window.number;
    std::erase(order_, number);
    order_.insert(order_.begin(), number);
    return windows_[number] = std::move(window);
}

bool WindowServer::close(int number) {
    // Erased before its children are closed, so the recursion ends even if parent links form a
    // loop.
    if (!windows_.erase(number)) return false;
    std::erase(order_, number);
    // Sheets and child windows go with their parent.
    std::vector<int> children;
    // Children are gathered first because close erases from windows_, which could invalidate the
    // iterator of this loop.
    for (const auto& [n, w] : windows_)
        if (w.parent == number) children.push_back(n);
    for (int child : children) close(child);
    return true;
}

Window* WindowServer::window(int number) {
    auto at = windows_.find(number);
    return at == windows_.end() ? nullptr : &at->second;
}

const Window* WindowServer::window(int number) const {
    auto at = windows_.find(number);
    return at == windows_.end() ? nullptr : &at->second;
}

void WindowServer::orderFront(int number) {
    auto* w = window(number);
    if (!w) return;
    w->visible = true;
    std::erase(order_, number);
    order_.insert(order_.begin(), number);
}

void WindowServer::makeKey(int number) {
    if (!window(number)) return;
    makeKeyInPlace(number);
    orderFront(number);
}

// Key status is kept per application, so windows of other owners are skipped. Main status moves
// along with it, except when the target is a sheet or a nonactivating panel: then the current main
// window stays main.
void WindowServer::makeKeyInPlace(int number) {
    auto* target = window(number);
    if (!target) return;
    for (auto& [n, w] : windows_) {
        if (w.owner != target->owner) continue;
        w.isKey = n == number;
        if (!target->hasStyle("nonactivatingPanel") && !target->sheet) w.isMain = n == number;
    }
}

bool WindowServer::makeFrontmostInPlace(int pid, double now) {
    auto* app = application(pid);
    if (!app || app->terminated || app->activationPolicy == ActivationPolicy::prohibited) return false;
    app->hidden = false;
    frontmost_ = pid;
    if (menuBarLag_ > 0) pendingMenuBarOwner_ = std::pair{pid, now + menuBarLag_};
    else menuBarOwner_ = pid;
    return true;
}

void WindowServer::setMiniaturized(int number, bool miniaturized) {
    auto* w = window(number);
    if (!w) return;
    w->miniaturized = miniaturized;
    // No other window becomes key or main in its place, and restoring the window does not give the
    // flags back.
    if (miniaturized) {
        w->isKey = false;
        w->isMain = false;
    }
}

std::vector<int> WindowServer::windowsOf(int pid) const {
    std::vector<int> numbers;
    for (const auto& [n, w] : windows_)
        if (w.owner == pid) numbers.push_back(n);
    return numbers;
}

std::vector<const Window*> WindowServer::orderedWindows() const {
    std::vector<const Window*> list;
    for (int number : order_) list.push_back(&windows_.at(number));
    // The sort must be stable to keep order_ within a level: 4 (level 0), 9 (level 25), 2 (level
    // 0) becomes 9, 4, 2. Invisible and miniaturized windows are in the list too.
    std::stable_sort(list.begin(), list.end(), [](const Window* a, const Window* b) { return a->level > b->level; });
    return list;
}

}  // namespace kelvory::simmac
