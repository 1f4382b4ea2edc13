#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servers/ServersMonitor.hpp"

namespace kelvory {

// A modal alert as Servers asks it.
struct ServersAlert {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    friend bool operator==(const ServersAlert&, const ServersAlert&) = default;
};

// Shows an alert and later answers with the button's return code (1000 for the first).
using ServersAlertPresenter = std::function<void(const ServersAlert& alert, std::function<void(int response)> answer)>;

// Where a user's Stop or Force Stop (menu and page) becomes a stop: a confirmation whose words
// match what will be done, the stop, and an alert when it fails. Main thread only.
class ServersActions : public std::enable_shared_from_this<ServersActions> {
public:
    static constexpr int firstButton = 1000;

    ServersActions(std::shared_ptr<ServersMonitor> monitor, ServersAlertPresenter presentAlert, std::function<void()> activate);

    void confirmStop(const ServersEntry& entry, bool force, const std::optional<std::string>& container);
    Task<void> stop(ServersEntry entry, bool force, std::optional<std::string> container);
    std::string signalText(const ServersEntry& entry) const;
    // The confirmation alert of a stop, and whether confirming it stops anything.
    std::pair<ServersAlert, bool> confirmation(const ServersEntry& entry, bool force,
                                               const std::optional<std::string>& container) const;

    const std::shared_ptr<ServersMonitor>& monitor() const { return monitor_; }

private:
    void show(const ServersAlert& alert, std::function<void(int)> answer);

    std::shared_ptr<ServersMonitor> monitor_;
    ServersAlertPresenter presentAlert_;
    std::function<void()> activate_;
};

}  // namespace kelvory
