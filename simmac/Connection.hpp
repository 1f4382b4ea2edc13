#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "simmac/BinaryRequests.hpp"
#include "simmac/DescriptorPassing.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/SocketPath.hpp"

namespace kelvory::simmac {

// A client of `simmac serve`: JSON lines over its Unix socket. Whoever holds the read turn
// reads the socket and routes what came: a thread waiting for its reply takes the turn itself
// (so a request costs no hand-off between threads), and a background reader takes it while
// nobody waits, for events. Events go to a dispatch thread, so requests may come from any
// thread, event handlers included.
class Connection final : public MachineAccess, public DescriptorPassing, public BinaryRequests {
public:
    // Fails with "simmac is not running at <path>" when nothing listens there.
    static std::expected<std::unique_ptr<Connection>, SimmacError> open(const std::string& path = defaultSocketPath());

    ~Connection() override;

    std::expected<nlohmann::json, SimmacError> request(const nlohmann::json& request, TimeInterval timeout = 5.0) override;
    // The descriptor goes over the socket beside the request (SCM_RIGHTS).
    std::expected<nlohmann::json, SimmacError> requestPassing(const nlohmann::json& request, int descriptor,
                                                              TimeInterval timeout = 5.0) override;
    std::expected<std::vector<std::uint8_t>, SimmacError> requestBinary(std::uint8_t kind, std::span<const std::uint8_t> payload,
                                                                        TimeInterval timeout = 5.0) override;
    Subscription subscribe(const std::string& pattern, EventHandler handler) override;
    // The reply is dropped as it is routed; simmac answers in order, so what the request does
    // comes before any later request's reply.
    bool post(const nlohmann::json& request) override;

    const std::string& path() const { return path_; }
    bool closed() const;

    struct Reply;

private:
    Connection(int fd, std::string path);
    void readLoop();
    void dispatchLoop();
    // With the read turn: reads what the socket holds and routes each whole line; false when
    // the socket ended or failed.
    bool drain();
    // With the read turn: waits up to `deadline` for bytes, then drains; false when the socket
    // ended. `timedOut` tells whether nothing came in time.
    bool readUntil(std::chrono::steady_clock::time_point deadline, bool& timedOut);
    // Routes the whole lines and frames at the start of buffer_ and drops them from it.
    void route();
    bool send(const std::string& line, int descriptor = -1);
    std::expected<nlohmann::json, SimmacError> exchange(const nlohmann::json& request, TimeInterval timeout, int descriptor);
    // Sends what `encode` makes of a fresh id and waits for the reply with that id; none when
    // the connection closed or nothing came in time (`why` says which).
    std::shared_ptr<Reply> await(const std::function<std::string(std::int64_t id)>& encode, int descriptor, TimeInterval timeout,
                                 SimmacError::Kind& why);
    void unsubscribe(int id);

    int fd_;
    // The background reader's wait on the socket: one-shot, armed while no requester reads and
    // re-armed whenever the read turn is given back. Under mutex_.
    int watch_ = -1;
    void watchForReader(bool on);
    // Woken by the server: an eventfd it signals after each event it sends on this connection,
    // given to it as the connection opens. Until it says yes, the reader watches the socket.
    int wake_ = -1;
    bool wokenByServer_ = false;  // under mutex_
    std::int64_t wakeOffer_ = 0;  // the id of the request that gave it
    void offerWake();
    // The next request's id; the caller holds mutex_.
    std::int64_t takeID();
    std::string path_;
    std::mutex writeMutex_;

    mutable std::mutex mutex_;
    // Notified when a reply arrives, the read turn is given back or the socket ends.
    std::condition_variable replied_;
    bool reading_ = false;  // someone holds the read turn
    std::string buffer_;    // bytes read, not yet a whole line; only the turn's holder touches it
    std::map<std::int64_t, std::shared_ptr<Reply>> pending_;
    std::set<std::int64_t> unawaited_;  // posted requests whose replies are dropped
    std::int64_t nextID_ = 1;
    bool closed_ = false;

    std::condition_variable eventsReady_;
    std::unique_ptr<std::deque<nlohmann::json>> events_;  // json is incomplete here
    bool stopping_ = false;

    struct Subscriber {
        int id;
        std::string pattern;
        EventHandler handler;
    };
    std::mutex subscribersMutex_;
    std::list<Subscriber> subscribers_;
    std::set<std::string> serverPatterns_;
    int nextSubscriber_ = 1;

    // The process's own trust and permissions ("ax.trusted" without the prompt, "permission.get"
    // of itself) change only with a "permission.changed" event, which reaches this connection
    // before any later reply: their answers are kept until one comes, so a check made again and
    // again costs no round trip. Under mutex_.
    std::unique_ptr<std::map<std::string, nlohmann::json>> kept_;  // json is incomplete here
    std::uint64_t keptGeneration_ = 0;  // counts the events that dropped what was kept
    bool watchingPermissions_ = false;
    // The kept answer to a request, when it is one whose answer is kept and there is one.
    bool keptAnswer(const nlohmann::json& request, std::string& key, nlohmann::json& answer);
    std::shared_ptr<std::atomic<bool>> alive_;

    std::thread reader_;
    std::thread dispatcher_;
};

}  // namespace kelvory::simmac
