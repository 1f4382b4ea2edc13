/*
 * Tests the functions that read a property list and a signing identity out of named sections of
 * ELF files. The first test reads the executables of the finished build, and the second checks
 * that this test binary, which has no such sections, is reported as having none. The rest work on
 * small ELF files made in memory: ELFImage lays out the sections, a test may then change its
 * header or section records, and serialized() joins them into the bytes that HandMadeELF writes to
 * a temporary folder. Most of those tests check which error a damaged file gives, so the expected
 * texts are parts of the readers' messages.
 */
#include "platform/foundation/EmbeddedInfo.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace kelvory {
namespace {

namespace fs = std::filesystem;

const fs::path buildDir = KELVORY_BUILD_DIR;

// A file that cannot be opened gives an empty string, so configuredTeam then finds no line and
// returns nothing.
std::string readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The team identifier the build stamped, from the build's cache.
std::optional<std::string> configuredTeam() {
    std::istringstream cache(readWhole(buildDir / "CMakeCache.txt"));
    std::string line;
    while (std::getline(cache, line)) {
        // Cache lines have the form NAME:TYPE=VALUE. The colon in the prefix keeps longer names
        // that begin the same way from matching, and the value is everything after the first
        // equals sign: "KELVORY_TEAM_IDENTIFIER:STRING=AB12" gives "AB12".
        if (line.starts_with("KELVORY_TEAM_IDENTIFIER:")) return line.substr(line.find('=') + 1);
    }
    return std::nullopt;
}

TEST(EmbeddedInfo, BuiltExecutablesCarryTheirIdentity) {
    const fs::path macOS = buildDir / "Kelvory.app/Contents/MacOS";
    const std::pair<const char*, const char*> executables[] = {
        {"Kelvory", "com.pomerind.kelvory"},
        {"KelvoryFanHelper", "com.pomerind.kelvory.fanhelper"},
        {"KelvoryFocusAgent", "com.pomerind.kelvory.focusagent"},
    };
    // All three are looked for before any is read, so a partial build skips the test instead of
    // failing halfway.
    for (const auto& [name, identifier] : executables) {
        if (!fs::exists(macOS / name)) GTEST_SKIP() << (macOS / name) << " is not built";
    }
    auto team = configuredTeam();
    // An empty team in the cache fails here, so the comparisons below are against a real value.
    ASSERT_TRUE(team && !team->empty());
    for (const auto& [name, identifier] : executables) {
        auto identity = readSigningIdentity(macOS / name);
        ASSERT_TRUE(identity) << identity.error().description();
        EXPECT_EQ(*identity, (SigningIdentity{identifier, *team})) << name;
        EXPECT_EQ(embeddedIdentifier(macOS / name), identifier) << name;
        auto info = readEmbeddedInfoPlist(macOS / name);
        ASSERT_TRUE(info) << info.error().description();
        EXPECT_EQ(info->string("CFBundleName"), name);
    }
    // The application the Kelvory executable loads carries an identity of its own.
    const fs::path library = buildDir / "Kelvory.app/Contents/Frameworks/libKelvoryApplication.so";
    // Checked only when it has been built. Unlike a missing executable, a missing library does not
    // skip the test.
    if (fs::exists(library)) {
        auto identity = readSigningIdentity(library);
        ASSERT_TRUE(identity) << identity.error().description();
        EXPECT_EQ(*identity, (SigningIdentity{"com.pomerind.kelvory.application", *team}));
        auto info = readEmbeddedInfoPlist(library);
        ASSERT_TRUE(info) << info.error().description();
        EXPECT_EQ(info->string("CFBundleName"), "KelvoryApplication");
    }

    auto appInfo = PropertyList::readFile(buildDir / "Kelvory.app/Contents/Info.plist");
    ASSERT_TRUE(appInfo && appInfo->dictionary());
    auto appBuild = appInfo->dictionary()->string("CFBundleVersion");
    // Must be present before the comparison below, because two absent versions would compare equal
    // and pass.
    ASSERT_TRUE(appBuild);
    // The helper's embedded version must match that of the application bundle around it.
    EXPECT_EQ(embeddedBundleVersion(macOS / "KelvoryFanHelper"), appBuild);
}

TEST(EmbeddedInfo, TestBinaryCarriesNoneAndSaysSo) {
    auto own = ownEmbeddedInfoPlist();
    ASSERT_FALSE(own);
    EXPECT_NE(own.error().description().find("no section .kelvory_info_plist"), std::string::npos)
        << own.error().description();
    // The two short checks below give no result for a file without the sections, where the call
    // above also says why.
    EXPECT_FALSE(ownSigningIdentity());
    EXPECT_FALSE(embeddedBundleVersion("/proc/self/exe"));
}

// ---- hand-made ELF files ----

struct Section {
    std::string name;
    std::string content;
    // For SHT_NOBITS the builder records the content's size but writes no bytes.
    std::uint32_t type = SHT_PROGBITS;
};

// Header, section contents, the name table, then the section headers (the null
// section first, the name table last).
struct ELFImage {
    std::string bytes;
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> sections;

    explicit ELFImage(const std::vector<Section>& contents) {
        // The table starts with a zero byte, so that offset 0 is the empty name. The null section,
        // all zeros, refers to it.
        std::string names(1, '\0');
        // Room for the header is kept from the start, so that bytes.size() is the true file offset
        // of whatever is added next. serialized() fills this room in.
        bytes.assign(sizeof(Elf64_Ehdr), '\0');
        sections.push_back(Elf64_Shdr{});
        auto add = [&](const std::string& name, const std::string& content, std::uint32_t type) {
            Elf64_Shdr s{};
            // A section's name is stored as an offset into the name table. For goodSections()
            // ".text" gets 1, ".kelvory_info_plist" gets 1 + 6 = 7, ".kelvory_signature" 27 and
            // ".shstrtab" 46.
            s.sh_name = static_cast<std::uint32_t>(names.size());
            names += name;
            names += '\0';
            s.sh_type = type;
            s.sh_offset = bytes.size();
            s.sh_size = content.size();
            if (type != SHT_NOBITS) bytes += content;
            sections.push_back(s);
        };
        for (const auto& c : contents) add(c.name, c.content, c.type);
        // The name table holds its own name too, so its final size is known only after this call.
        // It is added empty, and its offset and size are set right after.
        add(".shstrtab", "", SHT_STRTAB);
        sections.back().sh_offset = bytes.size();
        sections.back().sh_size = names.size();
        bytes += names;

        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_machine = EM_X86_64;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_shentsize = sizeof(Elf64_Shdr);
        // The section headers follow directly after the contents, where serialized() appends them.
        header.e_shoff = bytes.size();
        // The count includes the null section and the name table: three given sections make 5,
        // with the name table at index 4. A given section therefore sits one place later in
        // `sections` than in the input.
        header.e_shnum = static_cast<std::uint16_t>(sections.size());
        header.e_shstrndx = static_cast<std::uint16_t>(sections.size() - 1);
    }

    // Header and section records are copied in only now, so changes made after construction take
    // effect. A changed e_shoff alters only what the file claims, since the headers are still
    // appended at the end.
    std::string serialized() const {
        std::string out = bytes;
        std::memcpy(out.data(), &header, sizeof header);
        for (const auto& s : sections) out.append(reinterpret_cast<const char*>(&s), sizeof s);
        return out;
    }
};

const std::string goodPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n\t<string>com.example.tool</string>\n"
    "\t<key>CFBundleVersion</key>\n\t<string>113</string>\n</dict>\n</plist>\n";
const std::string goodSignature = R"({"identifier":"com.example.tool","teamIdentifier":"TEAM123456"})";

// The property list ends in a zero byte. The signature is followed by a zero byte and more text,
// so it can be parsed only if the reader stops at that zero.
std::vector<Section> goodSections() {
    return {{".text", std::string(64, '\x90')},
            {".kelvory_info_plist", goodPlist + std::string(1, '\0')},
            {".kelvory_signature", goodSignature + std::string(1, '\0') + "trailing"}};
}

class HandMadeELF : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path folder = fs::temp_directory_path() / ("kelvory-elf-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }

    fs::path write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the path is returned. An existing file of that name is replaced.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    }
};

TEST_F(HandMadeELF, ReadsBothSections) {
    auto path = write("tool", ELFImage(goodSections()).serialized());
    auto info = readEmbeddedInfoPlist(path);
    ASSERT_TRUE(info) << info.error().description();
    EXPECT_EQ(info->string("CFBundleIdentifier"), "com.example.tool");
    EXPECT_EQ(embeddedBundleVersion(path), "113");
    EXPECT_EQ(embeddedIdentifier(path), "com.example.tool");
    auto identity = readSigningIdentity(path);
    ASSERT_TRUE(identity) << identity.error().description();
    EXPECT_EQ(*identity, (SigningIdentity{"com.example.tool", "TEAM123456"}));
}

TEST_F(HandMadeELF, ReadsThroughAnOpenDescriptor) {
    auto path = write("tool", ELFImage(goodSections()).serialized());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::remove(path);  // the descriptor still names the file that was opened
    auto identity = readSigningIdentity(fd, "held tool");
    ASSERT_TRUE(identity) << identity.error().description();
    EXPECT_EQ(identity->identifier, "com.example.tool");
    // A second read through the same descriptor must work as well, so the first may neither close
    // it nor leave it unusable.
    auto info = readEmbeddedInfoPlist(fd, "held tool");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleVersion"), "113");
    // F_GETFD gives -1 for a closed descriptor, so this checks both that it is open and that its
    // close-on-exec flag is unchanged.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
    close(fd);
}

TEST_F(HandMadeELF, SectionWithoutZeroByteIsTakenWhole) {
    auto sections = goodSections();
    // Index 2 of this list is the signature. In ELFImage::sections, where the null section comes
    // first, index 2 is the property list.
    sections[2].content = goodSignature;
    auto path = write("tool", ELFImage(sections).serialized());
    EXPECT_TRUE(readSigningIdentity(path));
}

struct BrokenCase {
    const char* name;
    // A function and not a string, so each row builds its bytes when its turn comes.
    std::function<std::string()> bytes;
    const char* error;  // part of the expected message
};

TEST_F(HandMadeELF, BrokenFilesGiveClearErrors) {
    // Returns a function that builds a fresh image, applies one change and serialises it, so that
    // no change carries over to another row. It captures by value because `patch` and `sections`
    // are gone once this call returns.
    auto patched = [](std::function<void(ELFImage&)> patch, std::vector<Section> sections = goodSections()) {
        return [=] {
            ELFImage image(sections);
            patch(image);
            return image.serialized();
        };
    };
    // Rows below capture this by reference, so it must outlive the table.
    const std::string good = ELFImage(goodSections()).serialized();
    // In the patches sections[2] is the property list. Two rows aim at overflowing sums. An offset
    // of 2^64 - 9 plus five headers of 64 bytes wraps round to 311, and offset 64 plus size 2^64 -
    // 1 wraps to 63; both would look as if they lay inside the file. An e_shnum of 0 means that
    // the real count is in the null section's sh_size, which is how a row can claim 2^60 sections.
    const BrokenCase cases[] = {
        {"empty file", [] { return std::string(); }, "not an ELF file"},
        {"text file", [] { return std::string("#!/bin/sh\necho hello\n"); }, "not an ELF file"},
        {"magic only", [] { return std::string(ELFMAG); }, "not an ELF file"},
        {"header cut short", [&] { return good.substr(0, 40); }, "truncated"},
        {"section headers cut off", [&] { return good.substr(0, good.size() - 10); }, "truncated"},
        {"32-bit", patched([](ELFImage& i) { i.header.e_ident[EI_CLASS] = ELFCLASS32; }), "not a 64-bit ELF file"},
        {"big-endian", patched([](ELFImage& i) { i.header.e_ident[EI_DATA] = ELFDATA2MSB; }), "little-endian"},
        {"no section headers", patched([](ELFImage& i) { i.header.e_shoff = 0; }), "no section headers"},
        {"section headers past the end", patched([](ELFImage& i) { i.header.e_shoff = 1ull << 40; }), "truncated"},
        {"section header offset wraps", patched([](ELFImage& i) { i.header.e_shoff = ~0ull - 8; }), "truncated"},
        {"odd section header size", patched([](ELFImage& i) { i.header.e_shentsize = 40; }), "section header size"},
        {"name table index too large", patched([](ELFImage& i) { i.header.e_shstrndx = 200; }), "name table index"},
        {"huge extended section count",
         patched([](ELFImage& i) { i.header.e_shnum = 0; i.sections[0].sh_size = 1ull << 60; }), "section count"},
        {"name table past the end", patched([](ELFImage& i) { i.sections.back().sh_offset = 1ull << 62; }),
         "truncated"},
        {"section past the end", patched([](ELFImage& i) { i.sections[2].sh_size = 1 << 20; }), "truncated"},
        {"section size wraps", patched([](ELFImage& i) { i.sections[2].sh_offset = 64; i.sections[2].sh_size = ~0ull; }),
         "too large"},
        {"section without data", patched([](ELFImage& i) { i.sections[2].sh_type = SHT_NOBITS; }), "holds no data"},
        {"section missing", [] { return ELFImage(std::vector<Section>{{".text", "x"}}).serialized(); }, "no section .kelvory_info_plist"},
        {"malformed plist", [] { return ELFImage(std::vector<Section>{{".kelvory_info_plist", "<dict><key>a</key>"}}).serialized(); },
         "Malformed property list"},
        {"plist not a dictionary", [] { return ELFImage(std::vector<Section>{{".kelvory_info_plist", "<array/>"}}).serialized(); },
         "not a dictionary"},
    };
    for (const auto& c : cases) {
        auto path = write("broken", c.bytes());
        auto info = readEmbeddedInfoPlist(path);
        ASSERT_FALSE(info) << c.name;
        EXPECT_NE(info.error().description().find(c.error), std::string::npos)
            << c.name << ": " << info.error().description();
        // The message must also name the file, since a user sees it without other context.
        EXPECT_NE(info.error().description().find(path.string()), std::string::npos) << c.name;
        EXPECT_FALSE(embeddedBundleVersion(path)) << c.name;
    }
}

// A sparse file costs nothing to make as large as a terabyte, so the file's size bounds
// nothing: counts and sizes have fixed caps and nothing is allocated by a claimed size.
TEST_F(HandMadeELF, ATerabyteSparseFileClaimsNothingItIsAllocated) {
    struct Case {
        const char* name;
        std::function<void(ELFImage&)> patch;
        const char* error;
    };
    // The first row claims 2^34 - 64 headers of 64 bytes, which is 2^40 - 4096 bytes. Placed after
    // the small contents, that still fits into the terabyte file, so a check against the file's
    // size would accept it and only a fixed cap refuses it. The second row is one above the cap of
    // 65536.
    const Case cases[] = {
        {"a section table of a terabyte",
         [](ELFImage& i) { i.header.e_shnum = 0; i.sections[0].sh_size = (1ull << 34) - 64; }, "section count"},
        {"one entry over the cap", [](ELFImage& i) { i.header.e_shnum = 0; i.sections[0].sh_size = 65537; },
         "section count"},
        {"a name table of a terabyte", [](ELFImage& i) { i.sections.back().sh_size = 1ull << 39; }, "name table"},
        {"a section of a terabyte", [](ELFImage& i) { i.sections[2].sh_size = 1ull << 39; }, "too large"},
    };
    for (const auto& c : cases) {
        ELFImage image(goodSections());
        c.patch(image);
        auto path = write("sparse", image.serialized());
        // Extends the file to 2^40 bytes by a hole that takes up no disk space and reads as zeros.
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(1ull << 40)), 0) << c.name;
        auto info = readEmbeddedInfoPlist(path);
        ASSERT_FALSE(info) << c.name;
        EXPECT_NE(info.error().description().find(c.error), std::string::npos)
            << c.name << ": " << info.error().description();
        fs::remove(path);
    }
    // A table at the cap (its entries past ours are zero) is read and searched like any other.
    ELFImage image(goodSections());
    image.header.e_shnum = 0;
    // Exactly the cap: 65536 headers of 64 bytes make a table of 4 MiB. The name table's index
    // still comes from the unchanged e_shstrndx.
    image.sections[0].sh_size = 65536;
    auto path = write("sparse", image.serialized());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(1ull << 40)), 0);
    auto info = readEmbeddedInfoPlist(path);
    ASSERT_TRUE(info) << info.error().description();
    EXPECT_EQ(info->string("CFBundleVersion"), "113");
}

TEST_F(HandMadeELF, BadSignaturesAreRefused) {
    // In turn: no JSON, an array instead of an object, a missing team, an empty identifier, and a
    // team that is not a string.
    for (std::string signature : {R"(not json)", R"(["com.example"])", R"({"identifier":"com.example"})",
                                  R"({"identifier":"","teamIdentifier":"T"})",
                                  R"({"identifier":"com.example","teamIdentifier":7})"}) {
        auto path = write("signed", ELFImage(std::vector<Section>{{".kelvory_signature", signature}}).serialized());
        EXPECT_FALSE(readSigningIdentity(path)) << signature;
    }
}

TEST_F(HandMadeELF, MissingFileAndFolder) {
    auto missing = readSigningIdentity(folder / "missing");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().description().find("cannot open"), std::string::npos);
    // A folder can be opened for reading like a file, so it has to be told apart by its type after
    // or before opening.
    auto directory = readEmbeddedInfoPlist(folder);
    ASSERT_FALSE(directory);
    EXPECT_NE(directory.error().description().find("not a regular file"), std::string::npos);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The reader
    // must therefore report the wrong type without waiting, or this test would hang.
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    auto fifo = readEmbeddedInfoPlist(folder / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().description().find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace kelvory
