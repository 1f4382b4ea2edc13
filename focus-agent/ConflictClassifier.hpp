#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvory {

namespace ConflictClassifier {

// One running process as conflict detection sees it. Inside the classifier's namespace: the
// process table has a ProcessRecord of its own, and the application holds both.
struct ProcessRecord {
    std::optional<std::string> bundleID;
    std::optional<std::string> executableName;
    std::optional<std::string> localizedName;
    bool embedsAutoRaiseBinary = false;
    bool operator==(const ProcessRecord&) const = default;
};

}  // namespace ConflictClassifier

struct ConflictStatus {
    enum class Kind { raising, none, launcherIdle };
    Kind kind = Kind::none;
    std::string name;  // raising: always "AutoRaise"

    static ConflictStatus raising(std::string name) { return {Kind::raising, std::move(name)}; }
    static ConflictStatus none() { return {Kind::none, {}}; }
    static ConflictStatus launcherIdle() { return {Kind::launcherIdle, {}}; }
    bool operator==(const ConflictStatus&) const = default;
};

// Tells whether the standalone AutoRaise application runs beside the AutoRaise utility.
namespace ConflictClassifier {

inline constexpr const char* autoRaiseName = "AutoRaise";

// The standalone app's bundle identifiers (lower case, matched as prefixes). Empty in this
// build: they can only be read from that tool's own bundles, which nobody here may fetch or
// read, so detection rests on the executable and display names.
const std::vector<std::string>& standaloneBundleIDs();

bool isAutoRaise(const ProcessRecord& record, const std::vector<std::string>& bundleIDs = standaloneBundleIDs());
ConflictStatus status(const std::vector<ProcessRecord>& records,
                      const std::vector<std::string>& bundleIDs = standaloneBundleIDs());

}  // namespace ConflictClassifier

}  // namespace kelvory
