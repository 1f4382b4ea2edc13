#pragma once

#include <functional>

#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class UserDefaults;

// The two stored preferences of Servers. Every assignment writes its key and calls onChange,
// also for an unchanged value; observers hear only of real changes. Main thread only.
class ServersSettings {
public:
    static constexpr const char* showCountKey = "servers.showCountInMenuBar";
    static constexpr const char* showEverythingKey = "servers.showEverything";

    explicit ServersSettings(UserDefaults& defaults);

    bool showCountInMenuBar() const { return showCountInMenuBar_.value(); }
    bool showEverything() const { return showEverything_.value(); }
    void setShowCountInMenuBar(bool on);
    void setShowEverything(bool on);
    Observable<bool>& observableShowCountInMenuBar() { return showCountInMenuBar_; }
    Observable<bool>& observableShowEverything() { return showEverything_; }

    std::function<void()> onChange;

private:
    UserDefaults& defaults_;
    Observable<bool> showCountInMenuBar_;
    Observable<bool> showEverything_;
};

}  // namespace kelvory
