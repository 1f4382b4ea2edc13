#pragma once

// A made-up /proc folder: processes with their stat, status, executable, working folder and
// socket descriptors, and the kernel's socket tables.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvory::testing {

class FakeProc {
public:
    static constexpr std::int64_t bootTime = 1'700'000'000;

    FakeProc() {
        char pattern[] = "/tmp/kelvory-fakeproc-XXXXXX";
        root_ = ::mkdtemp(pattern);
        write("stat", fmt::format("cpu  1 2 3\nbtime {}\nprocesses 9\n", bootTime));
        std::filesystem::create_directories(root_ / "net");
        std::filesystem::create_directories(root_ / "sys/net/ipv4");
        write("sys/net/ipv4/ip_local_port_range", "32768\t60999\n");
        for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) tables_[table] = header;
        flushTables();
    }
    ~FakeProc() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeProc(const FakeProc&) = delete;
    FakeProc& operator=(const FakeProc&) = delete;

    std::string root() const { return root_.string(); }

    struct Process {
        int pid = 0;
        int ppid = 1;
        int pgid = 0;  // 0: the pid
        std::uint32_t uid = ::getuid();
        std::uint64_t startTicks = 100;  // clock ticks after boot
        std::string comm = "server";
        std::optional<std::string> exe;
        std::optional<std::string> cwd;
        std::vector<std::uint64_t> sockets;  // inodes
        char state = 'S';
    };

    void add(const Process& p) { addAs(p, std::to_string(p.pid)); }
    // The process written into the folder `name`.
    void addAs(const Process& p, const std::string& name) {
        const auto folder = root_ / name;
        std::filesystem::create_directories(folder / "fd");
        write(name + "/stat",
              fmt::format("{} ({}) {} {} {} 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", p.pid, p.comm, p.state, p.ppid,
                          p.pgid ? p.pgid : p.pid, p.startTicks));
        write(name + "/status", fmt::format("Name:\t{}\nPPid:\t{}\nUid:\t{}\t{}\t{}\t{}\n", p.comm, p.ppid,
                                                             p.uid, p.uid, p.uid, p.uid));
        if (p.exe) std::filesystem::create_symlink(*p.exe, folder / "exe");
        if (p.cwd) std::filesystem::create_symlink(*p.cwd, folder / "cwd");
        int fd = 3;
        for (auto inode : p.sockets)
            std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), folder / "fd" / std::to_string(fd++));
        std::filesystem::create_symlink("/dev/null", folder / "fd" / "0");
    }

    void remove(int pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }
    // Another process takes over the pid: a new folder (made beside the old one, so it can't
    // reuse its inode), as the kernel gives a new process.
    void replace(const Process& p) {
        addAs(p, "staged");
        remove(p.pid);
        std::filesystem::rename(root_ / "staged", root_ / std::to_string(p.pid));
    }
    // A descriptor for a socket it didn't make (passed to it, say).
    void giveSocket(int pid, std::uint64_t inode) {
        const auto fds = root_ / std::to_string(pid) / "fd";
        int fd = 3;
        while (std::filesystem::is_symlink(fds / std::to_string(fd))) ++fd;
        std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), fds / std::to_string(fd));
    }
    void closeSockets(int pid) {
        for (const auto& entry : std::filesystem::directory_iterator(root_ / std::to_string(pid) / "fd"))
            if (std::filesystem::read_symlink(entry.path()).string().starts_with("socket:")) std::filesystem::remove(entry.path());
    }
    // Drops the rows of one table.
    void clearTable(const std::string& table) {
        tables_[table] = header;
        flushTables();
    }

    // One row of a socket table: addresses as the kernel writes them ("0100007F:1F90").
    void socket(const std::string& table, const std::string& local, const std::string& remote, const std::string& state,
                std::uint64_t inode) {
        tables_[table] += fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000  {}        0 {} 1 0 20 4 30 10 -1\n",
                                      local, remote, state, ::getuid(), inode);
        flushTables();
    }

    // `count` listening TCP sockets on ports from `firstPort` up, inodes from `firstInode` up.
    void listeningSockets(std::uint16_t firstPort, int count, std::uint64_t firstInode) {
        for (int i = 0; i < count; ++i)
            tables_["tcp"] += fmt::format("   0: 00000000:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000  {}"
                                          "        0 {} 1 0 20 4 30 10 -1\n",
                                          firstPort + i, ::getuid(), firstInode + static_cast<std::uint64_t>(i));
        flushTables();
    }

    void write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ / relative, std::ios::trunc) << text;
    }

    double startTime(std::uint64_t ticks) const {
        const long tps = ::sysconf(_SC_CLK_TCK);
        return static_cast<double>(bootTime) + static_cast<double>(ticks / tps) +
               static_cast<double>(ticks % tps) / static_cast<double>(tps);
    }

private:
    static constexpr const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    void flushTables() {
        for (const auto& [name, text] : tables_) write("net/" + name, text);
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> tables_;
};

}  // namespace kelvory::testing
