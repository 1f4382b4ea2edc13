/*
 * Checks a library's code signature and then loads it through the file descriptor that was
 * checked. A CheckedLibrary comes only from a successful check, so load can't be reached for a
 * file that failed, and load uses the object up. On the way out the descriptor moves into a list
 * that is never emptied. Failures come back as text that starts with the library's path.
 */
#include "app/main/ApplicationLoader.hpp"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/security/OSStatus.hpp"

namespace kelvory {

namespace {

std::string statusText(OSStatus status) {
    return fmt::format("{} (OSStatus {})", SecCopyErrorMessageString(status), status);
}

// The descriptors of loaded libraries, held until the process ends.
void keepLoaded(SecStaticCode code) {
    static std::mutex mutex;
    // Allocated and never deleted, so no static destructor closes the descriptors at exit while
    // library code may still run.
    static auto* held = new std::vector<SecStaticCode>;
    std::lock_guard lock(mutex);
    held->push_back(std::move(code));
}

}  // namespace

std::expected<CheckedLibrary, std::string> CheckedLibrary::check(const std::filesystem::path& path,
                                                                  const SecRequirement& requirement,
                                                                  const SecCheckContext& context) {
    auto code = SecStaticCodeCreateWithPath(path);
    if (!code) return std::unexpected(fmt::format("{}: {}", path.string(), statusText(code.error())));
    // One call covers both the signature and the requirement, so a validly signed library that
    // doesn't meet the requirement fails here too.
    if (OSStatus status = SecStaticCodeCheckValidity(*code, kSecCSDefaultFlags, &requirement, context);
        status != errSecSuccess) {
        return std::unexpected(fmt::format("{}: {}", path.string(), statusText(status)));
    }
    return CheckedLibrary(std::move(*code));
}

std::expected<void*, std::string> CheckedLibrary::load(const char* symbol) && {
    // The descriptor's own name reopens the file it holds, whatever lies at the path now.
    const std::string name = fmt::format("/proc/self/fd/{}", code_.fileDescriptor());
    // RTLD_NOW resolves the library's functions at once, so a missing one fails here instead of at
    // a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* error = ::dlerror();
        return std::unexpected(fmt::format("{}: {}", path().string(), error ? error : "it couldn't be loaded"));
    }
    (void)::dlerror();
    void* address = ::dlsym(handle, symbol);
    // Copied first, because path() reads from code_, which the next line gives away.
    const std::string where = path().string();
    // This comes before the symbol is checked: the library stays loaded even when the function is
    // missing, so its descriptor must stay as well.
    keepLoaded(std::move(code_));
    if (!address) return std::unexpected(fmt::format("{}: it has no {}", where, symbol));
    return address;
}

std::string applicationLibraryRequirementText(std::string_view team) {
    return fmt::format(
        "identifier \"com.pomerind.kelvory.application\" and anchor apple generic"
        " and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
        " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
        " and certificate leaf[subject.OU] = \"{}\"",
        team);
}

std::filesystem::path applicationLibraryPath(const Bundle& bundle) {
    return bundle.privateFrameworksPath() / "libKelvoryApplication.so";
}

}  // namespace kelvory
