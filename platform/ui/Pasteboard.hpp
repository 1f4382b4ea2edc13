#pragma once

#include <optional>
#include <string>

namespace kelvory::ui {

// The general pasteboard as text fields use it: plain text only. The window server's
// pasteboard lives elsewhere; this keeps the views free of it.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The text on the pasteboard; none when it can't be read.
    virtual std::optional<std::string> read() = 0;
    // Whether the text is now on the pasteboard.
    virtual bool write(const std::string& text) = 0;
};

// A pasteboard held in memory (tests, and processes without a window server).
class MemoryPasteboard : public Pasteboard {
public:
    std::optional<std::string> read() override { return contents; }
    bool write(const std::string& text) override {
        if (refuseWrites) return false;
        contents = text;
        return true;
    }
    std::optional<std::string> contents;
    bool refuseWrites = false;  // stands for a window server that can't be reached
};

}  // namespace kelvory::ui
