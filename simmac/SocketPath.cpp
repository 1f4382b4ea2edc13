/*
 * Takes the path from the environment, treating an empty SIMMAC_SOCKET as unset, else builds one
 * from the real user id.
 */
#include "simmac/SocketPath.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kelvory::simmac {

std::string defaultSocketPath() {
    if (const char* path = std::getenv("SIMMAC_SOCKET"); path && *path) return path;
    return "/tmp/kelvory-" + std::to_string(::getuid()) + "/simmac.sock";
}

}  // namespace kelvory::simmac
