#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "servers/ServersModel.hpp"

namespace kelvory {

// Whether the code at a path is validly signed by Apple.
using ServersSignatureTest = std::function<bool(const std::string& path)>;
// A working folder's project name, if it has one.
using ServersProjectNames = std::function<std::optional<std::string>(const std::string& folder)>;

// Decides which candidates the user started and how. Pure: the only outside facts come in
// through the arguments.
namespace ServersFilter {

ServersVerdict verdict(const ServersCandidate& candidate, const ServersFilterContext& context,
                       const ServersSignatureTest& isAppleSigned);
std::vector<ServersListener> publishedListeners(const ServersCandidate& candidate, const ServersFilterContext& context);
std::optional<std::string> containerRuntime(const ServersCandidate& candidate);
// The bundle path and app name of the app a path lies in.
std::optional<std::pair<std::string, std::string>> appBundle(const std::string& path);
bool isIDE(const std::string& appName);
std::optional<ServersOrigin> ancestryOrigin(const std::vector<ServersProcess>& ancestors);
bool wantsSignatureCheck(const std::string& path, const std::string& home);
bool isInUserFiles(const std::string& path, const std::string& home);
bool isServiceName(std::string_view text);

}  // namespace ServersFilter

// One entry per candidate, in list order.
std::vector<ServersEntry> buildServersEntries(const std::vector<ServersCandidate>& candidates,
                                              const ServersFilterContext& context,
                                              const ServersSignatureTest& isAppleSigned,
                                              const ServersProjectNames& projectName,
                                              const std::map<std::uint16_t, std::string>& dockerPorts);

}  // namespace kelvory
