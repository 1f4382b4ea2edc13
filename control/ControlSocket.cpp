/*
 * Builds the control socket's path under the user's Application Support folder and copies a path
 * into an address for bind and connect, or gives nothing when the address couldn't hold it whole.
 */
#include "control/ControlSocket.hpp"

#include <cstring>

#include "platform/foundation/Paths.hpp"

namespace kelvory {

std::string controlFolderURL() {
    return Paths::applicationSupport() + "/com.pomerind.kelvory/control";
}

std::string controlSocketPath() {
    return controlFolderURL() + "/kelvory.sock";
}

std::optional<ControlSocketAddress> controlSocketAddress(std::string_view path) {
    static_assert(sizeof(sockaddr_un::sun_path) > kControlSocketPathLimit);
    if (path.empty() || path.size() > kControlSocketPathLimit) return std::nullopt;
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    ControlSocketAddress result;
    result.address.sun_family = AF_UNIX;
    // The address starts out zeroed, so the byte after the copied path already ends it.
    std::memcpy(result.address.sun_path, path.data(), path.size());
    return result;
}

}  // namespace kelvory
