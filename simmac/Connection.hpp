#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "simmac/DescriptorPassing.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/SocketPath.hpp"

namespace kelvory::simmac {

// A client of `simmac serve`: JSON lines over its Unix socket. One reader thread routes
// replies to their requests by id and hands events to a dispatch thread, so requests may
// come from any thread, event handlers included.
class Connection final : public MachineAccess, public DescriptorPassing {
public:
    // Fails with "simmac is not running at <path>" when nothing listens there.
    static std::expected<std::unique_ptr<Connection>, SimmacError> open(const std::string& path = defaultSocketPath());

    ~Connection() override;

    std::expected<nlohmann::json, SimmacError> request(const nlohmann::json& request, TimeInterval timeout = 5.0) override;
    // The descriptor goes over the socket beside the request (SCM_RIGHTS).
    std::expected<nlohmann::json, SimmacError> requestPassing(const nlohmann::json& request, int descriptor,
                                                              TimeInterval timeout = 5.0) override;
    Subscription subscribe(const std::string& pattern, EventHandler handler) override;

    const std::string& path() const { return path_; }
    bool closed() const;

    struct Reply;

private:
    Connection(int fd, std::string path);
    void readLoop();
    void dispatchLoop();
    bool send(const std::string& line, int descriptor = -1);
    std::expected<nlohmann::json, SimmacError> exchange(const nlohmann::json& request, TimeInterval timeout, int descriptor);
    void unsubscribe(int id);

    int fd_;
    std::string path_;
    std::mutex writeMutex_;

    mutable std::mutex mutex_;
    std::condition_variable replied_;
    std::map<std::int64_t, std::shared_ptr<Reply>> pending_;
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
    std::shared_ptr<std::atomic<bool>> alive_;

    std::thread reader_;
    std::thread dispatcher_;
};

}  // namespace kelvory::simmac
