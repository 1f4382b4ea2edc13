/*
 * Turns the words of a request into a checked command, or into help text, using the declarations
 * held in the catalog. Resolving and help look names up in the same order, core commands first and
 * then utility ids, so a name means the same thing in both. Resolving takes the command words off
 * the front and passes the rest to validation, which sorts them into options, flags and named
 * arguments. The first problem found ends the work and is returned as an error, and the catalog
 * itself is never changed.
 */
#include "control/ControlCatalog.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace kelvory {

namespace {

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    return fmt::format("{}", fmt::join(words, separator));
}

// Exact and case-sensitive. An empty list contains nothing, so callers test for one first, because
// there it means that any value will do.
bool contains(const std::vector<std::string>& choices, std::string_view value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// Returns only the error side, which converts to an expected of any value type. That lets resolve,
// validate and help share it.
std::unexpected<ControlError> usageError(std::string text) {
    return std::unexpected(ControlError::usage(std::move(text)));
}

std::string commandList(const ControlCatalog::UtilityCommands& utility) {
    std::vector<std::string> names;
    for (const auto& command : utility.commands) names.push_back(command.name);
    return joined(names, ", ");
}

// The first match wins if a name is declared twice. The pointer leads into the given vector and is
// good only while that vector is unchanged.
const ControlCommandSpec* findCommand(const std::vector<ControlCommandSpec>& commands, std::string_view name) {
    for (const auto& command : commands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Matches the id, not the title shown to people; null if there is none.
const ControlCatalog::UtilityCommands* findUtility(const std::vector<ControlCatalog::UtilityCommands>& utilities,
                                                    std::string_view id) {
    for (const auto& utility : utilities) {
        if (utility.id == id) return &utility;
    }
    return nullptr;
}

// "usage: summary", and " (action)" for a command that changes state.
std::string helpLine(const ControlCommandSpec& spec, std::optional<std::string_view> prefix) {
    std::string line = spec.usage(prefix) + ": " + spec.summary;
    if (spec.changesState) line += " (action)";
    return line;
}

ControlValue helpLines(const ControlCatalog::UtilityCommands& utility) {
    ControlValue::Array lines;
    for (const auto& command : utility.commands) lines.emplace_back(helpLine(command, utility.id));
    return ControlValue(std::move(lines));
}

}  // namespace

// For example, the words "cleaning start" match no core command, so "cleaning" is looked up as a
// utility id and "start" among its commands, and nothing is left to validate. The empty case is
// tested first because words[0] needs at least one word.
std::expected<ControlCatalog::Resolved, ControlError> ControlCatalog::resolve(
    std::span<const std::string> words) const {
    if (words.empty()) return usageError("No command. Run 'help' for the list.");
    const std::string& first = words[0];

    if (const auto* spec = findCommand(core, first)) {
        auto values = validate(words.subspan(1), *spec, std::nullopt);
        if (!values) return std::unexpected(std::move(values.error()));
        // The declaration is copied into the result, so the result stays valid after the catalog
        // is gone.
        return Resolved{Resolved::Kind::core, {}, *spec, std::move(*values)};
    }

    const auto* utility = findUtility(utilities, first);
    if (!utility) return usageError("Unknown command '" + first + "'. Run 'help' for the list.");
    // Checked after the utility is found, so the message can list the commands to choose from.
    if (words.size() < 2) {
        return usageError("Which " + utility->title + " command? One of: " + commandList(*utility) +
                          ". Run 'help " + utility->id + "'.");
    }
    const auto* spec = findCommand(utility->commands, words[1]);
    if (!spec) {
        return usageError(utility->title + " has no command '" + words[1] + "'. One of: " +
                          commandList(*utility) + ".");
    }
    // Two words are used up here, the id and the command, against one for a core command. The id
    // is also passed as the prefix, so that usage texts show it.
    auto values = validate(words.subspan(2), *spec, utility->id);
    if (!values) return std::unexpected(std::move(values.error()));
    return Resolved{Resolved::Kind::utility, utility->id, *spec, std::move(*values)};
}

// Works in two passes, so a bad option is reported before a bad argument, whatever order they were
// typed in. Positional words are only collected in the first pass, since how many there are isn't
// known until every option has taken its value.
std::expected<ControlArguments, ControlError> ControlCatalog::validate(std::span<const std::string> words,
                                                                       const ControlCommandSpec& spec,
                                                                       std::optional<std::string_view> prefix) {
    const std::string suffix = "Usage: " + spec.usage(prefix);
    ControlArguments result;
    std::vector<std::string> positional;

    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // At least one character must follow the dashes for a word to be an option. A lone "--"
        // and words such as "-x" are positional, and "--" doesn't end the options.
        if (!(word.size() >= 3 && word.starts_with("--"))) {
            positional.push_back(word);
            continue;
        }
        const std::string rest = word.substr(2);
        const auto equals = rest.find('=');
        // Splits at the first "=", so "--out=a=b" gives the name "out" and the value "a=b". With
        // no "=", substr takes the whole rest. "--out=" gives an empty value, which still counts
        // as given.
        const std::string name = rest.substr(0, equals);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) inlineValue = rest.substr(equals + 1);

        const auto option = std::find_if(spec.options.begin(), spec.options.end(),
                                         [&](const ControlCommandSpec::Option& o) { return o.name == name; });
        if (option == spec.options.end()) return usageError("Unknown option --" + name + ". " + suffix);

        if (option->takesValue) {
            std::string value;
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < words.size()) {
                // Moving the index on keeps the value from being read again as a word of its own.
                // In "--out --json", "--json" becomes the value of "out" if that option takes one.
                value = words[++i];  // whatever it looks like
            } else {
                return usageError("--" + name + " needs a value. " + suffix);
            }
            if (!option->choices.empty() && !contains(option->choices, value)) {
                return usageError("--" + name + " must be one of " + joined(option->choices, ", ") + ", not '" +
                                  value + "'. " + suffix);
            }
            // An option given twice keeps its last value; each value must still pass the check
            // above.
            result.options.insert_or_assign(name, std::move(value));
        } else {
            // Even "--name=" is refused for a flag, because the empty text after "=" counts as a
            // value.
            if (inlineValue) return usageError("--" + name + " takes no value. " + suffix);
            result.flags.insert(name);
        }
    }

    if (positional.size() > spec.arguments.size()) {
        // The index is that of the first word too many: with one argument declared and three words
        // given, it names the second, positional[1].
        return usageError("Unexpected argument '" + positional[spec.arguments.size()] + "'. " + suffix);
    }
    // Words fill the arguments strictly in declared order. If an optional argument came before a
    // required one, a single word would go to the optional one and the other would be reported as
    // missing.
    for (std::size_t i = 0; i < spec.arguments.size(); ++i) {
        const auto& argument = spec.arguments[i];
        if (i < positional.size()) {
            if (!argument.choices.empty() && !contains(argument.choices, positional[i])) {
                return usageError("<" + argument.name + "> must be one of " + joined(argument.choices, ", ") +
                                  ", not '" + positional[i] + "'. " + suffix);
            }
            result.arguments.insert_or_assign(argument.name, positional[i]);
        } else if (!argument.isOptional) {
            // An optional argument that wasn't given gets no entry at all, so a handler must allow
            // for the name being absent from the map.
            return usageError("Missing <" + argument.name + ">. " + suffix);
        }
    }
    return result;
}

// The shape of the result depends on the words: an object of sections for none, an array of lines
// for a utility alone, and a description object for a single command. Words beyond those needed
// are ignored.
std::expected<ControlValue, ControlError> ControlCatalog::help(std::span<const std::string> words) const {
    if (words.empty()) {
        ControlValue::Object object;
        ControlValue::Array coreLines;
        for (const auto& spec : core) coreLines.emplace_back(helpLine(spec, std::nullopt));
        object.insert_or_assign("core", ControlValue(std::move(coreLines)));
        object.insert_or_assign("client options",
                                ControlValue::array({"--json: print the result as JSON",
                                                     "--out <path>: where to save a file the command returns "
                                                     "(screenshots)"}));
        for (const auto& utility : utilities) {
            // The key joins id and title, so an id "cleaning" titled "Cleaning" appears as
            // "cleaning (Cleaning)". The id is what has to be typed.
            object.insert_or_assign(utility.id + " (" + utility.title + ")", helpLines(utility));
        }
        return ControlValue(std::move(object));
    }

    const std::string& first = words[0];
    if (const auto* spec = findCommand(core, first)) return describe(*spec, std::nullopt);

    const auto* utility = findUtility(utilities, first);
    if (!utility) return usageError("No help for '" + first + "'. Run 'help' for the list.");
    if (words.size() < 2) return helpLines(*utility);
    const auto* spec = findCommand(utility->commands, words[1]);
    if (!spec) return usageError(utility->title + " has no command '" + words[1] + "'.");
    return describe(*spec, utility->id);
}

// Expects the same prefix as validate, none for a core command and the id for a utility's, so that
// the usage shown here matches the one in error messages.
ControlValue ControlCatalog::describe(const ControlCommandSpec& spec, std::optional<std::string_view> prefix) {
    ControlValue::Object object;
    object.insert_or_assign("usage", ControlValue(spec.usage(prefix)));
    object.insert_or_assign("summary", ControlValue(spec.summary));
    object.insert_or_assign("kind", ControlValue(spec.changesState ? "action" : "read-only"));
    if (!spec.arguments.empty()) {
        ControlValue::Array lines;
        for (const auto& argument : spec.arguments) {
            std::string line = argument.name + ": " + argument.summary;
            if (argument.isOptional) line += " (optional)";
            lines.emplace_back(std::move(line));
        }
        object.insert_or_assign("arguments", ControlValue(std::move(lines)));
    }
    if (!spec.options.empty()) {
        ControlValue::Array lines;
        for (const auto& option : spec.options) lines.emplace_back("--" + option.name + ": " + option.summary);
        object.insert_or_assign("options", ControlValue(std::move(lines)));
    }
    return ControlValue(std::move(object));
}

}  // namespace kelvory
