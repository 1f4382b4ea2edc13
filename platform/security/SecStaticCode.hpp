#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.hpp"
#include "platform/security/OSStatus.hpp"
#include "platform/security/SecCSFlags.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecRequirement.hpp"

namespace kelvory {

// Code on disk: one executable, held open so the file checked is the file that was
// found (a later rename or replacement of the path changes nothing). Move-only.
class SecStaticCode {
public:
    SecStaticCode(SecStaticCode&& other) noexcept;
    SecStaticCode& operator=(SecStaticCode&& other) noexcept;
    SecStaticCode(const SecStaticCode&) = delete;
    SecStaticCode& operator=(const SecStaticCode&) = delete;
    ~SecStaticCode();

    // Takes ownership of an open descriptor of an executable (closed on failure). Its
    // path is the one the kernel reports for the descriptor; a file deleted since it was
    // opened keeps the path it had. errSecCSBadObjectFormat when it is not a regular file.
    static std::expected<SecStaticCode, OSStatus> adopting(int fd);

    bool isValid() const { return fd_ >= 0; }
    int fileDescriptor() const { return fd_; }
    // Where the executable lies, resolved.
    const std::filesystem::path& path() const { return path_; }

    // Owner, mode and signature read now through the held descriptor. Fails with
    // errSecCSUnsigned when the file carries no signature and is not platform code,
    // errSecCSSignatureFailed for an unreadable signature, errSecCSBadObjectFormat
    // for a damaged executable.
    std::expected<CodeFacts, OSStatus> facts() const;
    // Owner, mode and location alone, without the signature: isPlatformCode tells only
    // that the file lies where platform code does.
    std::expected<CodeFacts, OSStatus> locationFacts() const;

private:
    SecStaticCode(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::filesystem::path path_;
};

// Whether the path lies where the operating system's own files live.
bool isInSystemFolder(const std::filesystem::path& path);

// A file, or an application bundle (its Contents/MacOS/<CFBundleExecutable>).
// errSecCSStaticCodeNotFound when nothing can be opened there, errSecCSNoMainExecutable
// for a folder without a main executable, errSecCSBadObjectFormat when it is not a
// regular file.
std::expected<SecStaticCode, OSStatus> SecStaticCodeCreateWithPath(const std::filesystem::path& path,
                                                                   SecCSFlags flags = kSecCSDefaultFlags);

// 0 when the code is signed and (when given) satisfies the requirement; else the
// status of facts(), or errSecCSReqFailed.
OSStatus SecStaticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags, const SecRequirement* requirement,
                                    const SecCheckContext& context);
OSStatus SecStaticCodeCheckValidity(const SecStaticCode& code, SecCSFlags flags,
                                    const SecRequirement* requirement = nullptr);

// What SecCodeCopySigningInformation reports. Unsigned code gives no identifier.
struct SecSigningInformation {
    std::filesystem::path mainExecutable;
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;
    bool isPlatformBinary = false;
    // With kSecCSRequirementInformation: the stamped entitlements, none when there are none.
    std::optional<PropertyList::Dictionary> entitlements;
};

std::expected<SecSigningInformation, OSStatus> SecCodeCopySigningInformation(const SecStaticCode& code,
                                                                             SecCSFlags flags);

// Entitlements given as JSON object text, as a signature stamps them; none for other text.
std::optional<PropertyList::Dictionary> entitlementsFromJSONText(const std::string& text);

}  // namespace kelvory
