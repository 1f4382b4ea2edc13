// The embedded-section reader a peer check runs over the executable of whatever process connects
// to the control socket: the file is the peer's.

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/FuzzCheck.hpp"
#include "platform/foundation/EmbeddedInfo.hpp"

using namespace kelvory;
using kelvory::fuzz::require;

namespace {

// One in-memory file for the whole run, rewritten for each input.
int file() {
    static const int fd = [] {
        int made = memfd_create("kelvory-fuzz-executable", MFD_CLOEXEC);
        require(made >= 0, "an in-memory file is made");
        return made;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = file();
    require(ftruncate(fd, 0) == 0, "the file empties");
    std::size_t done = 0;
    while (done < size) {
        auto n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        require(n > 0, "the input is written");
        done += static_cast<std::size_t>(n);
    }

    for (auto name : {embeddedInfoPlistSection, embeddedSignatureSection}) {
        auto section = readELFSection(fd, "peer", name);
        // A section's content comes from inside the file, up to its first zero byte.
        if (section) {
            require(section->size() <= size, "a section is no larger than the file");
            require(section->find('\0') == std::string::npos, "a section ends at its first zero byte");
        } else {
            require(!section.error().message.empty(), "a refusal says why");
        }
    }
    auto info = readEmbeddedInfoPlist(fd, "peer");
    auto identity = readSigningIdentity(fd, "peer");
    if (identity) {
        require(!identity->identifier.empty() && !identity->teamIdentifier.empty(),
                "an identity has both its texts");
    }
    (void)info;
    return 0;
}
