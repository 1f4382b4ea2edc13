/*
 * Turns a command's declaration into its one-line usage text by collecting a piece for each word,
 * argument and option and joining them with spaces.
 */
#include "control/ControlCommandSpec.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelvory {

namespace {

std::string joinedPieces(const std::vector<std::string>& words, std::string_view separator) {
    return fmt::format("{}", fmt::join(words, separator));
}

}  // namespace

std::string ControlCommandSpec::usage(std::optional<std::string_view> prefix) const {
    std::vector<std::string> pieces;
    if (prefix) pieces.emplace_back(*prefix);
    pieces.push_back(name);
    for (const auto& argument : arguments) {
        // Choices take the place of the name, so the line shows what can be typed; square brackets
        // mark what may be left out.
        const std::string word = argument.choices.empty() ? argument.name : joinedPieces(argument.choices, "|");
        pieces.push_back(argument.isOptional ? "[" + word + "]" : "<" + word + ">");
    }
    for (const auto& option : options) {
        if (!option.takesValue) {
            pieces.push_back("[--" + option.name + "]");
        } else {
            // An option "sort" with the choices name and size becomes "[--sort <name|size>]";
            // without choices it becomes "[--sort <sort>]".
            const std::string word = option.choices.empty() ? option.name : joinedPieces(option.choices, "|");
            pieces.push_back("[--" + option.name + " <" + word + ">]");
        }
    }
    return joinedPieces(pieces, " ");
}

}  // namespace kelvory
