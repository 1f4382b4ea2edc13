#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/EmbeddedInfo.hpp"
#include "platform/security/OSStatus.hpp"
#include "platform/security/SecCSFlags.hpp"
#include "platform/security/SecCheckContext.hpp"

namespace kelvory {

// What a requirement is evaluated against: one signed executable as found on disk.
struct CodeFacts {
    std::filesystem::path path;  // resolved location of the file
    uid_t owner = 0;
    mode_t mode = 0;
    // Stamped developer signature; none for platform code.
    std::optional<SigningIdentity> identity;
    // Part of the operating system (root-owned, not writable by others, in a system
    // folder): stands for code signed by the platform's maker itself.
    bool isPlatformCode = false;
};

// A parsed code-signing requirement. The grammar understood:
//   expr    := and ("or" and)*
//   and     := unary ("and" unary)*
//   unary   := "!" unary | "(" expr ")" | clause
//   clause  := "anchor" "apple" ["generic"]
//            | "identifier" ["="] string
//            | ("certificate" | "cert") slot "[" field "]" ("exists" | "=" string)
//   slot    := "leaf" | "root" | integer          field := subject.<name> | field.<oid>
//   string  := "quoted, with \\ escapes" | unquoted word of letters, digits, . _ -
// Text outside the grammar, nested deeper than 64 or longer than 16 KiB is refused with errSecCSReqInvalid; clauses of the
// platform's wider grammar that this check cannot evaluate (info, entitlement, cdhash,
// anchor trusted, ...) with errSecCSReqUnsupported.
//
// Meanings here:
//   anchor apple          platform code (CodeFacts::isPlatformCode)
//   anchor apple generic  platform code, or developer-signed code trusted by the
//                         context (see SecCheckContext)
//   identifier            the stamped identifier
//   leaf[subject.OU]      the stamped team identifier
//   1[field.1.2.840.113635.100.6.2.6], leaf[field.1.2.840.113635.100.6.1.13]
//                         exist for developer-signed code (the Developer ID markers)
// Any other certificate field is absent. Nothing matches by wildcard.
class SecRequirement {
public:
    struct Node;

    static std::expected<SecRequirement, OSStatus> createWithString(std::string_view text);

    const std::string& text() const { return text_; }
    bool isSatisfiedBy(const CodeFacts& code, const SecCheckContext& context) const;
    // Whether only platform code or developer code the context trusts can satisfy it, so
    // code lying anywhere else fails without its signature being read.
    bool needsAnchor() const;

private:
    SecRequirement(std::string text, std::shared_ptr<const Node> root);

    std::string text_;
    std::shared_ptr<const Node> root_;
};

inline std::expected<SecRequirement, OSStatus> SecRequirementCreateWithString(
    std::string_view text, SecCSFlags /*flags*/ = kSecCSDefaultFlags) {
    return SecRequirement::createWithString(text);
}

// Whether developer-signed code at these facts is trusted by the context: inside the
// checking bundle, owned by root, the checking user or the bundle's owner, and not
// writable by group or others.
bool isTrustedDeveloperCode(const CodeFacts& code, const SecCheckContext& context);
// The same without looking at the signature: where the file lies, its owner and mode.
bool isTrustedDeveloperLocation(const CodeFacts& code, const SecCheckContext& context);

}  // namespace kelvory
