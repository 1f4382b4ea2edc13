/*
 * Walks a received message's control data once, closing passed descriptors and picking out the
 * sender's credentials; the pid form runs the same walk and keeps just the pid. Walk each message
 * once: a second pass would close the same descriptor numbers again, which may by then belong to
 * something else.
 */
#include "platform/foundation/SocketControlMessages.hpp"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kelvory {

std::optional<pid_t> takeSocketControlMessages(msghdr& message) {
    const auto credentials = takeSocketCredentials(message);
    if (!credentials) return std::nullopt;
    return credentials->pid;
}

std::optional<ucred> takeSocketCredentials(msghdr& message) {
    std::optional<ucred> sender;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) continue;
        const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(header));
        const std::size_t length = header->cmsg_len - CMSG_LEN(0);
        if (header->cmsg_type == SCM_RIGHTS) {
            // One message can carry several descriptors: 8 payload bytes hold two 4-byte ints.
            for (std::size_t at = 0; at + sizeof(int) <= length; at += sizeof(int)) {
                int passed = -1;
                std::memcpy(&passed, data + at, sizeof passed);
                if (passed >= 0) ::close(passed);
            }
        } else if (header->cmsg_type == SCM_CREDENTIALS && length >= sizeof(ucred)) {
            ucred credentials{};
            std::memcpy(&credentials, data, sizeof credentials);
            // With several credential messages the last one wins.
            sender = credentials;
        }
    }
    return sender;
}

}  // namespace kelvory
