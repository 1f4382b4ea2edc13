/*
 * Covers the release of resident code pages in two steps. unchangedPages is checked first as plain
 * arithmetic on address ranges; then releaseLoadedCodePages runs on the test process itself, which
 * must go on working with its changed data intact. The second step reads Linux's /proc for the
 * resident size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/foundation/LoadedCodePages.hpp"

namespace kelvory {
namespace {

constexpr std::size_t kPage = 4096;

TEST(UnchangedPages, OnlyWholePagesThatTouchNothingChanged) {
    // Read-only ranges shrink to whole pages: 0x10010–0x13ff0 leaves 0x11000–0x13000. Changed
    // ranges grow to whole pages instead, so 0x14100–0x15f00 takes out 0x14000–0x16000.
    const struct {
        const char* what;
        std::vector<AddressRange> readOnly, changed, pages;
    } cases[] = {
        {"a page-aligned segment alone", {{0x10000, 0x14000}}, {}, {{0x10000, 0x14000}}},
        {"partial pages at either end stay", {{0x10010, 0x13ff0}}, {}, {{0x11000, 0x13000}}},
        {"a segment shorter than a page has none", {{0x10010, 0x10ff0}}, {}, {}},
        {"a writable segment sharing the last page keeps it",
         {{0x10000, 0x14000}},
         {{0x13800, 0x16000}},
         {{0x10000, 0x13000}}},
        {"relocated data in the middle splits the segment",
         {{0x10000, 0x20000}},
         {{0x14100, 0x15f00}},
         {{0x10000, 0x14000}, {0x16000, 0x20000}}},
        {"changed ranges in any order, one of them elsewhere",
         {{0x10000, 0x20000}, {0x30000, 0x31000}},
         {{0x40000, 0x41000}, {0x1e000, 0x1f000}, {0x11000, 0x12000}},
         {{0x10000, 0x11000}, {0x12000, 0x1e000}, {0x1f000, 0x20000}, {0x30000, 0x31000}}},
        {"a segment wholly relocated has none", {{0x10000, 0x12000}}, {{0x10000, 0x12000}}, {}},
    };
    for (const auto& each : cases) EXPECT_EQ(unchangedPages(each.readOnly, each.changed, kPage), each.pages) << each.what;
}

// What the process changed survives, and what it runs comes back: relocated pointers, a written
// global, code here and in the C library.
int changedGlobal = 1;
const char* const relocatedTable[] = {"first", "second"};
int (*const relocatedFunction)(const char*, const char*) = &std::strcmp;

// This process's resident pages of mapped files, in KiB.
long residentFileKiB() {
    // The label is eight characters long, hence substr(8); stol skips the blanks and stops at the
    // unit. If the line is absent, both readings are -1 and the test's less-than check fails.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssFile:")) return std::stol(line.substr(8));
    return -1;
}

TEST(LoadedCodePages, ReleasingKeepsEveryChangeAndCodeRunsOn) {
    changedGlobal = 42;
    const long before = residentFileKiB();
    EXPECT_GT(releaseLoadedCodePages(), 0u);
    // Measured straight after the release, since code that runs later brings its pages back and
    // raises the figure.
    EXPECT_LT(residentFileKiB(), before) << "the code's pages stopped counting as the process's";
    EXPECT_EQ(changedGlobal, 42);
    EXPECT_EQ(std::string(relocatedTable[1]), "second");
    EXPECT_EQ(relocatedFunction("a", "a"), 0);
    std::vector<std::string> words{"pages", "come", "back"};
    std::string joined;
    for (const auto& word : words) joined += word;
    EXPECT_EQ(joined, "pagescomeback");
    // Twice in a row is as good as once.
    EXPECT_GT(releaseLoadedCodePages(), 0u);
    EXPECT_EQ(relocatedFunction(relocatedTable[0], "first"), 0);
}

}  // namespace
}  // namespace kelvory
