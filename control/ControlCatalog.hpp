#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/ControlCommandSpec.hpp"
#include "control/ControlError.hpp"
#include "control/ControlValue.hpp"

namespace kelvory {

// The words of a command checked against its declaration, as the handler receives them.
struct ControlArguments {
    std::map<std::string, std::string> arguments;  // by argument name
    std::map<std::string, std::string> options;    // valued options by name
    std::set<std::string> flags;                   // flags given

    friend bool operator==(const ControlArguments&, const ControlArguments&) = default;
};

// Every command the application accepts: the core commands and each controllable utility's,
// in registry order. Built afresh for every request.
struct ControlCatalog {
    struct UtilityCommands {
        std::string id;  // also the first command word
        std::string title;
        std::vector<ControlCommandSpec> commands;

        friend bool operator==(const UtilityCommands&, const UtilityCommands&) = default;
    };

    // The command a request's words name, with its checked words.
    struct Resolved {
        enum class Kind { core, utility };

        Kind kind = Kind::core;
        std::string utilityID;  // utility only
        ControlCommandSpec spec;
        ControlArguments values;

        friend bool operator==(const Resolved&, const Resolved&) = default;
    };

    std::vector<ControlCommandSpec> core;
    std::vector<UtilityCommands> utilities;

    // A core name wins over a utility id of the same text. Every failure is a usage error.
    std::expected<Resolved, ControlError> resolve(std::span<const std::string> words) const;

    // Checks the words after the command word(s) against a declaration: options as they are met,
    // then the positional words.
    static std::expected<ControlArguments, ControlError> validate(std::span<const std::string> words,
                                                                  const ControlCommandSpec& spec,
                                                                  std::optional<std::string_view> prefix);

    // The help command: everything, one command, or one utility's commands (up to two words).
    std::expected<ControlValue, ControlError> help(std::span<const std::string> words) const;

    // The description object of one command: usage, summary, kind, and its arguments and
    // options when it declares any.
    static ControlValue describe(const ControlCommandSpec& spec, std::optional<std::string_view> prefix);

    friend bool operator==(const ControlCatalog&, const ControlCatalog&) = default;
};

}  // namespace kelvory
