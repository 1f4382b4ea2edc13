/*
 * Finds one user's processes that hold listening sockets by matching the socket tables against
 * process descriptors, then returns them with their facts, listeners and ancestors. A pass first
 * gathers the user's sockets still to be matched, then reads the descriptors of new processes and
 * of earlier holders, and turns to the remaining processes while a socket is unmatched. Reading a
 * process shrinks the shared list of unmatched sockets, so the order of these stages decides how
 * much is read. The caller's memory is replaced once nothing points into the old one, and the
 * candidates are built last.
 */
#include "servers/ServersDiscovery.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>

#include "platform/libproc/ProcNetTable.hpp"
#include "servers/ServersSystem.hpp"

namespace kelvory {

namespace {

// Upper bound on the ancestors kept for one candidate; a longer chain is cut off at its far end.
constexpr std::size_t longestChain = 32;
constexpr std::uint16_t multicastDNSPort = 5353;

ServersListener listenerOf(const ProcNetSocket& socket) {
    return {socket.transport == ProcNetSocket::Transport::tcp ? ServersTransport::tcp : ServersTransport::udp, socket.port,
            socket.isIPv6, socket.address};
}

}  // namespace

// Shared by both record sources. The executable path is a separate lookup by pid, so it can be
// missing although the record was found.
std::optional<ServersProcess> ServersDiscovery::fromRecord(const std::optional<ProcessRecord>& record) const {
    if (!record) return std::nullopt;
    ServersProcess process;
    process.pid = record->pid;
    process.ppid = record->ppid;
    process.pgid = record->pgid;
    process.uid = record->uid;
    process.startTime = record->startTime;
    process.name = ServersSystem::printableName(record->name);
    process.executablePath = table_.executablePath(record->pid);
    return process;
}

std::optional<ServersProcess> ServersDiscovery::processInfo(std::int32_t pid) const {
    if (auto process = fromRecord(table_.processRecord(pid))) return process;
    return kernelProcessInfo(pid);
}

// A record that names a different pid than the one asked for counts as no process.
std::optional<ServersProcess> ServersDiscovery::kernelProcessInfo(std::int32_t pid) const {
    auto process = fromRecord(table_.kernelRecord(pid));
    if (process && process->pid != pid) return std::nullopt;
    return process;
}

ServersPortRange ServersDiscovery::ephemeralPortRange() const {
    auto range = table_.localPortRange();
    // Checked before the narrowing casts: an upper end of 70000 would otherwise wrap to 4464. A
    // reversed range or a lower end of 0 also gives the default.
    if (!range || range->second < range->first || range->first <= 0 || range->second > 65535) return {};
    return {static_cast<std::uint16_t>(range->first), static_cast<std::uint16_t>(range->second)};
}

std::vector<ServersCandidate> ServersDiscovery::listProcesses(std::uint32_t uid, ServersPortRange ephemeralPorts,
                                                              ServersProcessMemory* memory) const {
    // The socket tables are read once for the whole pass.
    const ProcNetTable sockets = ProcNetTable::read(table_.root());
    // Port 0 means not bound. UDP ports in the automatic range or on 5353 are left out, while TCP
    // listeners count whatever their port.
    auto counts = [&](const ProcNetSocket& socket) {
        if (socket.port == 0) return false;
        return socket.transport != ProcNetSocket::Transport::udp ||
               (socket.port != multicastDNSPort && !ephemeralPorts.contains(socket.port));
    };
    ServersProcessMemory next;
    // The user's sockets that no process read so far holds.
    std::vector<std::uint64_t> unfound = sockets.inodes([&](const ProcNetSocket& socket) { return counts(socket); });
    // The binary searches here and in heldBy need sorted inodes, and erase_if keeps the order it
    // is given.
    std::erase_if(unfound, [&](std::uint64_t inode) {
        return sockets.owner(inode) != uid || (memory && std::ranges::binary_search(memory->foreign, inode));
    });
    // Returns the counted sockets among a process's descriptors and, as a side effect, strikes
    // them from unfound. That side effect is what lets the loop over quiet processes stop early.
    auto heldBy = [&](std::int32_t pid) {
        std::vector<std::uint64_t> held;
        for (const std::uint64_t inode : table_.socketInodes(pid))
            if (const ProcNetSocket* socket = sockets.socket(inode); socket && counts(*socket)) {
                held.push_back(inode);
                if (auto at = std::ranges::lower_bound(unfound, inode); at != unfound.end() && *at == inode) unfound.erase(at);
            }
        return held;
    };

    const auto folders = table_.folders();
    // Runs parallel to folders: index i means the same process in both.
    std::vector<std::optional<ServersProcessMemory::Seen>> seen(folders.size());  // none: not the user's
    std::vector<std::size_t> quiet;  // the user's processes seen before holding none
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto [pid, folder] = folders[i];
        const ServersProcessMemory::Seen* before = nullptr;
        // A remembered pid counts as the same process only if its folder matches too, since the
        // system reuses pids.
        if (memory)
            if (auto found = memory->processes.find(pid); found != memory->processes.end() && found->second.folder == folder)
                before = &found->second;
        // A process becomes the user's by changing its user, which only others' folders are asked about again.
        if (!before && !table_.belongsTo(pid, uid)) continue;
        seen[i] = ServersProcessMemory::Seen{folder, {}};
        // Processes that held nothing last time are put off until the others have had their chance
        // to account for the unmatched sockets. Without a memory none are put off.
        if (before && before->held.empty()) quiet.push_back(i);
        else seen[i]->held = heldBy(pid);  // new, or held one last time: read again
    }
    std::size_t read = 0;
    // If read stops short of quiet.size(), some processes weren't looked at, and the sets below
    // must not conclude that a socket is foreign.
    for (; read < quiet.size() && !unfound.empty(); ++read) seen[quiet[read]]->held = heldBy(folders[quiet[read]].pid);
    if (memory) {
        // Inodes gone from the tables are dropped, so that neither list grows with sockets long
        // closed.
        auto stillListed = [&](std::uint64_t inode) { return sockets.socket(inode) != nullptr; };
        std::ranges::copy_if(memory->foreign, std::back_inserter(next.foreign), stillListed);
        std::ranges::copy_if(memory->everHeld, std::back_inserter(next.everHeld), stillListed);
        for (const auto& process : seen)
            if (process) next.everHeld.insert(next.everHeld.end(), process->held.begin(), process->held.end());
        // Sorted for the binary search below; duplicates arise when a socket is remembered and
        // held again, or shared by two processes.
        std::ranges::sort(next.everHeld);
        next.everHeld.erase(std::ranges::unique(next.everHeld).begin(), next.everHeld.end());
        // Still missing with every process read, and never held by one: someone else's.
        if (read == quiet.size()) {
            // A socket once held by one of the user's processes stays out of the foreign list, so
            // later passes go on looking for its holder.
            std::erase_if(unfound, [&](std::uint64_t inode) { return std::ranges::binary_search(next.everHeld, inode); });
            next.foreign.insert(next.foreign.end(), unfound.begin(), unfound.end());
            std::ranges::sort(next.foreign);
        }
    }

    std::vector<ServersProcess> listening;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!seen[i]) continue;
        const std::int32_t pid = folders[i].pid;
        std::vector<ServersListener> listeners;
        // The lookup can't be null: heldBy kept only inodes found in this same table.
        for (const std::uint64_t inode : seen[i]->held) listeners.push_back(listenerOf(*sockets.socket(inode)));
        next.processes.emplace(pid, std::move(*seen[i]));
        if (listeners.empty()) continue;
        auto process = processInfo(pid);
        // The process may have ended or changed its user since its descriptors were read.
        if (!process || process->uid != uid) continue;
        // unique removes only neighbouring equals, so the sort has to come first.
        std::ranges::sort(listeners, ServersListener::listedBefore);
        auto [first, last] = std::ranges::unique(listeners);
        listeners.erase(first, last);
        process->listeners = std::move(listeners);
        process->workingDirectory = workingDirectory(pid);
        listening.push_back(std::move(*process));
    }
    // Replaced only now, because the pointers and lists used above refer to the previous contents.
    if (memory) *memory = std::move(next);

    // Ancestors are read at most once per pass, whoever owns them.
    std::unordered_map<std::int32_t, std::optional<ServersProcess>> ancestorTable;
    std::vector<ServersCandidate> candidates;
    candidates.reserve(listening.size());
    for (auto& process : listening) {
        std::vector<ServersProcess> chain;
        // Starts with the process itself, so a parent loop ends the walk instead of repeating. The
        // chain runs from the nearest parent outwards and leaves out pids 0 and 1: for 900 with
        // parent 500, whose parent is 1, it is just 500.
        std::set<std::int32_t> seen{process.pid};
        std::int32_t parent = process.ppid;
        if (parent >= 2) {
            for (;;) {
                if (chain.size() >= longestChain || seen.contains(parent)) break;
                seen.insert(parent);
                auto found = ancestorTable.find(parent);
                // A failed lookup is stored as well, so a missing parent shared by several
                // candidates is asked for once.
                if (found == ancestorTable.end()) found = ancestorTable.emplace(parent, processInfo(parent)).first;
                if (!found->second) break;
                chain.push_back(*found->second);
                parent = found->second->ppid;
                if (parent <= 1) break;
            }
        }
        candidates.push_back({std::move(process), std::move(chain), std::nullopt, std::nullopt});
    }
    return candidates;
}

std::string ServersDiscovery::commandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i > 0) line += ' ';
        if (!argument.empty() && argument.find_first_of(" \t\"'\\$`") == std::string::npos) {
            line += argument;
            continue;
        }
        // An empty argument comes out as a pair of quotes, which keeps its place in the line.
        line += '\'';
        for (char c : argument) {
            // A single quote can't stand inside single quotes, so the quoting is closed, an
            // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
}

}  // namespace kelvory
