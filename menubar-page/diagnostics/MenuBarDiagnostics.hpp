#pragma once

#include <memory>

namespace kelvory {

class DiagnosticsRun;
struct DiagnosticsRequest;
struct UtilityEnvironment;

// The self-tests of `--diagnose` over the running application's Mac, status items and clocks:
// what the composition root hands the shell as its diagnostics hook.
std::unique_ptr<DiagnosticsRun> makeMenuBarDiagnostics(const DiagnosticsRequest& request,
                                                       const UtilityEnvironment& environment);

}  // namespace kelvory
