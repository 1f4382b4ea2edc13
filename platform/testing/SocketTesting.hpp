#pragma once

// Tests of sockets that must close whatever descriptors a peer passes along its bytes.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace kelvory::testing {

// Sends the bytes in one message that also passes `descriptor` (SCM_RIGHTS).
inline ssize_t sendWithDescriptor(int socket, std::string_view bytes, int descriptor) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    return ::sendmsg(socket, &message, 0);
}

// True when no copy of a pipe's write end is open anywhere: its read end sees the end at once.
inline bool pipeWriteEndIsClosed(int readEnd) {
    pollfd entry{readEnd, POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

}  // namespace kelvory::testing
