#pragma once

#include <memory>

#include "fans/FanHelperClient.hpp"

namespace kelvory {

namespace simmac {
class MachineAccess;
}
class Bundle;

// The helper client's platform half: the daemon service of the helper's plist, the privileged
// connection to its mach service (launchd starts the helper on the first call), and the
// facts read from the application's bundle and the helper's hold record.
namespace FanHelperPlatform {

std::shared_ptr<FanHelperService> daemonService(std::shared_ptr<simmac::MachineAccess> machine);
std::function<std::shared_ptr<HelperConnection>()> connections(std::shared_ptr<simmac::MachineAccess> machine,
                                                              DispatchEnvironment& dispatch);
bool isInsideApp(const Bundle& bundle);
std::optional<std::string> appHelperBuild(const Bundle& bundle);
std::optional<bool> readHoldRecord();

// The client of the running application, over its main bundle.
FanHelperClient::Environment environment(std::shared_ptr<simmac::MachineAccess> machine, DispatchEnvironment& dispatch);

}  // namespace FanHelperPlatform

}  // namespace kelvory
