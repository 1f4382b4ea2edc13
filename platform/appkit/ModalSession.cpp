/*
 * Turns an answer that arrives as an event into a blocking call. The event handler files answers
 * by session number under a mutex, while the calling thread shows the session, learns its number
 * and waits for that entry. A ping after each second without an answer notices a lost connection.
 */
#include "platform/appkit/ModalSession.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kelvory {

using nlohmann::json;

std::expected<json, simmac::SimmacError> ModalSession::run(simmac::MachineAccess& machine, const json& show, const char* key,
                                                           const char* answeredEvent) {
    struct Answers {
        std::mutex mutex;
        std::condition_variable arrived;
        std::map<long long, json> byNumber;
    };
    // The handler holds its own reference, so the mutex and map last as long as it does, even past
    // the return of this call.
    auto answers = std::make_shared<Answers>();
    // Listening starts before the session is shown, so an answer cannot slip past.
    auto subscription = machine.subscribe(answeredEvent, [answers, field = std::string(key)](const json& event) {
        if (!event.is_object() || !event.contains(field) || !event[field].is_number_integer()) return;
        std::lock_guard lock(answers->mutex);
        // Answers to any session are kept, because ours has no known number until the reply to
        // `show` is read. If answer 7 comes before that reply, it is already filed when the wait
        // for 7 begins.
        answers->byNumber[event[field].get<long long>()] = event;
        answers->arrived.notify_all();
    });
    auto shown = machine.request(show);
    if (!shown) return std::unexpected(shown.error());
    if (!shown->is_object() || !shown->contains(key) || !(*shown)[key].is_number_integer())
        return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::protocol, "the window server gave the session no number"});
    const auto number = (*shown)[key].get<long long>();

    std::unique_lock lock(answers->mutex);
    for (;;) {
        // The predicate is checked before sleeping, so an answer filed early returns at once.
        if (answers->arrived.wait_for(lock, std::chrono::seconds(1), [&] { return answers->byNumber.contains(number); }))
            return answers->byNumber[number];
        // Still waiting: make sure the window server is still there to answer.
        lock.unlock();
        // The lock is released around the ping so that the handler can file an answer meanwhile;
        // the next pass finds it.
        auto alive = machine.request({{"op", "ping"}});
        lock.lock();
        // Other errors don't end the wait, which has no overall time limit.
        if (!alive && (alive.error().kind == simmac::SimmacError::Kind::closed ||
                       alive.error().kind == simmac::SimmacError::Kind::notRunning))
            return std::unexpected(alive.error());
    }
}

}  // namespace kelvory
