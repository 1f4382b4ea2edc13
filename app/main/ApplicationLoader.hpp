#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/foundation/Bundle.hpp"
#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecRequirement.hpp"
#include "platform/security/SecStaticCode.hpp"

namespace kelvory {

// A library of the bundle, checked before any of its code runs: opened once, its signature
// checked through the held descriptor, then loaded through that same descriptor, so a file put
// in its place after the check is never loaded. A loaded library stays for the life of the
// process and so does its descriptor, so the name it was loaded by (/proc/self/fd/N) never comes
// to name another file.
class CheckedLibrary {
public:
    // Opens and checks the library; the message says why it can't be used.
    static std::expected<CheckedLibrary, std::string> check(const std::filesystem::path& path,
                                                            const SecRequirement& requirement,
                                                            const SecCheckContext& context);

    const std::filesystem::path& path() const { return code_.path(); }

    // Loads the checked file and finds a function in it; the message says why not.
    std::expected<void*, std::string> load(const char* symbol) &&;

private:
    explicit CheckedLibrary(SecStaticCode code) : code_(std::move(code)) {}

    SecStaticCode code_;
};

// What the application library must satisfy: its own identifier, a developer signature trusted
// from inside the checking bundle, and the team.
std::string applicationLibraryRequirementText(std::string_view team);
// Contents/Frameworks/libKelvoryApplication.so of a bundle.
std::filesystem::path applicationLibraryPath(const Bundle& bundle);

}  // namespace kelvory
