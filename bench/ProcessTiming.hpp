/*
 * Runs a command as a child process, measures its wall and CPU seconds, and reduces a set of such
 * figures to a median, a 90th percentile and a mean. Each call of timed gives one Run; values
 * gathered from several runs can go to summarise, which takes its ranks from percentile. Nothing
 * is kept between calls.
 */
#pragma once

// Timing whole child processes for the benchmarks that compare one program with another.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "platform/testing/ProcessTesting.hpp"

namespace kelvory::bench {

struct Run {
    // The exit code, or -1 when the child couldn't be started or a signal ended it.
    int status = -1;
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of the child's user and system time
};

// Runs a command to its end with its output in `output` (its errors dropped); the child's own
// resource use.
inline Run timed(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 const std::filesystem::path& output) {
    auto argv = testing::process_detail::pointersTo(arguments);
    auto envp = testing::process_detail::pointersTo(environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Run run;
    // Taken before the spawn, so wall includes creating the process as well as running it.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The times are still 0 here, so status has to be looked at before they are used.
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Whole seconds and microseconds are added apart: 0.7 s user and 0.6 s system give 0 + 1300000
    // / 1e6 = 1.3.
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank, with no averaging of neighbours: for ten values, 0.9 gives 0.9 * 9 + 0.5 =
    // 8.6, so index 8, the ninth smallest.
    const auto index = std::size_t(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Summary {
    double median, p90, mean;
};

inline Summary summarise(const std::vector<double>& values) {
    if (values.empty()) return {0, 0, 0};
    return {percentile(values, 0.5), percentile(values, 0.9),
            std::accumulate(values.begin(), values.end(), 0.0) / double(values.size())};
}

}  // namespace kelvory::bench
