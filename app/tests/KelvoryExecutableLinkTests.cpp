// What the built Kelvory executable asks the dynamic loader for, read from its ELF file: a
// `--ctl` run maps the C library and no more (its C++ runtime is built in), never ICU or the
// application's drawing libraries, and the simulated Mac's machine is not linked in at all.

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// The parts of a 64-bit little-endian ELF file the checks read: section headers, the dynamic
// section's NEEDED entries and the names in the symbol tables.
class ElfFile {
public:
    static std::optional<ElfFile> read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return std::nullopt;
        ElfFile file;
        file.bytes_.resize(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        if (!in.read(file.bytes_.data(), static_cast<std::streamsize>(file.bytes_.size()))) return std::nullopt;
        if (!file.parse()) return std::nullopt;
        return file;
    }

    const std::vector<std::string>& needed() const { return needed_; }
    // Views into the file's bytes, which the ElfFile holds.
    const std::vector<std::string_view>& symbols() const { return symbols_; }
    // The symbols the executable defines for others: what a library it loads may bind to.
    const std::vector<std::string_view>& exported() const { return exported_; }

private:
    template <typename T>
    std::optional<T> at(std::uint64_t offset) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    std::optional<std::string_view> text(const Elf64_Shdr& table, std::uint64_t index) const {
        if (index >= table.sh_size || table.sh_offset > bytes_.size()) return std::nullopt;
        const std::uint64_t start = table.sh_offset + index;
        const std::uint64_t end = std::min<std::uint64_t>(table.sh_offset + table.sh_size, bytes_.size());
        if (start >= end) return std::nullopt;
        const char* first = bytes_.data() + start;
        return std::string_view(first, strnlen(first, end - start));
    }

    bool parse() {
        auto header = at<Elf64_Ehdr>(0);
        if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
            header->e_shentsize != sizeof(Elf64_Shdr))
            return false;
        std::vector<Elf64_Shdr> sections;
        for (std::uint16_t index = 0; index < header->e_shnum; ++index) {
            auto section = at<Elf64_Shdr>(header->e_shoff + std::uint64_t(index) * sizeof(Elf64_Shdr));
            if (!section) return false;
            sections.push_back(*section);
        }
        for (const auto& section : sections) {
            if (section.sh_link >= sections.size()) continue;
            const auto& names = sections[section.sh_link];
            if (section.sh_type == SHT_DYNAMIC) {
                for (std::uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size; offset += sizeof(Elf64_Dyn)) {
                    auto entry = at<Elf64_Dyn>(section.sh_offset + offset);
                    if (!entry || entry->d_tag == DT_NULL) break;
                    if (entry->d_tag != DT_NEEDED) continue;
                    auto name = text(names, entry->d_un.d_val);
                    if (!name) return false;
                    needed_.emplace_back(*name);
                }
            } else if (section.sh_type == SHT_SYMTAB || section.sh_type == SHT_DYNSYM) {
                for (std::uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= section.sh_size; offset += sizeof(Elf64_Sym)) {
                    auto symbol = at<Elf64_Sym>(section.sh_offset + offset);
                    if (!symbol) return false;
                    auto name = text(names, symbol->st_name);
                    if (!name || name->empty()) continue;
                    symbols_.push_back(*name);
                    if (section.sh_type == SHT_DYNSYM && symbol->st_shndx != SHN_UNDEF) exported_.push_back(*name);
                }
            }
        }
        return true;
    }

    std::vector<char> bytes_;
    std::vector<std::string> needed_;
    std::vector<std::string_view> symbols_;
    std::vector<std::string_view> exported_;
};

const fs::path executable = fs::path(KELVORY_BUILD_DIR) / "Kelvory.app/Contents/MacOS/Kelvory";

std::string stem(const std::string& library) { return library.substr(0, library.find(".so")); }

TEST(KelvoryExecutableLink, TheClientAsksTheLoaderForTheCLibraryAlone) {
    auto file = ElfFile::read(executable);
    ASSERT_TRUE(file) << "no readable ELF file at " << executable;
    ASSERT_FALSE(file->needed().empty()) << "a dynamically linked executable names the C library";
    // glibc's own parts, its maths library not among them; builds that keep the C++ runtime
    // shared (sanitizer builds, whose runtime replaces parts of it) add it, its maths, the
    // sanitizers' runtimes and the formatting library, which is then shared as well; clang's
    // sanitizer runtime, built in, asks for the resolver library.
    std::set<std::string> allowed{"libc", "ld-linux-x86-64"};
    if (!KELVORY_CLIENT_RUNTIME_BUILT_IN)
        allowed.insert({"libm", "libstdc++", "libgcc_s", "libasan", "libubsan", "libfmt", "libresolv"});
    for (const auto& library : file->needed()) {
        EXPECT_TRUE(allowed.contains(stem(library))) << "Kelvory needs " << library;
    }
    EXPECT_TRUE(std::ranges::any_of(file->needed(), [](const auto& library) { return stem(library) == "libc"; }));
}

TEST(KelvoryExecutableLink, NoneOfTheSimulatedMacsMachineOrICUIsLinkedIn) {
    auto file = ElfFile::read(executable);
    ASSERT_TRUE(file) << "no readable ELF file at " << executable;
    ASSERT_FALSE(file->symbols().empty()) << "the executable lists no symbols to check";
    // Mangled names: kelvory::simmac::Machine and its members, and ICU's versioned namespace
    // or C functions.
    std::vector<std::string_view> found;
    for (const auto& symbol : file->symbols()) {
        if (symbol.find("N7kelvory6simmac7Machine") != std::string::npos ||
            symbol.find("N7kelvory6simmac12LocalMachine") != std::string::npos || symbol.starts_with("_ZN6icu_") ||
            symbol.find("icu_7") != std::string::npos || symbol.starts_with("u_") || symbol.starts_with("ucol_"))
            found.push_back(symbol);
    }
    EXPECT_TRUE(found.empty()) << found.size() << " symbols, the first " << found.front();
}

// With the C++ runtime and the formatting library built in, none of their symbols is exported: the
// application library, loaded later, must bind to its own shared copies, never to these (two C++
// runtimes would then share locales, strings and exceptions).
TEST(KelvoryExecutableLink, TheBuiltInRuntimeIsNotExported) {
    if (!KELVORY_CLIENT_RUNTIME_BUILT_IN) GTEST_SKIP() << "this build keeps the C++ runtime shared";
    auto file = ElfFile::read(executable);
    ASSERT_TRUE(file) << "no readable ELF file at " << executable;
    std::vector<std::string_view> cxx;
    for (const auto& symbol : file->exported())
        if (symbol.starts_with("_Z")) cxx.push_back(symbol);
    EXPECT_TRUE(cxx.empty()) << cxx.size() << " C++ symbols exported, the first " << cxx.front();
}

}  // namespace
}  // namespace kelvory
