/*
 * Keeps an accepted peer together with the token, open executable and context of its check, so a
 * caller can ask later whether the same program still runs there and what its runtime state
 * breaks.
 */
#include "platform/security/SecCheckedProcess.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "platform/security/RuntimeIntegrity.hpp"

namespace kelvory {

SecCheckedProcess::SecCheckedProcess(AuditToken token, SecCode code, SecCheckContext context)
    : token_(std::move(token)), code_(std::move(code)), context_(std::move(context)) {}

bool SecCheckedProcess::isUnchanged() const {
    struct stat checked {}, running {};
    if (::fstat(code_.staticCode().fileDescriptor(), &checked) != 0) return false;
    if (::stat(fmt::format("/proc/{}/exe", token_.pid()).c_str(), &running) != 0) return false;
    // An inode number is unique only within one device, so both must match.
    if (checked.st_dev != running.st_dev || checked.st_ino != running.st_ino) return false;
    return code_.isRunning();  // after reading the link, so the link read was this process's
}

std::optional<std::string> SecCheckedProcess::integrityProblem() const {
    return runtimeIntegrityProblem(code_, context_);
}

}  // namespace kelvory
