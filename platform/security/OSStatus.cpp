/*
 * Turns a code-signing status into a readable sentence through one fixed switch, with a numbered
 * text for the rest.
 */
#include "platform/security/OSStatus.hpp"

#include <fmt/format.h>

namespace kelvory {

// Matches exact values only and needs no state or system call. A new status takes two edits, a
// constant in the header and a case here; without the case it falls through to the numbered text.
std::string SecCopyErrorMessageString(OSStatus status) {
    switch (status) {
    case errSecSuccess: return "No error.";
    case errSecCSUnimplemented: return "function or option not implemented";
    case errSecCSInvalidObjectRef: return "invalid API object reference";
    case errSecCSInvalidFlags: return "invalid or inappropriate API flag(s) specified";
    case errSecCSObjectRequired: return "a required pointer argument was NULL";
    case errSecCSStaticCodeNotFound: return "cannot find code object on disk";
    case errSecCSUnsupportedGuestAttributes: return "unsupported type or version of guest attributes";
    case errSecCSInvalidAttributeValues: return "invalid attribute values";
    case errSecCSNoSuchCode: return "host has no guest with the requested attributes";
    case errSecCSUnsigned: return "code object is not signed at all";
    case errSecCSSignatureFailed: return "invalid signature (code or signature have been modified)";
    case errSecCSReqInvalid: return "invalid or corrupted code requirement(s)";
    case errSecCSReqUnsupported: return "unsupported type or version of signature requirement(s)";
    case errSecCSReqFailed: return "code failed to satisfy specified code requirement(s)";
    case errSecCSBadObjectFormat: return "object file format unrecognized, invalid, or unsuitable";
    case errSecCSInternalError: return "internal error in Code Signing subsystem";
    case errSecCSNoMainExecutable: return "the code has no main executable file";
    // Keeps the number visible when no case matches: -67063, for example, gives "OSStatus -67063",
    // so the result is not empty for an unknown status.
    default: return fmt::format("OSStatus {}", status);
    }
}

}  // namespace kelvory
