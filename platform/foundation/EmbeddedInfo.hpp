#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/PropertyList.hpp"

namespace kelvory {

// Each of our executables carries its information list and signing identity in ELF
// sections of its own; these read them from the file without running it.

inline constexpr std::string_view embeddedInfoPlistSection = ".kelvory_info_plist";
inline constexpr std::string_view embeddedSignatureSection = ".kelvory_signature";

struct EmbeddedInfoError {
    std::string message;
    bool sectionMissing = false;  // the file reads whole and has no section of that name
    const std::string& description() const { return message; }
};

struct SigningIdentity {
    std::string identifier;
    std::string teamIdentifier;
    friend bool operator==(const SigningIdentity&, const SigningIdentity&) = default;
};

// Each reader takes a path, or a descriptor the caller holds open (so the file checked
// is the file that was opened; displayPath only names it in errors).

// The bytes of a named section up to its first zero byte.
std::expected<std::string, EmbeddedInfoError> readELFSection(const std::filesystem::path& path,
                                                             std::string_view sectionName);
std::expected<std::string, EmbeddedInfoError> readELFSection(int fd, const std::filesystem::path& displayPath,
                                                             std::string_view sectionName);
// The same where the section and the section name table may hold at most `sizeLimit` bytes:
// a larger one fails before any of it is read.
std::expected<std::string, EmbeddedInfoError> readELFSection(int fd, const std::filesystem::path& displayPath,
                                                             std::string_view sectionName, std::uint64_t sizeLimit);
// The size of a named section, from the headers alone, with the same limit.
std::expected<std::uint64_t, EmbeddedInfoError> elfSectionSize(int fd, const std::filesystem::path& displayPath,
                                                               std::string_view sectionName, std::uint64_t sizeLimit);

// The embedded information dictionary.
std::expected<PropertyList::Dictionary, EmbeddedInfoError> readEmbeddedInfoPlist(const std::filesystem::path& path);
std::expected<PropertyList::Dictionary, EmbeddedInfoError> readEmbeddedInfoPlist(
    int fd, const std::filesystem::path& displayPath);

// The embedded signing identity; both fields must be non-empty texts.
std::expected<SigningIdentity, EmbeddedInfoError> readSigningIdentity(const std::filesystem::path& path);
std::expected<SigningIdentity, EmbeddedInfoError> readSigningIdentity(int fd,
                                                                      const std::filesystem::path& displayPath);
// The identity in a signature section's text.
std::expected<SigningIdentity, EmbeddedInfoError> signingIdentityFromText(std::string_view text,
                                                                         const std::filesystem::path& displayPath);

// "CFBundleVersion" / "CFBundleIdentifier" of the embedded dictionary; none when there
// is no dictionary, no such key or the value is not a text.
std::optional<std::string> embeddedBundleVersion(const std::filesystem::path& path);
std::optional<std::string> embeddedIdentifier(const std::filesystem::path& path);

// The same facts for the running process (its executable on disk).
std::expected<PropertyList::Dictionary, EmbeddedInfoError> ownEmbeddedInfoPlist();
std::expected<SigningIdentity, EmbeddedInfoError> ownSigningIdentity();

}  // namespace kelvory
