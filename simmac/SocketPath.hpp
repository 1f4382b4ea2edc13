#pragma once

#include <string>

namespace kelvory::simmac {

// Where simmac listens: $SIMMAC_SOCKET, else /tmp/kelvory-<uid>/simmac.sock, a place every
// process of the user finds without being told.
std::string defaultSocketPath();

}  // namespace kelvory::simmac
