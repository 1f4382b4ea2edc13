// What a watching viewer costs simmac per picture of a 1512 × 982 screen: comparing it with the
// last one and encoding what changed. The anchor is what a viewer without tiles would do, encode
// the whole screen as one PNG each time; the ratio is the anchor's time over each case's.
// Usage: bench_viewer_frames [rounds] (default 40).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simmac/ScreenFrames.hpp"

using kelvory::simmac::ScreenFrames;
using kelvory::simmac::ScreenPicture;
using Steady = std::chrono::steady_clock;

namespace {

// A screen with something in it everywhere: a desktop gradient and a text-like pattern.
ScreenPicture screen() {
    ScreenPicture p;
    p.width = 1512;
    p.height = 982;
    p.pixels.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const std::uint32_t r = 0x30 + y * 0x60 / p.height, g = 0x50 + x * 0x30 / p.width, b = 0x99;
            const bool ink = y < 24 && ((x * 7 + y * 3) % 11) < 3;
            p.pixels[static_cast<std::size_t>(y * p.width + x)] = ink ? 0xff000000 : 0xff000000 | r << 16 | g << 8 | b;
        }
    return p;
}

double millisecondsPer(int rounds, const auto& work) {
    const auto start = Steady::now();
    for (int i = 0; i < rounds; ++i) work(i);
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const ScreenPicture base = screen();
    std::size_t sink = 0;

    const double anchor = millisecondsPer(rounds, [&](int) {
        ScreenFrames whole;
        sink += whole.next(base).patches.front().pngBase64.size();
    });
    ScreenFrames frames;
    frames.next(base);
    const double idle = millisecondsPer(rounds, [&](int) { sink += frames.next(base).patches.size(); });
    // A status item's title changes: one tile of the menu bar.
    const double oneTile = millisecondsPer(rounds, [&](int i) {
        auto changed = base;
        for (int x = 1300; x < 1340; ++x) changed.pixels[static_cast<std::size_t>(10 * changed.width + x)] = 0xff000000 | static_cast<std::uint32_t>(i);
        sink += frames.next(std::move(changed)).patches.size();
    });
    std::printf("anchor: whole screen as one PNG   %8.2f ms\n", anchor);
    std::printf("unchanged picture (sends nothing) %8.2f ms   ratio %.1fx\n", idle, anchor / idle);
    std::printf("one menu-bar tile changed         %8.2f ms   ratio %.1fx\n", oneTile, anchor / oneTile);
    return sink == 0;
}
