#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelvory {

// A span of addresses, [begin, end).
struct AddressRange {
    std::uintptr_t begin = 0, end = 0;
    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// The whole pages of `readOnly` that touch none of `changed`: the pages of a loaded image's code
// and read-only data that hold nothing but the file's own bytes. `changed` are its writable and
// relocated (RELRO) ranges, whose pages may share a page with read-only ones.
std::vector<AddressRange> unchangedPages(std::span<const AddressRange> readOnly, std::span<const AddressRange> changed,
                                         std::size_t pageSize);

// Lets go of this process's resident pages of loaded code and read-only data: what ran once
// (the start, a window drawn and closed) stops counting as the process's memory. The pages
// stay in the system's file cache and come back as code runs again. Images that relocate their
// own code, and every page that holds relocated or written data, are left alone. Returns the
// bytes let go of.
std::size_t releaseLoadedCodePages();

}  // namespace kelvory
