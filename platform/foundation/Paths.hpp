#pragma once

#include <expected>
#include <string>

namespace kelvory {

// Where things live on disk, as the file manager finds them. Every function reads the
// environment afresh, so tests can point HOME, TMPDIR, XDG_RUNTIME_DIR and
// KELVORY_SYSTEM_ROOT at temporary folders. No function adds a trailing "/" except
// temporaryDirectory().
class Paths {
public:
    // $HOME when set and not empty, else the home folder of the user's passwd entry, else "/".
    static std::string home();

    // The user's Library and the folders in it.
    static std::string userLibrary();          // $HOME/Library
    static std::string applicationSupport();   // $HOME/Library/Application Support
    static std::string preferences();          // $HOME/Library/Preferences
    static std::string caches();               // $HOME/Library/Caches
    static std::string logs();                 // $HOME/Library/Logs

    // The machine's folders: under $KELVORY_SYSTEM_ROOT when set, else the real root.
    static std::string systemRoot();                  // "" or $KELVORY_SYSTEM_ROOT without a trailing "/"
    static std::string systemLibrary();               // <root>/Library
    static std::string systemApplicationSupport();    // <root>/Library/Application Support
    static std::string systemLogs();                  // <root>/Library/Logs

    // The temporary folder, ending in "/": $TMPDIR when set, else "/tmp/".
    static std::string temporaryDirectory();

    // A folder for the user's sockets and locks: $XDG_RUNTIME_DIR when set, else
    // /tmp/kelvory-<uid>. Created with mode 0700 when missing; refused (with a sentence
    // naming the folder) when it is not a real directory, belongs to another user or is
    // open to others.
    static std::expected<std::string, std::string> runtimeDirectory();

    // Creates a folder and its missing parents (mode 0755 unless given). Existing folders are fine.
    static std::expected<void, std::string> createDirectories(const std::string& path, unsigned mode = 0755);
};

}  // namespace kelvory
