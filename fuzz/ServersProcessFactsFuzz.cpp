// A process's /proc/<pid>/stat and status files and its argument area as Servers reads them:
// the input is the stat text, a NUL, the status text, a NUL, then the argument area. The two
// readings of a process agree, their numbers are written in the stat text, and the stat fields
// and the arguments read the same again when written back in the kernel's layout.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/ProcessInfo.hpp"
#include "platform/foundation/UTF8Repair.hpp"
#include "platform/libproc/ProcessTable.hpp"

using kelvory::fuzz::require;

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

namespace {

void checkRecord(const kelvory::ProcessRecord& record, std::string_view stat) {
    require(record.pid == 7, "a record is of the process asked for");
    require(stat.find(std::to_string(record.ppid)) != std::string_view::npos, "the parent is written in stat");
    require(stat.find(std::to_string(record.pgid)) != std::string_view::npos, "the group is written in stat");
    require(std::isfinite(record.startTime) && record.startTime >= 1700000000, "a start comes after the boot");
    require(kelvory::repairedUTF8(record.name) == record.name, "a name is text", record.name);
}

void checkStatFields(std::string_view stat) {
    const auto fields = kelvory::procStatFields(stat);
    if (!fields) return;
    std::string written = "7 (name) ";
    for (const auto& field : *fields) {
        require(!field.empty() && field.find_first_of(" \n") == std::string_view::npos, "a field is one word");
        written += std::string(field) + " ";
    }
    const auto again = kelvory::procStatFields(written);
    require(again && std::equal(again->begin(), again->end(), fields->begin(), fields->end()),
            "the fields written back read the same", written);
}

void checkArguments(std::span<const std::uint8_t> area) {
    const auto arguments = kelvory::parseProcessArguments(area);
    if (!arguments) return;
    std::int32_t count = 0;
    std::memcpy(&count, area.data(), sizeof count);
    require(arguments->size() == static_cast<std::size_t>(count), "as many arguments as the area counts");
    // Written back in the kernel's layout: the count, the executable and its padding, each
    // argument ending in a zero byte. A first argument that is empty can't be told from the
    // padding, so the round trip starts after it.
    if (!arguments->empty() && arguments->front().empty()) return;
    std::vector<std::uint8_t> written(sizeof count);
    std::memcpy(written.data(), &count, sizeof count);
    for (std::string_view part : {std::string_view("/bin/tool"), std::string_view("\0\0\0", 3)})
        written.insert(written.end(), part.begin(), part.end());
    for (const auto& argument : *arguments) {
        require(argument.find('\0') == std::string::npos && kelvory::repairedUTF8(argument) == argument,
                "an argument is text without a zero byte", argument);
        written.insert(written.end(), argument.begin(), argument.end());
        written.push_back(0);
    }
    require(kelvory::parseProcessArguments(written) == arguments, "the arguments written back read the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A stat or status file is a few hundred bytes; an argument area of this size holds any
    // shape the parser can meet (the kernel's own limit is larger, but only longer texts).
    if (kelvory::fuzz::beyondBound(size)) return 0;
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
    const auto record = table.processRecord(7);
    const auto kernel = table.kernelRecord(7);
    if (record) checkRecord(*record, stat);
    if (kernel) checkRecord(*kernel, stat);
    if (record && kernel) {
        auto same = *kernel;
        same.uid = record->uid;
        require(same == *record, "both readings of a process agree on all but its user");
    }
    checkStatFields(stat);
    checkArguments(std::span(reinterpret_cast<const std::uint8_t*>(area.data()), area.size()));
    return 0;
}
