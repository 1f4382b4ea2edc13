/*
 * Compares successive identity reads of one path with the first good one and turns each change
 * into a single action for the caller. The caller does the reading and carries out the returned
 * action; the watch only keeps the state between reads.
 */
#include "fan-helper/client/HelperExecutableWatch.hpp"

namespace kelvory {

HelperExecutableWatch::HelperExecutableWatch(std::string watchedPath, const HelperExecutableIdentity::ReadResult& firstRead)
    : path(std::move(watchedPath)) {
    if (const auto* identity = std::get_if<HelperExecutableIdentity>(&firstRead)) {
        original = *identity;
        state = Current{};
    } else {
        state = Unreadable{std::get<HelperExecutableIdentity::ReadError>(firstRead).description};
    }
}

HelperExecutableWatch::Action HelperExecutableWatch::observe(const HelperExecutableIdentity::ReadResult& read) {
    // Replaced is final, so Retire is returned once even if the original file comes back.
    if (isReplaced()) return None{};
    const auto* identity = std::get_if<HelperExecutableIdentity>(&read);
    if (!identity) {
        if (std::holds_alternative<Current>(state)) {
            const auto& text = std::get<HelperExecutableIdentity::ReadError>(read).description;
            state = Unreadable{text};
            return LogUnreadable{text};
        }
        return None{};  // still unreadable: the first error is kept
    }
    // The first read had failed, so there is nothing to compare with and this identity becomes the
    // baseline.
    if (!original) {
        original = *identity;
        state = Current{};
        return LogReadableAgain{};
    }
    // Compared with the baseline and not with the previous read, so a change made while the file
    // was unreadable is still noticed.
    if (*identity == *original) {
        if (std::holds_alternative<Current>(state)) return None{};
        state = Current{};
        return LogReadableAgain{};
    }
    std::string text = "was " + original->text() + ", now " + identity->text();
    // The state takes a copy first, because the next line moves the text away.
    state = Replaced{text};
    return Retire{std::move(text)};
}

bool HelperExecutableWatch::sameFile(const HelperExecutableIdentity::ReadResult& previous,
                                     const HelperExecutableIdentity::ReadResult& current) {
    const auto* a = std::get_if<HelperExecutableIdentity>(&previous);
    const auto* b = std::get_if<HelperExecutableIdentity>(&current);
    // Two failed reads don't count as the same file, even with equal errors.
    return a && b && *a == *b;
}

std::string HelperExecutableWatch::stateText(const State& state) {
    if (const auto* unreadable = std::get_if<Unreadable>(&state)) return "unreadable (" + unreadable->text + "), checking again";
    if (const auto* replaced = std::get_if<Replaced>(&state)) return "replaced, retiring (" + replaced->text + ")";
    return "current";
}

}  // namespace kelvory
