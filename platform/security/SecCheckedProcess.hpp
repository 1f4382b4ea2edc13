#pragma once

#include <optional>
#include <string>

#include "platform/security/SecCheckContext.hpp"
#include "platform/security/SecCode.hpp"

namespace kelvory {

// A peer process whose code a check accepted, held (its pidfd, through the token, and its
// executable's open file) so later bytes can be matched to the same process.
class SecCheckedProcess {
public:
    SecCheckedProcess(AuditToken token, SecCode code, SecCheckContext context);

    // Still the same process (the pidfd has not seen it exit, so its pid and start time are the
    // ones checked) running the same file.
    bool isUnchanged() const;
    // What its running now breaks of the hardened runtime's promise (see runtimeIntegrityProblem).
    std::optional<std::string> integrityProblem() const;

private:
    AuditToken token_;
    SecCode code_;
    SecCheckContext context_;
};

}  // namespace kelvory
