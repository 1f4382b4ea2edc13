/*
 * Declares the state machine that follows an executable's identity over time. The constructor
 * takes the first read, observe() takes each later one and returns what the caller should do, and
 * State holds what is known in between. Current and Unreadable can alternate, while Replaced is
 * left by no read.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "fan-helper/client/HelperExecutableIdentity.hpp"

namespace kelvory {

// Decides, read by read, whether another file now stands at an executable's path. A file
// that cannot be read never counts as replaced; once replaced, the watch stays so.
struct HelperExecutableWatch {
    struct Unreadable {
        std::string text;
        bool operator==(const Unreadable&) const = default;
    };
    struct Replaced {
        std::string text;
        bool operator==(const Replaced&) const = default;
    };
    struct Current {
        bool operator==(const Current&) const = default;
    };
    using State = std::variant<Unreadable, Replaced, Current>;

    // Returned on the one read that finds another file; the text gives the old and new identities.
    struct Retire {
        std::string text;
        bool operator==(const Retire&) const = default;
    };
    struct LogUnreadable {
        std::string text;
        bool operator==(const LogUnreadable&) const = default;
    };
    // Nothing changed that the caller needs to act on, which includes repeated read failures.
    struct None {
        bool operator==(const None&) const = default;
    };
    struct LogReadableAgain {
        bool operator==(const LogReadableAgain&) const = default;
    };
    using Action = std::variant<Retire, LogUnreadable, None, LogReadableAgain>;

    std::string path;
    // Empty until a read succeeds, then fixed: later reads are compared with it and don't update
    // it.
    std::optional<HelperExecutableIdentity> original;
    State state = Current{};

    HelperExecutableWatch(std::string path, const HelperExecutableIdentity::ReadResult& firstRead);

    Action observe(const HelperExecutableIdentity::ReadResult& read);
    bool isReplaced() const { return std::holds_alternative<Replaced>(state); }
    // Compares two reads directly, without using or changing a watch.
    static bool sameFile(const HelperExecutableIdentity::ReadResult& previous,
                         const HelperExecutableIdentity::ReadResult& current);
    static std::string stateText(const State& state);

    bool operator==(const HelperExecutableWatch&) const = default;
};

}  // namespace kelvory
