/*
 * Judges an executable through one open descriptor, so every read concerns the same file whatever
 * later happens at its path. SecStaticCodeCreateWithPath finds and opens the file, and adopting()
 * takes over the descriptor and learns the path from the kernel. locationFacts() then reads owner
 * and mode, facts() adds the signature section, and SecStaticCodeCheckValidity holds the result
 * against a requirement. SecCodeCopySigningInformation reports the same facts instead of judging
 * them, turning entitlements from JSON into property list values.
 */
#include "platform/security/SecStaticCode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/EmbeddedInfo.hpp"

namespace kelvory {

namespace {

// pread leaves the descriptor's file offset alone, so callers can share it. A file shorter than
// four bytes, or one that can't be read, counts as not ELF.
bool hasELFMagic(int fd) {
    std::array<char, 4> magic{};
    ssize_t n;
    do n = ::pread(fd, magic.data(), magic.size(), 0);
    while (n < 0 && errno == EINTR);
    // The literal is split because a hex escape takes in every hex digit that follows: "\x7fELF"
    // would read the E as part of the number.
    return n == 4 && std::memcmp(magic.data(), "\x7f" "ELF", 4) == 0;
}

// Absent and damaged stay apart because platform code may lack a signature, while a damaged file
// fails wherever it lies.
enum class SignatureSection { present, absent, damaged };

// Ours are a few hundred bytes; one far larger is not a signature, whatever it holds, and
// is refused before it is read.
constexpr std::uint64_t maximumSignatureSize = 64 * 1024;

// A file that reads whole without the section is unsigned; every other failure is damage.
SignatureSection absentOrDamaged(const EmbeddedInfoError& error) {
    return error.sectionMissing ? SignatureSection::absent : SignatureSection::damaged;
}

// Whether the file carries a signature section, from its headers alone.
SignatureSection signaturePresence(int fd, const std::filesystem::path& path) {
    // A file of another format, such as a script, has no sections to hold a signature, so it is
    // unsigned and not damaged.
    if (!hasELFMagic(fd)) return SignatureSection::absent;
    auto size = elfSectionSize(fd, path, embeddedSignatureSection, maximumSignatureSize);
    return size ? SignatureSection::present : absentOrDamaged(size.error());
}

// The signature section's raw text, or why there is none; the headers are read once.
std::pair<SignatureSection, std::string> signatureSection(int fd, const std::filesystem::path& path) {
    if (!hasELFMagic(fd)) return {SignatureSection::absent, {}};
    auto text = readELFSection(fd, path, embeddedSignatureSection, maximumSignatureSize);
    if (!text) return {absentOrDamaged(text.error()), {}};
    return {SignatureSection::present, std::move(*text)};
}

// Declared ahead because this and dictionaryFromJSON call each other for nested values.
PropertyList plistFromJSON(const nlohmann::json& value);

PropertyList::Dictionary dictionaryFromJSON(const nlohmann::json& object) {
    PropertyList::Dictionary dictionary;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Null members are left out: {"a": 1, "b": null} gives a dictionary with a alone.
        if (!it->is_null()) dictionary.set(it.key(), plistFromJSON(*it));
    }
    return dictionary;
}

PropertyList plistFromJSON(const nlohmann::json& value) {
    if (value.is_boolean()) return PropertyList(value.get<bool>());
    // Integers are tested before is_number, which is true for them as well: 3 stays an integer,
    // 3.0 becomes a double.
    if (value.is_number_integer()) return PropertyList(value.get<std::int64_t>());
    if (value.is_number()) return PropertyList(value.get<double>());
    if (value.is_string()) return PropertyList(value.get<std::string>());
    if (value.is_object()) return PropertyList(dictionaryFromJSON(value));
    // Null elements are dropped and later ones move up, so [1, null, 2] becomes [1, 2]. A value of
    // no kind handled above, a bare null included, ends as an empty array.
    PropertyList::Array array;
    if (value.is_array())
        for (const auto& element : value)
            if (!element.is_null()) array.push_back(plistFromJSON(element));
    return PropertyList(std::move(array));
}

}  // namespace

bool isInSystemFolder(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 7> folders{"/usr/", "/bin/", "/sbin/", "/lib/",
                                                             "/lib32/", "/lib64/", "/libx32/"};
    // Works on the text alone and follows no symlinks, so the path should be resolved already.
    // Normalising comes first, or "/usr/../home/x" would pass as lying under /usr/. The closing
    // slash in each folder keeps "/usrdata/x" from matching.
    std::string text = path.lexically_normal().string();
    // /usr/local belongs to the administrator.
    if (text.starts_with("/usr/local/")) return false;
    for (auto folder : folders)
        if (text.starts_with(folder)) return true;
    return false;
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
SecStaticCode::SecStaticCode(SecStaticCode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SecStaticCode& SecStaticCode::operator=(SecStaticCode&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

SecStaticCode::~SecStaticCode() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<SecStaticCode, OSStatus> SecStaticCode::adopting(int fd) {
    if (fd < 0) return std::unexpected(errSecCSInvalidObjectRef);
    // Owning the descriptor from here on means that each early return below closes it.
    SecStaticCode code(fd, {});
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errSecCSStaticCodeNotFound);
    if (!S_ISREG(info.st_mode)) return std::unexpected(errSecCSBadObjectFormat);
    std::error_code error;
    // The link in /proc names the file that is really open, with symlinks resolved, whatever path
    // the caller used.
    auto path = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), error);
    if (error || !path.is_absolute()) return std::unexpected(errSecCSStaticCodeNotFound);
    // A file without links is one that was replaced or removed: the kernel marks its
    // old path. A file that still has links may really carry that ending in its name.
    constexpr std::string_view deleted = " (deleted)";
    // With no links left, "/opt/a/tool (deleted)" becomes "/opt/a/tool". With a link count of 1
    // the same text is kept whole.
    if (std::string text = path.string(); info.st_nlink == 0 && text.ends_with(deleted)) {
        path = text.substr(0, text.size() - deleted.size());
    }
    code.path_ = std::move(path);
    return code;
}

std::expected<CodeFacts, OSStatus> SecStaticCode::locationFacts() const {
    if (fd_ < 0) return std::unexpected(errSecCSInvalidObjectRef);
    struct stat info {};
    // Owner and mode are read afresh on each call, so a chmod or chown since the open is seen. The
    // path stays the one found at adoption.
    if (::fstat(fd_, &info) != 0) return std::unexpected(errSecCSStaticCodeNotFound);
    if (!S_ISREG(info.st_mode)) return std::unexpected(errSecCSBadObjectFormat);
    CodeFacts facts;
    facts.path = path_;
    facts.owner = info.st_uid;
    facts.mode = info.st_mode;
    // All three must hold: root as owner, no write bit for group or others, and a system folder.
    // Mode 0755 passes, 0775 doesn't.
    facts.isPlatformCode = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && isInSystemFolder(path_);
    return facts;
}

std::expected<CodeFacts, OSStatus> SecStaticCode::facts() const {
    auto facts = locationFacts();
    if (!facts) return facts;
    auto [state, text] = signatureSection(fd_, path_);
    switch (state) {
    case SignatureSection::damaged: return std::unexpected(errSecCSBadObjectFormat);
    case SignatureSection::absent:
        // Only platform code may go without a signature; its location and owner vouch for it
        // instead.
        if (!facts->isPlatformCode) return std::unexpected(errSecCSUnsigned);
        return facts;
    case SignatureSection::present: break;
    }
    // A signature takes precedence over location: a signed file in /usr/bin is judged as developer
    // code by its identity, not as platform code.
    facts->isPlatformCode = false;
    auto identity = signingIdentityFromText(text, path_);
    if (!identity) return std::unexpected(errSecCSSignatureFailed);
    facts->identity = std::move(*identity);
    return facts;
}

std::expected<SecStaticCode, OSStatus> SecStaticCodeCreateWithPath(const std::filesystem::path& path,
                                                                   SecCSFlags /*flags*/) {
    if (path.empty()) return std::unexpected(errSecCSObjectRequired);
    std::error_code error;
    std::filesystem::path executable = path;
    // A path that doesn't exist is no directory either, so it falls through to the open below and
    // gives errSecCSStaticCodeNotFound.
    if (std::filesystem::is_directory(path, error)) {
        auto main = Bundle::atPath(path).executablePath();
        if (!main) return std::unexpected(errSecCSNoMainExecutable);
        executable = *main;
    }
    // Non-blocking, so a FIFO in the executable's place cannot hang the open.
    int fd = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errSecCSStaticCodeNotFound);
    // adopting() owns the descriptor from here, even when it fails, so closing it here as well
    // would be a double close.
    return SecStaticCode::adopting(fd);
}

OSStatus SecStaticCodeCheckValidity(const SecStaticCode& code, SecCSFlags /*flags*/, const SecRequirement* requirement,
                                    const SecCheckContext& context) {
    // Where the file lies, its owner and mode first: code that no signature could make
    // trusted fails before its signature is read.
    if (requirement && requirement->needsAnchor()) {
        auto located = code.locationFacts();
        if (!located) return located.error();
        if (!located->isPlatformCode && !isTrustedDeveloperLocation(*located, context)) {
            // The check has failed already; the headers only decide which status says so. A
            // section that is there but wouldn't parse still counts as present and gives
            // errSecCSReqFailed.
            switch (signaturePresence(code.fileDescriptor(), code.path())) {
            case SignatureSection::absent: return errSecCSUnsigned;
            case SignatureSection::damaged: return errSecCSBadObjectFormat;
            case SignatureSection::present: return errSecCSReqFailed;
            }
        }
    }
    auto facts = code.facts();
    if (!facts) return facts.error();
    // Without a requirement, a readable signature or platform code is enough.
    if (requirement && !requirement->isSatisfiedBy(*facts, context)) return errSecCSReqFailed;
    return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags, const SecRequirement* requirement) {
    return SecStaticCodeCheckValidity(code, flags, requirement, SecCheckContext::current());
}

std::expected<SecSigningInformation, OSStatus> SecCodeCopySigningInformation(const SecStaticCode& code,
                                                                             SecCSFlags flags) {
    SecSigningInformation information;
    information.mainExecutable = code.path();
    auto facts = code.facts();
    if (!facts) {
        // Unsigned code is an answer here, not an error: the caller gets the path and no
        // identifier.
        if (facts.error() == errSecCSUnsigned) return information;
        return std::unexpected(facts.error());
    }
    information.isPlatformBinary = facts->isPlatformCode;
    if (facts->identity) {
        information.identifier = facts->identity->identifier;
        information.teamIdentifier = facts->identity->teamIdentifier;
    }
    if ((flags & kSecCSRequirementInformation) != 0 && facts->identity) {
        // facts() keeps only the identity, so the section is read again for its entitlements.
        auto [state, text] = signatureSection(code.fileDescriptor(), code.path());
        // With exceptions off, text that doesn't parse gives a discarded value, which is no
        // object, and the entitlements stay unset.
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (state == SignatureSection::present && json.is_object()) {
            auto entitlements = json.find("entitlements");
            if (entitlements != json.end() && entitlements->is_object()) {
                information.entitlements = dictionaryFromJSON(*entitlements);
            }
        }
    }
    return information;
}

std::optional<PropertyList::Dictionary> entitlementsFromJSONText(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    // Text that doesn't parse ends here too. "{}" is an object, so it gives an empty dictionary,
    // not none.
    if (!json.is_object()) return std::nullopt;
    return dictionaryFromJSON(json);
}

}  // namespace kelvory
