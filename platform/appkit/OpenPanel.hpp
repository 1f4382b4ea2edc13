#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "simmac/MachineAccess.hpp"

namespace kelvory {

// How an open panel ended: OK with the chosen items, or cancelled with none.
struct OpenPanelResponse {
    int response = 0;  // OpenPanel::OK or OpenPanel::cancel
    std::vector<std::filesystem::path> urls;
};

// The open panel (NSOpenPanel), run modally.
struct OpenPanel {
    static constexpr int OK = 1;      // NSModalResponseOK
    static constexpr int cancel = 0;  // NSModalResponseCancel
    // The content type of application bundles.
    static constexpr const char* applicationBundleType = "com.apple.application-bundle";

    std::string title;
    std::string prompt = "Open";  // the confirming button's title
    std::string message;
    std::vector<std::string> allowedContentTypes;  // content type identifiers; empty: any
    bool allowsMultipleSelection = false;
    bool canChooseDirectories = false;
    bool canChooseFiles = true;
    std::filesystem::path directoryURL;  // where it starts

    // Shows the panel and blocks the calling thread until it is answered (simmac's
    // `openpanel answer` or `cancel`). An error when the window server refuses it or goes away.
    std::expected<OpenPanelResponse, simmac::SimmacError> runModal(simmac::MachineAccess& machine) const;
};

}  // namespace kelvory
