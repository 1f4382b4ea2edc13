#pragma once

#include <string>

namespace kelvory {

// The error of a control command. Both cases reach the client as a failed reply whose error
// is the text, unchanged.
struct ControlError {
    enum class Kind {
        usage,   // the words were wrong: unknown command, bad argument or option
        failed,  // understood, but it failed
    };

    Kind kind = Kind::failed;
    std::string text;

    static ControlError usage(std::string text) { return {Kind::usage, std::move(text)}; }
    static ControlError failed(std::string text) { return {Kind::failed, std::move(text)}; }

    const std::string& description() const { return text; }

    friend bool operator==(const ControlError&, const ControlError&) = default;
};

}  // namespace kelvory
