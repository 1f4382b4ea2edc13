#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory {

// One declared control command. Parsing, validation, usage lines and help all come from
// declarations like this one.
struct ControlCommandSpec {
    struct Argument {
        std::string name;  // the handler's key, and the word in usage lines
        std::string summary;
        bool isOptional = false;  // only useful for trailing arguments
        std::vector<std::string> choices;  // when not empty, the only accepted values

        friend bool operator==(const Argument&, const Argument&) = default;
    };

    struct Option {
        std::string name;  // typed as "--" + name
        std::string summary;
        bool takesValue = false;  // false: a flag
        std::vector<std::string> choices;  // valued options only

        friend bool operator==(const Option&, const Option&) = default;
    };

    std::string name;
    std::string summary;
    std::vector<Argument> arguments;
    std::vector<Option> options;
    bool changesState = false;

    // "utility <id> [on|off|status]"; the prefix (a utility id) comes first when given.
    std::string usage(std::optional<std::string_view> prefix = std::nullopt) const;

    friend bool operator==(const ControlCommandSpec&, const ControlCommandSpec&) = default;
};

}  // namespace kelvory
