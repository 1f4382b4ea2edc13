// What the Servers scan reads from tools: `launchctl list`, `docker ps --format` and a
// project's package.json. What each reads is what the input wrote, and reads the same again
// when written back in the tool's own form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/UnicodeText.hpp"
#include "servers/ServersScan.hpp"
#include "servers/ServersSystem.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

bool isTrimmedLine(std::string_view text) {
    return !text.empty() && text.find_first_of("\n\r\v\f") == std::string_view::npos && text.front() != ' ' &&
           text.front() != '\t' && text.back() != ' ' && text.back() != '\t';
}

void checkLaunchctlList(std::string_view input) {
    const auto labels = ServersScan::parseLaunchctlList(input);
    std::string written = "PID\tStatus\tLabel\n";
    for (const auto& [pid, label] : labels) {
        require(pid >= 2, "launchd's own and kernel pids are never a job's");
        require(isTrimmedLine(label), "a label is one trimmed line", label);
        require(input.find(label) != std::string_view::npos, "a label is text of the input", label);
        written += std::to_string(pid) + "\t0\t" + label + "\n";
    }
    require(ServersScan::parseLaunchctlList(written) == labels, "the jobs written as launchctl lists them read the same");
}

void checkDockerPorts(std::string_view input) {
    const auto ports = ServersScan::parseDockerPorts(input);
    std::string written;
    for (const auto& [port, name] : ports) {
        require(isTrimmedLine(name) && name.find_first_of(",\t") == std::string::npos,
                "a container name is one trimmed name", name);
        require(input.find(name) != std::string_view::npos, "a container name is text of the input", name);
        written += name + "\t0.0.0.0:" + std::to_string(port) + "->80/tcp\n";
    }
    require(ServersScan::parseDockerPorts(written) == ports, "the ports written as docker lists them read the same");
}

void checkPackageName(std::span<const std::uint8_t> input) {
    const auto name = ServersSystem::parsePackageName(input);
    if (!name) return;
    const std::size_t length = UnicodeText::graphemeCount(*name);
    require(length >= 1 && length <= 100, "a project name has 1 to 100 characters", *name);
    require(UnicodeText::trimmingWhitespaceAndNewlines(*name) == *name, "a project name is trimmed", *name);
    const std::string again = nlohmann::json{{"name", *name}, {"version", "1.0.0"}}.dump();
    require(ServersSystem::parsePackageName(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size())) ==
                name,
            "the name written in a package.json of its own reads the same", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The scan reads these tools' output and the package file up to a bound of its own; lists of
    // a few hundred jobs or containers fit well within this one.
    if (fuzz::beyondBound(size)) return 0;
    const std::string_view text = fuzz::text(data, size);
    checkLaunchctlList(text);
    checkDockerPorts(text);
    checkPackageName(std::span(data, size));
    return 0;
}
