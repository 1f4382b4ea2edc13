/*
 * Finds a named section in a 64-bit little-endian ELF file and turns its bytes into text, an
 * information dictionary or a signing identity. Each reader opens a path or borrows a descriptor
 * through ELFFile, which measures the file, looks the section up in the header table and reads it.
 * The plist and signature readers then hand that result, error included, to a shared decoding
 * step. Offsets and sizes from the file are checked against its measured size and fixed caps
 * before they size an allocation or a read. Failures come back as EmbeddedInfoError values whose
 * message starts with the path.
 */
#include "platform/foundation/EmbeddedInfo.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvory {

namespace {

// Fixed caps, whatever the file's size claims: a sparse file can be as large as it likes
// without holding any data, so its size bounds nothing we would allocate.
constexpr std::uint64_t maximumSectionSize = 16 * 1024 * 1024;
// At 64 bytes a header, this many headers make a table of 4 MiB, the most find() allocates for it.
constexpr std::uint64_t maximumSectionCount = 65536;

// The returned std::unexpected converts to an expected of any value type, so readers with
// different results share it. sectionMissing stays false here; find() sets it for the one case
// that needs it.
std::unexpected<EmbeddedInfoError> failure(const std::filesystem::path& path, std::string_view what) {
    return std::unexpected(EmbeddedInfoError{fmt::format("{}: {}", path.string(), what)});
}

// One ELF file seen through a descriptor. open() or use() must succeed before find() or section():
// until then size_ is 0 and each lookup ends as "not an ELF file".
class ELFFile {
public:
    ~ELFFile() {
        // A descriptor given to use() leaves owned_ false and stays open for its caller.
        if (owned_ && fd_ >= 0) ::close(fd_);
    }

    std::expected<void, EmbeddedInfoError> open(const std::filesystem::path& path) {
        path_ = path;
        // Non-blocking, so a FIFO in the executable's place cannot hang the open.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) return failure(path_, fmt::format("cannot open: {}", std::strerror(errno)));
        // Set before measure(), so the descriptor is closed by the destructor even when the file
        // turns out to be unusable.
        owned_ = true;
        return measure();
    }

    // Reads through a descriptor the caller keeps open (and closes).
    std::expected<void, EmbeddedInfoError> use(int fd, const std::filesystem::path& displayPath) {
        path_ = displayPath;
        fd_ = fd;
        return measure();
    }

    // Subtracts instead of adding, because offset + length from a damaged header could wrap around
    // and look small. With a size of 100, offset 90 and length 20 fail since 20 > 10; an offset of
    // 101 fails before the subtraction could wrap.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }

    // Reads exactly `length` bytes at `offset`, which must lie inside the file.
    std::expected<void, EmbeddedInfoError> read(std::uint64_t offset, void* into, std::uint64_t length,
                                                std::string_view what) const {
        if (!holds(offset, length)) return failure(path_, fmt::format("truncated ELF file ({})", what));
        auto* out = static_cast<char*>(into);
        std::uint64_t done = 0;
        while (done < length) {
            // pread leaves the descriptor's own position alone, which matters when the caller lent
            // it. A short read just continues from `done`.
            ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended early, for instance because it shrank after measure();
            // going on would loop forever.
            if (n <= 0) return failure(path_, fmt::format("cannot read {}", what));
            done += static_cast<std::uint64_t>(n);
        }
        return {};
    }

    // The named section's header, read through headers and the name table no larger than `limit`.
    std::expected<Elf64_Shdr, EmbeddedInfoError> find(std::string_view wanted, std::uint64_t limit) {
        Elf64_Ehdr header{};
        // The identification bytes come first because they say whether the Elf64 structures below
        // describe this file at all. A file too short to hold them is reported like any other
        // non-ELF file.
        if (size_ < EI_NIDENT || !read(0, header.e_ident, EI_NIDENT, "identification")) {
            return failure(path_, "not an ELF file");
        }
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return failure(path_, "not an ELF file");
        if (header.e_ident[EI_CLASS] != ELFCLASS64) return failure(path_, "not a 64-bit ELF file");
        if (header.e_ident[EI_DATA] != ELFDATA2LSB) return failure(path_, "not a little-endian ELF file");
        // Reads the whole header from offset 0, identification included, now that its layout is
        // known.
        if (auto r = read(0, &header, sizeof header, "header"); !r) return std::unexpected(r.error());
        if (header.e_shoff == 0) return failure(path_, "the ELF file has no section headers");
        // The table is read below straight into an array of Elf64_Shdr, so a different entry size
        // would shift each entry after the first.
        if (header.e_shentsize != sizeof(Elf64_Shdr)) return failure(path_, "unexpected ELF section header size");

        // Counts too large for the header live in section 0 (extended numbering).
        Elf64_Shdr first{};
        if (auto r = read(header.e_shoff, &first, sizeof first, "section headers"); !r) return std::unexpected(r.error());
        // A file with 70000 sections has e_shnum 0 and 70000 in sh_size of section 0; it is then
        // refused by the cap below. The name table's index moves to sh_link in the same way,
        // marked by SHN_XINDEX.
        std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
        std::uint64_t namesIndex = header.e_shstrndx != SHN_XINDEX ? header.e_shstrndx : first.sh_link;
        // Checked before the count is multiplied by the header size, so the product cannot
        // overflow.
        if (count == 0 || count > maximumSectionCount) return failure(path_, "bad ELF section count");
        if (namesIndex >= count) return failure(path_, "bad ELF section name table index");
        // Comes before the vector is allocated: a short file claiming many sections fails without
        // costing memory.
        if (!holds(header.e_shoff, count * sizeof(Elf64_Shdr))) return failure(path_, "truncated ELF file (section headers)");

        std::vector<Elf64_Shdr> sections(count);
        if (auto r = read(header.e_shoff, sections.data(), count * sizeof(Elf64_Shdr), "section headers"); !r) {
            return std::unexpected(r.error());
        }
        const Elf64_Shdr& namesHeader = sections[namesIndex];
        // A NOBITS section occupies no bytes in the file, so its offset and size describe nothing
        // that could be read.
        if (namesHeader.sh_type == SHT_NOBITS || namesHeader.sh_size > limit) {
            return failure(path_, "bad ELF section name table");
        }
        if (!holds(namesHeader.sh_offset, namesHeader.sh_size)) {
            return failure(path_, "truncated ELF file (section name table)");
        }
        std::string names(namesHeader.sh_size, '\0');
        if (auto r = read(namesHeader.sh_offset, names.data(), names.size(), "section name table"); !r) {
            return std::unexpected(r.error());
        }

        for (const Elf64_Shdr& s : sections) {
            // An unusable name offset spoils only its own section; the search goes on with the
            // others.
            if (s.sh_name >= names.size()) continue;
            // Ends at the first zero byte after the offset. If the table lacks a final zero, the
            // string's own terminator stops the scan.
            std::string_view name(names.c_str() + s.sh_name);
            if (name != wanted) continue;
            // The first section with the wanted name decides: if it is unusable the search fails
            // rather than trying a later one of the same name.
            if (s.sh_type == SHT_NOBITS) return failure(path_, fmt::format("section {} holds no data", wanted));
            if (s.sh_size > limit) return failure(path_, fmt::format("section {} is too large", wanted));
            if (!holds(s.sh_offset, s.sh_size)) return failure(path_, fmt::format("truncated ELF file (section {})", wanted));
            // The range was checked just above, so callers may allocate sh_size bytes.
            return s;
        }
        auto missing = failure(path_, fmt::format("no section {}", wanted));
        // Lets a caller tell a readable file without this section from a damaged or unreadable
        // one.
        missing.error().sectionMissing = true;
        return missing;
    }

    std::expected<std::string, EmbeddedInfoError> section(std::string_view wanted, std::uint64_t limit) {
        auto found = find(wanted, limit);
        if (!found) return std::unexpected(found.error());
        // find() has already held sh_size to `limit` and to the file's size.
        std::string content(found->sh_size, '\0');
        if (auto r = read(found->sh_offset, content.data(), content.size(), fmt::format("section {}", wanted)); !r) {
            return std::unexpected(r.error());
        }
        // Text without a zero byte is returned whole; a section that starts with one gives an
        // empty text, not an error.
        if (auto zero = content.find('\0'); zero != std::string::npos) content.resize(zero);
        return content;
    }

private:
    // Asks the open descriptor rather than the path, so the size belongs to the file that will be
    // read even if the path is replaced meanwhile.
    std::expected<void, EmbeddedInfoError> measure() {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return failure(path_, fmt::format("cannot read: {}", std::strerror(errno)));
        // st_size is a meaningful bound for regular files. This also turns away a FIFO that the
        // non-blocking open let through.
        if (!S_ISREG(info.st_mode)) return failure(path_, "not a regular file");
        size_ = static_cast<std::uint64_t>(info.st_size);
        return {};
    }

    // Used for error messages once the file is open.
    std::filesystem::path path_;
    int fd_ = -1;
    bool owned_ = false;
    // The size when measured; holds() checks against this value and does not ask again.
    std::uint64_t size_ = 0;
};

// On Linux this link leads to the running program's file, so no search by name or working
// directory is involved.
std::filesystem::path ownExecutable() { return "/proc/self/exe"; }

}  // namespace

namespace {

// A file is outside input: nothing about it may escape as an exception (an allocation
// that fails under memory pressure included).
template <class Read>
std::expected<std::string, EmbeddedInfoError> guarded(const std::filesystem::path& path, Read read) {
    try {
        return read();
    } catch (const std::exception& error) {
        // Building the message allocates too and can throw again when memory is short. Control
        // then falls out of both handlers to the empty error at the end, which needs no
        // allocation.
        try {
            return failure(path, error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return std::unexpected(EmbeddedInfoError{});
}

}  // namespace

std::expected<std::string, EmbeddedInfoError> readELFSection(const std::filesystem::path& path,
                                                             std::string_view sectionName) {
    return guarded(path, [&]() -> std::expected<std::string, EmbeddedInfoError> {
        ELFFile file;
        if (auto opened = file.open(path); !opened) return std::unexpected(opened.error());
        // The text is a copy, so it outlives `file`, whose destructor closes the descriptor on
        // return.
        return file.section(sectionName, maximumSectionSize);
    });
}

std::expected<std::string, EmbeddedInfoError> readELFSection(int fd, const std::filesystem::path& displayPath,
                                                             std::string_view sectionName) {
    return readELFSection(fd, displayPath, sectionName, maximumSectionSize);
}

std::expected<std::string, EmbeddedInfoError> readELFSection(int fd, const std::filesystem::path& displayPath,
                                                             std::string_view sectionName, std::uint64_t sizeLimit) {
    return guarded(displayPath, [&]() -> std::expected<std::string, EmbeddedInfoError> {
        ELFFile file;
        if (auto used = file.use(fd, displayPath); !used) return std::unexpected(used.error());
        // The caller can lower the cap but not raise it: 1 MiB stays 1 MiB, 64 MiB becomes 16 MiB.
        return file.section(sectionName, std::min(sizeLimit, maximumSectionSize));
    });
}

std::expected<std::uint64_t, EmbeddedInfoError> elfSectionSize(int fd, const std::filesystem::path& displayPath,
                                                               std::string_view sectionName, std::uint64_t sizeLimit) {
    try {
        ELFFile file;
        if (auto used = file.use(fd, displayPath); !used) return std::unexpected(used.error());
        auto found = file.find(sectionName, std::min(sizeLimit, maximumSectionSize));
        if (!found) return std::unexpected(found.error());
        // Counts the whole section, so it can exceed the length of the text readELFSection()
        // returns, which stops at the first zero byte.
        return found->sh_size;
    } catch (...) {
        return std::unexpected(EmbeddedInfoError{fmt::format("{}: the ELF file can't be read", displayPath.string())});
    }
}

namespace {

// Takes the outcome of the read, so the path and descriptor overloads share it. A read error
// passes through unchanged and keeps its sectionMissing flag.
std::expected<PropertyList::Dictionary, EmbeddedInfoError> infoPlistFrom(
    const std::filesystem::path& path, const std::expected<std::string, EmbeddedInfoError>& xml) {
    if (!xml) return std::unexpected(xml.error());
    auto plist = PropertyList::fromXML(*xml);
    if (!plist) return failure(path, fmt::format("embedded information list: {}", plist.error().description()));
    // A property list may have another kind of value at its root, such as an array.
    if (!plist->dictionary()) return failure(path, "the embedded information list is not a dictionary");
    return std::move(*plist->dictionary());
}

// The signature's counterpart of infoPlistFrom(): forwards a failed read, otherwise decodes the
// text.
std::expected<SigningIdentity, EmbeddedInfoError> signingIdentityFrom(
    const std::filesystem::path& path, const std::expected<std::string, EmbeddedInfoError>& text) {
    if (!text) return std::unexpected(text.error());
    return signingIdentityFromText(*text, path);
}

}  // namespace

std::expected<SigningIdentity, EmbeddedInfoError> signingIdentityFromText(std::string_view text,
                                                                         const std::filesystem::path& displayPath) {
    const auto& path = displayPath;
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // tests.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return failure(path, "the embedded signature is not a JSON object");
    // A missing key, a value that isn't a text and an empty text all give none, so the check below
    // covers the three cases with one error.
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = json.find(key);
        if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto identifier = field("identifier");
    auto team = field("teamIdentifier");
    if (!identifier || !team) return failure(path, "the embedded signature lacks its identifier or team identifier");
    return SigningIdentity{*identifier, *team};
}

std::expected<PropertyList::Dictionary, EmbeddedInfoError> readEmbeddedInfoPlist(const std::filesystem::path& path) {
    return infoPlistFrom(path, readELFSection(path, embeddedInfoPlistSection));
}

std::expected<PropertyList::Dictionary, EmbeddedInfoError> readEmbeddedInfoPlist(
    int fd, const std::filesystem::path& displayPath) {
    return infoPlistFrom(displayPath, readELFSection(fd, displayPath, embeddedInfoPlistSection));
}

std::expected<SigningIdentity, EmbeddedInfoError> readSigningIdentity(const std::filesystem::path& path) {
    return signingIdentityFrom(path, readELFSection(path, embeddedSignatureSection));
}

std::expected<SigningIdentity, EmbeddedInfoError> readSigningIdentity(int fd,
                                                                      const std::filesystem::path& displayPath) {
    return signingIdentityFrom(displayPath, readELFSection(fd, displayPath, embeddedSignatureSection));
}

// Any failure, from an unopenable file to a missing key, comes back as none; call
// readEmbeddedInfoPlist() where the reason matters.
std::optional<std::string> embeddedBundleVersion(const std::filesystem::path& path) {
    auto info = readEmbeddedInfoPlist(path);
    if (!info) return std::nullopt;
    return info->string("CFBundleVersion");
}

std::optional<std::string> embeddedIdentifier(const std::filesystem::path& path) {
    auto info = readEmbeddedInfoPlist(path);
    if (!info) return std::nullopt;
    return info->string("CFBundleIdentifier");
}

// Opens and parses the executable again on each call; nothing is cached.
std::expected<PropertyList::Dictionary, EmbeddedInfoError> ownEmbeddedInfoPlist() {
    return readEmbeddedInfoPlist(ownExecutable());
}

std::expected<SigningIdentity, EmbeddedInfoError> ownSigningIdentity() { return readSigningIdentity(ownExecutable()); }

}  // namespace kelvory
