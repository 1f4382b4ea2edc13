/*
 * Picks the standalone AutoRaise out of the running applications, to report its state or to ask it
 * to quit. Both go through recordFor, so they agree on which applications count; the classifier
 * makes the decision.
 */
#include "autoraise/AutoRaiseConflictScan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/appkit/Workspace.hpp"

namespace kelvory::AutoRaiseConflictScan {
namespace {

// Turns empty text into no value, so the classifier never gets an empty string as an identifier or
// name.
std::optional<std::string> present(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

// The file manager's executable-file test: a file this process may run.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ConflictClassifier::ProcessRecord> recordFor(const RunningApplicationInfo& application) {
    ConflictClassifier::ProcessRecord record;
    record.bundleID = present(application.bundleIdentifier);
    if (!application.executablePath.empty())
        record.executableName = present(std::filesystem::path(application.executablePath).filename().string());
    record.localizedName = present(application.localizedName);
    // Decided before the bundle is looked into, so the disk is only touched for applications that
    // match.
    if (!ConflictClassifier::isAutoRaise(record)) return std::nullopt;
    // The standalone application's launcher carries the raising executable inside it.
    if (!application.bundlePath.empty())
        record.embedsAutoRaiseBinary = isExecutableFile((std::filesystem::path(application.bundlePath) / "Contents/Resources/AutoRaise").string());
    return record;
}

ConflictStatus currentStatus(const Workspace& workspace) {
    std::vector<ConflictClassifier::ProcessRecord> records;
    for (const auto& application : workspace.runningApplications())
        if (auto record = recordFor(application)) records.push_back(std::move(*record));
    return ConflictClassifier::status(records);
}

bool quitAll(const Workspace& workspace) {
    // Also true when no instance is running, since nothing could refuse.
    for (const auto& application : workspace.runningApplications())
        if (recordFor(application) && !workspace.terminate(application)) return false;
    return true;
}

}  // namespace kelvory::AutoRaiseConflictScan
