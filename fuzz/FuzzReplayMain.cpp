// Replays a fuzz target's seed corpus without libFuzzer, so the normal test build (g++, under
// the sanitizers) checks every seed: each argument is a file or a folder of files.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.hpp"

namespace {

bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: can't read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A private copy of exactly the input's size, so reading past it is caught.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), input.size());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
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
    LLVMFuzzerTestOneInput(&none, 0);  // the empty input, as libFuzzer starts with
    for (const auto& file : files)
        if (!replay(file)) return 1;
    std::fprintf(stderr, "replay: %zu inputs, all passed\n", files.size());
    return 0;
}
