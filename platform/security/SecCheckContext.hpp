#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kelvory {

// Who is checking. Without certificates, what makes a developer signature trustworthy
// is where the file lies and who can rewrite it, so "anchor apple generic" holds for
// signed code only when it lies inside the checking bundle and is owned by root, the
// checking user or the bundle's owner, and nobody else may write it. Every check takes
// a context; the overloads without one use current().
struct SecCheckContext {
    // The bundle of the checking process; none trusts no developer-signed code.
    std::optional<std::filesystem::path> checkingBundle;
    // The checking process's real user.
    uid_t checkingUser = 0;

    // The main bundle when it is an application bundle (none for a tool outside one),
    // and getuid().
    static SecCheckContext current();
};

}  // namespace kelvory
