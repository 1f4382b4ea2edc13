/*
 * Folds a list of process records into one verdict. A record matches by bundle identifier prefix
 * or by exact executable or display name, and the first match that isn't a launcher settles the
 * answer at once.
 */
#include "focus-agent/ConflictClassifier.hpp"

#include "focus-agent/FocusText.hpp"

namespace kelvory::ConflictClassifier {

const std::vector<std::string>& standaloneBundleIDs() {
    static const std::vector<std::string> identifiers;
    return identifiers;
}

bool isAutoRaise(const ProcessRecord& record, const std::vector<std::string>& bundleIDs) {
    if (record.bundleID) {
        const auto lower = FocusText::lowercased(*record.bundleID);
        for (const auto& prefix : bundleIDs)
            if (lower.starts_with(prefix)) return true;
    }
    return record.executableName == autoRaiseName || record.localizedName == autoRaiseName;
}

ConflictStatus status(const std::vector<ProcessRecord>& records, const std::vector<std::string>& bundleIDs) {
    bool launcherSeen = false;
    for (const auto& record : records) {
        if (!isAutoRaise(record, bundleIDs)) continue;
        // A launcher needs both a bundle identifier and the embedded binary; the loop goes on past
        // it, since a later record may still be raising.
        if (!record.bundleID || !record.embedsAutoRaiseBinary) return ConflictStatus::raising(autoRaiseName);
        launcherSeen = true;
    }
    return launcherSeen ? ConflictStatus::launcherIdle() : ConflictStatus::none();
}

}  // namespace kelvory::ConflictClassifier
