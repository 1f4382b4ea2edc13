// What the Servers scan reads from tools: `launchctl list`, `docker ps --format` and a
// project's package.json.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "servers/ServersScan.hpp"
#include "servers/ServersSystem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kelvory::ServersScan::parseLaunchctlList(text);
    (void)kelvory::ServersScan::parseDockerPorts(text);
    (void)kelvory::ServersSystem::parsePackageName(std::span(data, size));
    return 0;
}
