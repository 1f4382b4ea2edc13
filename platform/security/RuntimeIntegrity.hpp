#pragma once

#include <optional>
#include <string>

#include "platform/security/SecCheckContext.hpp"

namespace kelvory {

class SecCode;

// What a Mac's hardened runtime guarantees of a signed process and Linux does not: that it
// runs only the code its maker shipped. Read from outside, through /proc:
// - no process traces it (a tracer can make it do anything);
// - its environment sets none of the loader's injection variables (LD_PRELOAD,
//   LD_LIBRARY_PATH, LD_AUDIT);
// - every executable mapping is its own checked executable, a file inside the checking
//   bundle that the context trusts (owner and mode as for a signature), a file of the
//   operating system (root-owned and not writable by others, in a root-owned system folder
//   that others can't write), or the kernel's own ([vdso], [vsyscall]). Anonymous
//   executable memory and deleted or replaced files are refused.
// The reason as a lower-case clause when the process fails, or can't be read, or exits
// while it is read (fail closed); none when it passes.
std::optional<std::string> runtimeIntegrityProblem(const SecCode& code, const SecCheckContext& context);

}  // namespace kelvory
