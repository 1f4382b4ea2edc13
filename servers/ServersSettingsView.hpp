#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.hpp"
#include "servers/ServersActions.hpp"
#include "servers/ServersMonitor.hpp"
#include "servers/ServersSettings.hpp"
#include "servers/ServersStatusItem.hpp"

namespace kelvory {

// The Servers page: the listed servers as rows that open onto their details, the two options
// and, when asked, what the filter hides. Rows keep their open state by the entry's identity
// while they are listed. Main thread only.
class ServersSettingsView : public std::enable_shared_from_this<ServersSettingsView> {
public:
    ServersSettingsView(std::shared_ptr<ServersMonitor> monitor, std::shared_ptr<ServersActions> actions,
                        ServersSettings& settings, ServersStatusBar workspace, std::function<void()> changed);

    ui::View body();
    // Forgets the view state (open details, a read command line) of every row that has left the
    // list; a command line may hold a password, so it is not kept past its process's listing.
    void forgetRowsNotListed();

    // What a row's details show, for tests and the page.
    static std::string listenerText(const ServersListener& listener, const ServersEntry& entry);
    static std::string startedByText(const ServersEntry& entry);

private:
    struct RowState {
        bool expanded = false;
        bool showArguments = false;
        std::optional<std::string> arguments;
    };
    ui::View row(const ServersEntry& entry);
    ui::View controls(const ServersEntry& entry);
    ui::View details(const ServersEntry& entry);
    void setShowArguments(const ServersEntry& entry, bool on);
    std::function<void()> act(std::function<void(ServersSettingsView&)> body);

    std::shared_ptr<ServersMonitor> monitor_;
    std::shared_ptr<ServersActions> actions_;
    ServersSettings& settings_;
    ServersStatusBar workspace_;
    std::function<void()> changed_;
    std::map<ServersProcessIdentity, RowState> rows_;
};

}  // namespace kelvory
