// The log store's reader (what `--ctl log` shows): lines any process of the user can append to
// the store's files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/FuzzCheck.hpp"
#include "platform/oslog/LogStore.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// One store folder for the whole run, removed when the process ends. Its name is never destroyed:
// a static path would be gone before the exit handler, registered first, runs.
const std::filesystem::path& storeFolder() {
    static const auto* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvory-fuzz-log-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "a temporary folder is made");
        std::atexit([] { std::filesystem::remove_all(storeFolder()); });
        return new std::filesystem::path(pattern);
    }();
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto bytes = fuzz::text(data, size);

    // One line: a record reads back from the line it writes.
    if (bytes.find('\n') == std::string_view::npos) {
        fuzz::requireRoundTrip(
            bytes, [](std::string_view line) { return LogRecord::fromJSONLine(line); },
            [](const LogRecord& record) {
                auto line = record.jsonLine();
                require(line.find('\n') == std::string::npos, "a record's line holds no line break", line);
                return line;
            });
    }

    // The input as the store's current file, read back through a query of every entry.
    {
        std::ofstream out(storeFolder() / "log.jsonl", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    LogStore store(storeFolder().string());
    auto entries = store.entries(LogQuery{});
    require(entries.has_value(), "a store of any lines can be read", entries ? "" : entries.error().message);
    for (const auto& entry : *entries)
        require(LogRecord::fromJSONLine(entry.jsonLine()) == entry, "every entry read writes back as itself");
    return 0;
}
