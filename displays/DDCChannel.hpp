#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "displays/DDCSession.hpp"
#include "displays/DisplayRegistrySnapshot.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

// The writes not yet sent: the newest value per code, codes in the order they first became pending.
struct DDCPendingWrites {
    std::vector<std::uint8_t> order;
    std::map<std::uint8_t, std::uint16_t> values;

    void insert(VCPCode code, std::uint16_t value);
    bool empty() const { return order.empty(); }

    friend bool operator==(const DDCPendingWrites&, const DDCPendingWrites&) = default;
};

// The DDC/CI path to one external display. Every transfer runs on the channel's own serial
// queue; the main thread hands values in and gets results back on the main queue.
class DDCChannel : public std::enable_shared_from_this<DDCChannel> {
public:
    // Opens the AV service of a proxy (IOAVTransport in the application); none when it cannot.
    using TransportFactory = std::function<std::shared_ptr<DDCTransport>(std::uint64_t registryID, std::uint8_t chipAddress)>;
    // Walks the registry afresh for the proxy paired with a framebuffer.
    using ProxyFinder = std::function<std::optional<DisplayRegistryNode>(const std::string& framebufferPath)>;

    struct Environment {
        DispatchEnvironment* dispatch = nullptr;  // outlives the channel
        TransportFactory makeTransport;
        ProxyFinder currentProxy;
    };

    // The fields the main thread and the queue share; touched only under the channel's lock.
    struct Shared {
        std::uint64_t proxyRegistryID = 0;
        DDCPendingWrites pending;
        bool draining = false;
        bool paused = false;
        bool waitingForPredecessor = false;  // handed writes by a channel still finishing its transfer
        DDCTiming timing = DDCTiming::standard;
        int writeFailures = 0;
        IOReturn lastIOStatus = 0;
        int reresolveCount = 0;
        std::function<void(bool healthy)> onWriteHealth;
        std::function<void()> onTimingRelaxed;
        // Bumped by every replacement of `timing` from outside (replaceTiming), so the channel's
        // own relaxed-timing fallback never undoes or reports over the user's choice.
        std::uint64_t timingReplacements = 0;

        // The model replaces the timing (the user switched the relaxed timing).
        void replaceTiming(const DDCTiming& newTiming) {
            timing = newTiming;
            ++timingReplacements;
        }
    };

    static constexpr int writeHealthThreshold = 3;

    // The queue is labelled "com.pomerind.kelvory.ddc." and the display ID.
    static std::shared_ptr<DDCChannel> make(std::uint32_t displayID, std::optional<std::string> framebufferPath,
                                            std::uint8_t chipAddress, std::uint64_t proxyRegistryID, DDCTiming timing,
                                            Environment environment);

    // Runs f(Shared&) under the lock and returns its result. f must not block or call back.
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard guard(lock_);
        return f(shared_);
    }

    // Queues a write under the lock, then starts a drain when one is due.
    void queueWrite(VCPCode code, std::uint16_t value);
    // Starts a drain when one is due. Any thread.
    void enqueue();
    // The display's service was made anew: `next` takes over the writes this channel still had
    // to make and starts once this channel's queue has let go of the transfer under way, so a
    // value this one is still writing can't land after a newer one. Any thread.
    void handOverTo(const std::shared_ptr<DDCChannel>& next);
    // Reads the codes on the queue; the completion runs on the main queue.
    void read(std::vector<VCPCode> codes, std::function<void(DDCReadResults)> completion);
    void setCallbacks(std::function<void(bool)> onWriteHealth, std::function<void()> onTimingRelaxed);
    // The model let the display go: pending writes are dropped, work already queued ends at its
    // next transfer without its pauses, and reads not yet answered are never answered, so
    // nobody (a quit above all) waits on a monitor that doesn't answer. Any thread.
    void cancel();
    bool isCancelled() const { return cancelled_->load(); }

    // The one-line state; the caller passes the fields it read under the lock.
    std::string debugDescription(const Shared& locked) const;
    std::string debugDescription();

    const std::optional<std::string>& framebufferPath() const { return framebufferPath_; }
    std::uint8_t chipAddress() const { return chipAddress_; }
    const DispatchQueuePtr& queue() const { return queue_; }

    // Queue-side operations.
    void drain();
    bool writeOne(VCPCode code, std::uint16_t value);
    void noteWriteResult(bool succeeded);
    DDCReadResults readValues(const std::vector<VCPCode>& codes);
    DDCReadResults readOnce(const std::vector<VCPCode>& codes);
    bool reresolveProxy();
    std::shared_ptr<DDCSession> currentSession();

private:
    DDCChannel(std::optional<std::string> framebufferPath, std::uint8_t chipAddress, DispatchQueuePtr queue, Environment environment);
    void copyTransportStatus();

    const std::optional<std::string> framebufferPath_;
    const std::uint8_t chipAddress_;
    const DispatchQueuePtr queue_;
    const Environment environment_;

    std::mutex lock_;
    Shared shared_;
    // Shared with the sessions' pauses, which skip once it is set.
    const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);

    // Queue only.
    std::shared_ptr<DDCSession> session_;
    std::shared_ptr<DDCTransport> transport_;
    std::optional<DDCTiming> sessionTiming_;
    std::map<std::uint8_t, std::uint16_t> lastWritten_;
};

}  // namespace kelvory
