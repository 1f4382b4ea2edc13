#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Observable.hpp"
#include "platform/dispatch/Subscription.hpp"

namespace kelvory {

class UserDefaults;

// The Settings window's observable state: the selected page, remembered across launches,
// and the one-off message with the page it belongs to. Main queue only.
class SettingsModel {
public:
    static constexpr std::string_view selectedPageKey = "settings.selectedPage";

    // Starts on the stored page (any text, not checked against the pages), else "general".
    // The store must outlive the model.
    explicit SettingsModel(UserDefaults& defaults);

    const std::string& selection() const { return selection_.value(); }
    // Stores the id, and writes it to the defaults on every assignment, equal or not.
    void setSelection(std::string id);

    const std::optional<std::string>& message() const { return message_.value(); }
    const std::optional<std::string>& messagePage() const { return messagePage_.value(); }
    void setMessage(std::string message, std::string page);
    void clearMessage();

    UserDefaults& defaults() const { return defaults_; }

    // Calls the handler after each real change of any field.
    Subscription observeChanges(std::function<void()> handler);

private:
    UserDefaults& defaults_;
    Observable<std::string> selection_;
    Observable<std::optional<std::string>> message_;
    Observable<std::optional<std::string>> messagePage_;
};

}  // namespace kelvory
