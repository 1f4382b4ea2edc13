// What an idle Kelvory costs: a copy of the build's bundle against a private simulated Mac, all
// eight utilities on, left alone for a while with Settings closed, then open on General, then
// closed again. Prints Kelvory's CPU ticks and share of a core, its read and write system calls per
// second, how many requests carrying a window's picture or damage simmac got meanwhile and how
// many requests of any kind Kelvory sent it a second (its polls and samples) and simmac's own share,
// each against its goal (< 0.1 % of a core; no picture while nothing changes); then its memory
// against a process that only loads the application library.
// Usage: bench_idle_cost [seconds per phase] [page...] (default 60 s, the General page): with
// pages named, Settings is opened on each in turn (fans, keepawake, servers, menubar…).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchMac.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

struct Usage {
    long ticks = 0;           // user + system, clock ticks
    long long syscalls = 0;   // read- and write-family system calls
};

// Resident and high-water memory of a process, in KiB.
struct Memory {
    long rss = 0;
    long highWater = 0;
};

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        if (!(fields >> key >> value)) continue;
        if (key == "VmRSS:") memory.rss = value;
        if (key == "VmHWM:") memory.highWater = value;
    }
    return memory;
}

// Where a process's resident memory is: its heap and other anonymous mappings, its stacks, and
// each mapped file, largest first (KiB).
void printMemoryMap(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> byMapping;
    long privateDirty = 0, rss = 0;
    std::string line;
    std::string current;
    while (std::getline(smaps, line)) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            current = path.empty() ? "[anonymous]" : path.starts_with("/memfd:") ? "[memfd]" : path;
        } else if (line.starts_with("Rss:")) {
            byMapping[current] += std::stol(line.substr(4));
            rss += std::stol(line.substr(4));
        } else if (line.starts_with("Private_Dirty:")) {
            privateDirty += std::stol(line.substr(14));
        }
    }
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [mapping, kib] : byMapping) largest.emplace_back(kib, mapping);
    std::sort(largest.rbegin(), largest.rend());
    if (largest.size() > 16) largest.resize(16);
    // Clean file pages are shared with the page cache and other processes; dirty private pages are
    // the process's own.
    std::printf("resident %.1f MB: %.1f MB private dirty, %.1f MB clean or shared; by mapping:", rss / 1024.0,
                privateDirty / 1024.0, (rss - privateDirty) / 1024.0);
    for (const auto& [kib, mapping] : largest)
        std::printf("  %s %.1f MB", fs::path(mapping).filename().string().c_str(), kib / 1024.0);
    std::printf("\n");
}

Usage usageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (auto close = text.rfind(')'); close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) usage.ticks += std::stol(field);
    }
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscr:" || key == "syscw:") usage.syscalls += value;
    return usage;
}

// Each thread's CPU ticks, by name, to show where an idle process spends its time.
std::map<std::string, long> threadTicks(pid_t pid) {
    std::map<std::string, long> ticks;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        const pid_t tid = std::stoi(task.path().filename().string());
        (void)tid;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (auto close = text.rfind(')'); close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15) ticks[name] += std::stol(field);
        }
    }
    return ticks;
}

int runBench(int seconds, const std::vector<std::string>& pages) {
    bench::BenchMac mac("kelvory-idle");
    if (!mac.start()) return 1;
    auto& place = mac.place;
    (void)place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    if (!mac.launch()) return 1;
    auto& app = *mac.app;
    auto ctl = [&](std::vector<std::string> words) { return mac.ctl(std::move(words)).first; };
    for (const char* id : {"menubar", "fans", "keepawake", "autoraise", "displays", "tablet", "cleaning", "servers"})
        if (ctl({"utility", id, "on"}) != 0) std::fprintf(stderr, "bench: %s didn't turn on\n", id);
    auto pictures = [&] {
        auto machine = place.ask({{"op", "machine"}});
        return machine ? machine->value("pictureRequests", 0LL) : 0LL;
    };
    // The requests Kelvory itself sent simmac (its polls and samples).
    auto requests = [&] {
        auto machine = place.ask({{"op", "machine"}});
        if (!machine) return 0LL;
        return machine->value("requestsByProcess", nlohmann::json::object()).value(std::to_string(app.pid()), 0LL);
    };
    const long hz = ::sysconf(_SC_CLK_TCK);

    std::printf("idle Kelvory, all utilities on, %d s per phase (goal: < 0.1 %% of a core, no picture request)\n",
                seconds);
    std::printf("%-16s %8s %12s %14s %16s %16s %10s\n", "", "ticks", "% of a core", "syscalls/s", "picture requests",
                "simmac requests/s", "simmac %");
    // Menu Bar's first start opens Settings to welcome the user: closed first, as the user would.
    // What starting the utilities set off settles; then closed, open, and closed again.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ctl({"settings", "close"});
    std::this_thread::sleep_for(std::chrono::seconds(15));
    // Each phase: its name and the page Settings shows (none: closed).
    std::vector<std::pair<std::string, std::optional<std::string>>> phases{{"Settings closed", std::nullopt}};
    for (const auto& page : pages) phases.emplace_back("open: " + page, page);
    phases.emplace_back("closed again", std::nullopt);
    for (const auto& [name, page] : phases) {
        if (ctl(page ? std::vector<std::string>{"settings", "open", *page} : std::vector<std::string>{"settings", "close"}) != 0)
            return std::fprintf(stderr, "bench: Settings didn't %s\n", page ? "open" : "close"), 1;
        std::this_thread::sleep_for(std::chrono::seconds(3));  // what opening or closing set off settles
        const Usage before = usageOf(app.pid());
        const Usage simmacBefore = usageOf(mac.simmac->pid());
        const auto threadsBefore = threadTicks(app.pid());
        const auto picturesBefore = pictures();
        const auto requestsBefore = requests();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Usage after = usageOf(app.pid());
        const long ticks = after.ticks - before.ticks;
        const double share = 100.0 * static_cast<double>(ticks) / static_cast<double>(hz * seconds);
        // simmac's own share shows what serving an idle Kelvory costs the simulated Mac.
        const double simmacShare = 100.0 * static_cast<double>(usageOf(mac.simmac->pid()).ticks - simmacBefore.ticks) /
                                   static_cast<double>(hz * seconds);
        std::printf("%-16s %8ld %11.3f%% %14.1f %16lld %16.2f %9.3f%%   ratio to goal %.2f\n", name.c_str(), ticks, share,
                    static_cast<double>(after.syscalls - before.syscalls) / seconds, pictures() - picturesBefore,
                    static_cast<double>(requests() - requestsBefore) / seconds, simmacShare, share / 0.1);
        std::vector<std::pair<long, std::string>> busiest;
        for (const auto& [thread, used] : threadTicks(app.pid()))
            if (long spent = used - (threadsBefore.contains(thread) ? threadsBefore.at(thread) : 0); spent > 0)
                busiest.emplace_back(spent, thread);
        std::sort(busiest.rbegin(), busiest.rend());
        if (busiest.size() > 3) busiest.resize(3);
        std::printf("%-16s", "");
        for (const auto& [spent, thread] : busiest) std::printf("  %s %ld", thread.c_str(), spent);
        std::printf("\n");
    }
    // Memory with every utility on and Settings closed, against a process that only loads the
    // application library (goal: RSS ≤ 2×, high-water ≤ 2.5×).
    const Memory used = memoryOf(app.pid());
    printMemoryMap(app.pid());
    const fs::path floorOutput = place.root() / "floor-output";
    testing::TestChild floor({LIBRARY_FLOOR_PATH, (mac.bundle / "Contents/Frameworks/libKelvoryApplication.so").string()},
                             place.environment, floorOutput);
    const bool loaded = testing::eventually(
        [&] {
            std::ifstream text(floorOutput);
            std::string word;
            return static_cast<bool>(text >> word) && word == "loaded";
        },
        std::chrono::seconds(30));
    if (!loaded) return std::fputs("bench: the floor process didn't load the library\n", stderr), 1;
    const Memory floorUsed = memoryOf(floor.pid());
    printMemoryMap(floor.pid());
    std::printf("memory after the phases: RSS %.1f MB (floor %.1f MB, ratio %.2f, goal 2), high-water %.1f MB "
                "(floor %.1f MB, ratio %.2f, goal 2.5)\n",
                used.rss / 1024.0, floorUsed.rss / 1024.0, static_cast<double>(used.rss) / static_cast<double>(floorUsed.rss),
                used.highWater / 1024.0, floorUsed.highWater / 1024.0,
                static_cast<double>(used.highWater) / static_cast<double>(floorUsed.highWater));
    mac.stop();
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) {
    std::vector<std::string> pages(argv + std::min(argc, 2), argv + argc);
    if (pages.empty()) pages.push_back("general");
    return kelvory::runBench(argc > 1 ? std::max(5, std::atoi(argv[1])) : 60, pages);
}
