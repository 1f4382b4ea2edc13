#pragma once

#include <functional>
#include <string>
#include <vector>

#include "focus-agent/RaiseSettings.hpp"
#include "platform/dispatch/Observable.hpp"

namespace kelvory {

class UserDefaults;

// The user's AutoRaise choices under the "autoraise." keys. Read once at creation; every
// assignment writes its key and calls onChange, also for an unchanged value, while
// observers hear only of real changes. Main thread only.
class AutoRaiseSettings {
public:
    enum class AppListKind { ignored, keepFocus };

    static constexpr const char* modeKey = "autoraise.mode";
    static constexpr const char* delayKey = "autoraise.delay";
    static constexpr const char* modifierKeyKey = "autoraise.modifierKey";
    static constexpr const char* modifierModeKey = "autoraise.modifierMode";
    static constexpr const char* raiseWithinSameAppKey = "autoraise.raiseWithinSameApp";
    static constexpr const char* waitWhileTypingKey = "autoraise.waitWhileTyping";
    static constexpr const char* neverRaiseKey = "autoraise.neverRaise";
    static constexpr const char* keepFocusKey = "autoraise.keepFocus";

    explicit AutoRaiseSettings(UserDefaults& defaults);

    std::function<void()> onChange;

    RaiseMode mode() const { return *mode_; }
    double delay() const { return *delay_; }
    ModifierKey modifierKey() const { return *modifierKey_; }
    ModifierMode modifierMode() const { return *modifierMode_; }
    bool raiseWithinSameApp() const { return *raiseWithinSameApp_; }
    bool waitWhileTyping() const { return *waitWhileTyping_; }
    const std::vector<std::string>& neverRaise() const { return *neverRaise_; }
    const std::vector<std::string>& keepFocus() const { return *keepFocus_; }
    const std::vector<std::string>& list(AppListKind kind) const { return kind == AppListKind::ignored ? neverRaise() : keepFocus(); }

    void setMode(RaiseMode value);
    void setDelay(double seconds);
    void setModifierKey(ModifierKey value);
    void setModifierMode(ModifierMode value);
    void setRaiseWithinSameApp(bool on);
    void setWaitWhileTyping(bool on);
    void setNeverRaise(std::vector<std::string> list);
    void setKeepFocus(std::vector<std::string> list);

    // Appends and normalises; true when the list changed (nothing is written otherwise).
    bool addApps(const std::vector<std::string>& identifiers, AppListKind to);
    // Drops every entry equal to the identifier ignoring case; true when one was dropped.
    bool removeApp(const std::string& identifier, AppListKind from);

    // The settings every decision reads, as they are now.
    RaiseSettings raiseSettings() const;

    // Any of the eight values changed (for pages that rebuild on a change).
    Subscription observe(std::function<void()> handler);

private:
    void changed();
    void setList(AppListKind kind, std::vector<std::string> list);

    UserDefaults& defaults_;
    Observable<RaiseMode> mode_;
    Observable<double> delay_;
    Observable<ModifierKey> modifierKey_;
    Observable<ModifierMode> modifierMode_;
    Observable<bool> raiseWithinSameApp_;
    Observable<bool> waitWhileTyping_;
    Observable<std::vector<std::string>> neverRaise_;
    Observable<std::vector<std::string>> keepFocus_;
};

}  // namespace kelvory
