#pragma once

// A PNG a process wrote (a screenshot), read back as pixels (0xAARRGGBB) so a test can check
// what it shows rather than that a file exists.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/Renderer.hpp"

namespace kelvory::testing {

inline std::expected<ui::Bitmap, std::string> readPicture(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("no picture at " + path.string());
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return ui::decodePNG(bytes);
}

// The colour channels of a pixel.
inline int redOf(std::uint32_t pixel) { return static_cast<int>((pixel >> 16) & 0xff); }
inline int greenOf(std::uint32_t pixel) { return static_cast<int>((pixel >> 8) & 0xff); }
inline int blueOf(std::uint32_t pixel) { return static_cast<int>(pixel & 0xff); }

// A Settings window's picture as `--ctl screenshot settings` writes it: the window at backing
// scale 2, so at least twice its minimum size, with text on it (many shades, not a flat fill).
inline void expectSettingsPicture(const std::filesystem::path& path) {
    const auto picture = readPicture(path);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_GE(picture->width, 1400);
    EXPECT_GE(picture->height, 896);
    std::set<std::uint32_t> shades;
    for (int y = 0; y < picture->height; y += 3)
        for (int x = 0; x < picture->width; x += 3) shades.insert(picture->at(x, y));
    EXPECT_GT(shades.size(), 50u) << path;
}

}  // namespace kelvory::testing
