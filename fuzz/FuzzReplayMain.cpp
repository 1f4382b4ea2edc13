// Replays a fuzz target's seed corpus without libFuzzer, so the normal test build (g++, under
// the sanitizers) checks every seed. The first argument names the target (one of this program's),
// each further argument is a file or a folder of files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzReplayTargets.hpp"

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

void listTargets() {
    for (const auto& target : kelvory::fuzz::replayTargets())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(target.name.size()), target.name.data());
}

bool replay(Entry entry, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: can't read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A private copy of exactly the input's size, so reading past it is caught.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), input.size());
    entry(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARGET SEED...; this program's targets:\n", argv[0]);
        listTargets();
        return 64;
    }
    std::string_view wanted = argv[1];
    Entry entry = nullptr;
    for (const auto& target : kelvory::fuzz::replayTargets())
        if (target.name == wanted) entry = target.entry;
    if (entry == nullptr) {
        std::fprintf(stderr, "replay: no target %s here; this program's targets:\n", argv[1]);
        listTargets();
        return 64;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& item : std::filesystem::directory_iterator(path))
                if (item.is_regular_file()) files.push_back(item.path());
        } else {
            files.push_back(path);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "replay: no seed inputs given\n");
        return 1;
    }
    std::sort(files.begin(), files.end());
    std::uint8_t none = 0;
    entry(&none, 0);  // the empty input, as libFuzzer starts with
    for (const auto& file : files)
        if (!replay(entry, file)) return 1;
    std::fprintf(stderr, "replay: %zu inputs, all passed\n", files.size());
    return 0;
}
