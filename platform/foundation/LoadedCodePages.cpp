#include "platform/foundation/LoadedCodePages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>

namespace kelvory {

std::vector<AddressRange> unchangedPages(std::span<const AddressRange> readOnly, std::span<const AddressRange> changed,
                                         std::size_t pageSize) {
    const auto down = [pageSize](std::uintptr_t address) { return address / pageSize * pageSize; };
    const auto up = [pageSize](std::uintptr_t address) { return (address + pageSize - 1) / pageSize * pageSize; };
    // Every page a changed range touches is kept whole.
    std::vector<AddressRange> kept;
    for (const auto& range : changed)
        if (range.end > range.begin) kept.push_back({down(range.begin), up(range.end)});
    std::ranges::sort(kept, {}, &AddressRange::begin);

    std::vector<AddressRange> pages;
    for (const auto& range : readOnly) {
        std::uintptr_t begin = up(range.begin);
        const std::uintptr_t end = down(range.end);
        for (const auto& hold : kept) {
            if (begin >= end) break;
            if (hold.end <= begin || hold.begin >= end) continue;
            if (hold.begin > begin) pages.push_back({begin, hold.begin});
            begin = std::max(begin, hold.end);
        }
        if (begin < end) pages.push_back({begin, end});
    }
    return pages;
}

namespace {

// An image whose dynamic section asks for relocations in its code writes into its code pages.
bool relocatesItsCode(const dl_phdr_info& image, const ElfW(Phdr)& dynamic) {
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(image.dlpi_addr + dynamic.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_TEXTREL) return true;
        if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
    return false;
}

struct Walk {
    std::size_t pageSize = 0;
    std::vector<AddressRange> pages;
};

int collect(dl_phdr_info* image, std::size_t, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    const std::string_view name = image->dlpi_name ? image->dlpi_name : "";
    // The kernel's own image is no file's.
    if (name.find("linux-vdso") != std::string_view::npos || name.find("linux-gate") != std::string_view::npos) return 0;
    std::vector<AddressRange> readOnly, changed;
    for (int i = 0; i < image->dlpi_phnum; ++i) {
        const auto& header = image->dlpi_phdr[i];
        const AddressRange range{image->dlpi_addr + header.p_vaddr, image->dlpi_addr + header.p_vaddr + header.p_memsz};
        if (header.p_type == PT_LOAD) {
            // A segment's bytes past its file's are zeroed, not the file's.
            if ((header.p_flags & PF_W) != 0 || header.p_memsz != header.p_filesz) changed.push_back(range);
            else readOnly.push_back(range);
        } else if (header.p_type == PT_GNU_RELRO) {
            changed.push_back(range);
        } else if (header.p_type == PT_DYNAMIC && relocatesItsCode(*image, header)) {
            return 0;
        }
    }
    auto pages = unchangedPages(readOnly, changed, walk.pageSize);
    walk.pages.insert(walk.pages.end(), pages.begin(), pages.end());
    return 0;
}

}  // namespace

namespace {

std::size_t lengthOf(const AddressRange& range) { return range.end - range.begin; }

// Each range let go of on its own costs a round of telling every processor that runs one of this
// process's threads to forget the pages, slow in a virtual machine and worse the busier the
// threads are, and the ranges number in the hundreds: given together to process_madvise they
// cost one round. Where the kernel doesn't take them so, they go one madvise each.
std::size_t release(std::span<const AddressRange> ranges) {
    std::size_t released = 0, at = 0;
#if defined(SYS_pidfd_open) && defined(SYS_process_madvise)
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
    if (self >= 0) {
        std::vector<iovec> batch;
        while (at < ranges.size()) {
            const std::size_t count = std::min<std::size_t>(ranges.size() - at, IOV_MAX);
            batch.clear();
            std::size_t total = 0;
            for (const auto& range : ranges.subspan(at, count)) {
                batch.push_back({reinterpret_cast<void*>(range.begin), lengthOf(range)});
                total += lengthOf(range);
            }
            const long done = ::syscall(SYS_process_madvise, self, batch.data(), count, MADV_DONTNEED, 0u);
            if (done < 0) break;
            // Whole ranges done count; the one it stopped in goes again on its own below.
            std::size_t left = static_cast<std::size_t>(done);
            for (std::size_t end = at + count; at < end && left >= lengthOf(ranges[at]); ++at) {
                left -= lengthOf(ranges[at]);
                released += lengthOf(ranges[at]);
            }
            if (static_cast<std::size_t>(done) != total) break;
        }
        ::close(self);
    }
#endif
    for (const auto& range : ranges.subspan(at)) {
        // A private mapping of a file drops its page table entries and reads the file's pages
        // again on the next touch: for pages that hold only the file's bytes nothing changes.
        if (::madvise(reinterpret_cast<void*>(range.begin), lengthOf(range), MADV_DONTNEED) == 0)
            released += lengthOf(range);
    }
    return released;
}

}  // namespace

std::size_t releaseLoadedCodePages() {
    Walk walk;
    walk.pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::dl_iterate_phdr(collect, &walk);
    return release(walk.pages);
}

}  // namespace kelvory
