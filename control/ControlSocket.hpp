#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace kelvory {

// "com.pomerind.kelvory/control" in the user's Application Support folder, as a path.
std::string controlFolderURL();
// "kelvory.sock" in that folder.
std::string controlSocketPath();

// The Unix socket address of a path, passed to bind and connect with its full length.
struct ControlSocketAddress {
    sockaddr_un address{};
    socklen_t length = sizeof(sockaddr_un);
};

// The longest path an address can hold: its bytes and the terminating zero fit in 104 bytes.
// Linux's own sun_path is longer, but the limit stays the same on every system.
inline constexpr std::size_t kControlSocketPathLimit = 103;

// Nothing for a path over the limit, an empty path (which would name an abstract socket
// here) or a path holding a zero byte.
std::optional<ControlSocketAddress> controlSocketAddress(std::string_view path);

}  // namespace kelvory
