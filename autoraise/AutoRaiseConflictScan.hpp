#pragma once

#include <optional>

#include "focus-agent/ConflictClassifier.hpp"
#include "platform/appkit/RunningApplicationInfo.hpp"

namespace kelvory {

class Workspace;

// Whether the standalone AutoRaise application runs beside the utility, and quitting it.
namespace AutoRaiseConflictScan {

// The application as conflict detection sees it; none when it is not the standalone one.
std::optional<ConflictClassifier::ProcessRecord> recordFor(const RunningApplicationInfo& application);
// The standalone application's state among the applications running now.
ConflictStatus currentStatus(const Workspace& workspace);
// Asks every running instance to quit, politely; false when one refused.
bool quitAll(const Workspace& workspace);

}  // namespace AutoRaiseConflictScan

}  // namespace kelvory
