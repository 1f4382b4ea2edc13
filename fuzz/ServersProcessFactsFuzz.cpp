// A process's /proc/<pid>/stat and status files and its argument area as Servers reads them:
// the input is the stat text, a NUL, the status text, a NUL, then the argument area.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/ProcessInfo.hpp"
#include "platform/libproc/ProcessTable.hpp"

namespace {

// One folder for the whole run, removed when the process ends; its name is never destroyed, so
// the exit handler can still use it.
const std::filesystem::path& root() {
    static const auto* folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("servers-facts-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path / "7");
        std::ofstream(path / "stat") << "btime 1700000000\n";
        std::atexit([] { std::filesystem::remove_all(root()); });
        return new std::filesystem::path(path);
    }();
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = input.find('\0');
    const std::string_view stat = input.substr(0, first);
    input = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const auto second = input.find('\0');
    const std::string_view status = input.substr(0, second);
    const std::string_view area = second == std::string_view::npos ? std::string_view() : input.substr(second + 1);

    std::ofstream(root() / "7/stat", std::ios::trunc) << stat;
    std::ofstream(root() / "7/status", std::ios::trunc) << status;
    kelvory::ProcessTable table(root().string());
    (void)table.processRecord(7);
    (void)table.kernelRecord(7);
    (void)kelvory::procStatFields(stat);
    (void)kelvory::parseProcessArguments(std::span(reinterpret_cast<const std::uint8_t*>(area.data()), area.size()));
    return 0;
}
