#pragma once

#include <memory>

#include "platform/dispatch/DispatchQueue.hpp"
#include "servers/ServersActions.hpp"
#include "servers/ServersStatusItem.hpp"

namespace kelvory {

class Application;
class StatusItems;

// Servers over the simulated Mac's window server: its status item with the menu's open,
// close and choose events, its alerts, the workspace and the pasteboard.
namespace ServersAppKit {

ServersStatusBar statusBar(std::shared_ptr<Application> application, std::shared_ptr<StatusItems> items,
                           DispatchQueuePtr mainQueue);
ServersAlertPresenter alerts(std::shared_ptr<Application> application, DispatchQueuePtr mainQueue);

}  // namespace ServersAppKit

}  // namespace kelvory
