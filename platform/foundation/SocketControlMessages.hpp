#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace kelvory {

// Walks the control messages one recvmsg brought: every passed descriptor (SCM_RIGHTS) is
// closed, as none of our protocols passes any and a kept one would leak, and the sender's pid
// is read from its credentials (SCM_CREDENTIALS); none when the message carried none.
std::optional<pid_t> takeSocketControlMessages(msghdr& message);
// The same walk, giving the sender's whole credentials (pid, uid, gid).
std::optional<ucred> takeSocketCredentials(msghdr& message);

}  // namespace kelvory
