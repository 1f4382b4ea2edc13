/*
 * Carries the writes and reads of one display on a serial queue. A write enters the pending set,
 * enqueue posts at most one drain at a time, and drain sends the values through a session opened
 * on first use; a read runs on the same queue and posts its results to the main queue. State that
 * several threads touch sits in Shared under the lock, while the session, the transport and
 * lastWritten_ belong to the queue and need none. The lock is released around each transfer, so
 * callers can add values meanwhile.
 */
#include "displays/DDCChannel.hpp"

#include <algorithm>
#include <cstdio>

namespace kelvory {

namespace {
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
}

void DDCPendingWrites::insert(VCPCode code, std::uint16_t value) {
    // Both containers must hold the same codes. Inserting 0x10=50, 0x12=70 and then 0x10=30 leaves
    // the order 0x10, 0x12 with 30 for 0x10, so the 50 is not sent.
    if (!values.contains(code.rawValue)) order.push_back(code.rawValue);
    values[code.rawValue] = value;
}

std::shared_ptr<DDCChannel> DDCChannel::make(std::uint32_t displayID, std::optional<std::string> framebufferPath,
                                             std::uint8_t chipAddress, std::uint64_t proxyRegistryID, DDCTiming timing,
                                             Environment environment) {
    auto queue = environment.dispatch->makeSerialQueue("com.pomerind.kelvory.ddc." + std::to_string(displayID));
    // The queue is made before this line because the environment is moved from here. The fields
    // set below need no lock, as no other thread knows the channel yet.
    std::shared_ptr<DDCChannel> channel(new DDCChannel(std::move(framebufferPath), chipAddress, std::move(queue), std::move(environment)));
    channel->shared_.proxyRegistryID = proxyRegistryID;
    channel->shared_.timing = timing;
    return channel;
}

DDCChannel::DDCChannel(std::optional<std::string> framebufferPath, std::uint8_t chipAddress, DispatchQueuePtr queue, Environment environment)
    : framebufferPath_(std::move(framebufferPath)), chipAddress_(chipAddress), queue_(std::move(queue)), environment_(std::move(environment)) {}

void DDCChannel::queueWrite(VCPCode code, std::uint16_t value) {
    withLock([&](Shared& s) { s.pending.insert(code, value); });
    enqueue();
}

void DDCChannel::enqueue() {
    bool start = false;
    {
        std::lock_guard guard(lock_);
        // Testing and setting the flag in one lock hold keeps two threads from both starting a
        // drain. When one is already running, its loop picks up the new value.
        if (!shared_.draining && !shared_.paused && !shared_.waitingForPredecessor && !shared_.pending.empty())
            start = shared_.draining = true;
    }
    if (start) queue_->async([self = shared_from_this()] { self->drain(); });
}

void DDCChannel::handOverTo(const std::shared_ptr<DDCChannel>& next) {
    if (!next || next.get() == this) return;
    // Emptying the set makes a running drain stop after its current transfer. The two locks are
    // taken one after the other, not nested, so hand-overs can't deadlock on them.
    auto carried = withLock([](Shared& s) { return std::exchange(s.pending, DDCPendingWrites{}); });
    next->withLock([&](Shared& s) {
        s.waitingForPredecessor = true;
        // Values asked of the new channel already are newer than the carried ones.
        for (auto code : carried.order)
            if (!s.pending.values.contains(code)) s.pending.insert(VCPCode{code}, carried.values.at(code));
    });
    // Holds this channel, and with it its queue, until the hand-over has run.
    queue_->async([self = shared_from_this(), next] {
        // The flag must be cleared first, since enqueue starts nothing while it is set.
        next->withLock([](Shared& s) { s.waitingForPredecessor = false; });
        next->enqueue();
    });
}

void DDCChannel::cancel() {
    // The flag ends a running drain at its next loop test and cuts the session's later pauses. A
    // value queued afterwards may still post a drain, but that one leaves its loop at once.
    cancelled_->store(true);
    withLock([](Shared& s) { s.pending = {}; });
}

void DDCChannel::drain() {
    std::unique_lock guard(lock_);
    while (!shared_.paused && !shared_.pending.empty() && !isCancelled()) {
        const auto code = shared_.pending.order.front();
        // The entry is removed before the lock is released, so a newer value for the same code
        // arriving during the transfer becomes a fresh entry and is sent in a later round.
        shared_.pending.order.erase(shared_.pending.order.begin());
        const auto value = shared_.pending.values.at(code);
        shared_.pending.values.erase(code);
        guard.unlock();
        auto last = lastWritten_.find(code);
        // A value equal to the last one written is skipped and leaves the failure count alone.
        if (last == lastWritten_.end() || last->second != value) {
            bool written = writeOne(VCPCode{code}, value);
            if (!written && reresolveProxy()) written = writeOne(VCPCode{code}, value);
            if (written) lastWritten_[code] = value;
            else lastWritten_.erase(code);
            noteWriteResult(written);
        }
        guard.lock();
    }
    // Cleared in the same lock hold that ended the loop. A gap between the two would let enqueue
    // see a drain still running and leave its value unsent.
    shared_.draining = false;
}

void DDCChannel::copyTransportStatus() {
    // Zero is not copied, so the shared status keeps the last error even after later transfers
    // succeed.
    if (transport_ && transport_->lastIOStatus() != 0) {
        const auto status = transport_->lastIOStatus();
        withLock([&](Shared& s) { s.lastIOStatus = status; });
    }
}

bool DDCChannel::writeOne(VCPCode code, std::uint16_t value) {
    auto session = currentSession();
    if (!session) return false;
    const bool written = session->writeVCP(code, value);
    copyTransportStatus();
    return written;
}

void DDCChannel::noteWriteResult(bool succeeded) {
    int previous = 0, now = 0;
    std::function<void(bool)> callback;
    withLock([&](Shared& s) {
        previous = s.writeFailures;
        now = s.writeFailures = succeeded ? 0 : previous + 1;
        callback = s.onWriteHealth;
    });
    // Reports crossings of the threshold, not each result: going from 2 failures to 3 reports
    // false, 3 to 4 reports nothing, and a success after 3 or more reports true. The copied
    // callback runs on the main queue without the lock, so it may use the channel.
    if ((now < writeHealthThreshold) != (previous < writeHealthThreshold) && callback)
        environment_.dispatch->mainQueue()->async([callback, succeeded] { callback(succeeded); });
}

std::shared_ptr<DDCSession> DDCChannel::currentSession() {
    const auto [proxyID, timing] = withLock([](Shared& s) { return std::pair(s.proxyRegistryID, s.timing); });
    // A changed timing rebuilds the session but keeps the open transport. A changed proxy ID has
    // no effect here until reresolveProxy drops the transport.
    if (session_ && sessionTiming_ == timing) return session_;
    if (!transport_) {
        transport_ = environment_.makeTransport ? environment_.makeTransport(proxyID, chipAddress_) : nullptr;
        if (!transport_) {
            withLock([](Shared& s) { s.lastIOStatus = kIOReturnNoDevice; });
            return nullptr;
        }
    }
    auto* dispatch = environment_.dispatch;
    // The pause captures the flag and not the channel, so the session doesn't keep its owner alive
    // in a cycle.
    session_ = std::make_shared<DDCSession>(transport_, timing, [dispatch, cancelled = cancelled_](double seconds) {
        if (!cancelled->load()) dispatch->blockFor(std::max(0.0, seconds));
    });
    sessionTiming_ = timing;
    return session_;
}

bool DDCChannel::reresolveProxy() {
    // Dropped even when no proxy is found below, so the next transfer opens a new transport in any
    // case.
    session_.reset();
    transport_.reset();
    sessionTiming_.reset();
    if (!framebufferPath_ || !environment_.currentProxy) return false;
    const auto proxy = environment_.currentProxy(*framebufferPath_);
    if (!proxy || proxy->location != "External") return false;
    withLock([&](Shared& s) {
        // Finding the same ID again is not counted, yet the transport is still reopened and the
        // caller may retry.
        if (proxy->registryID != s.proxyRegistryID) ++s.reresolveCount;
        s.proxyRegistryID = proxy->registryID;
    });
    return currentSession() != nullptr;
}

DDCReadResults DDCChannel::readOnce(const std::vector<VCPCode>& codes) {
    if (isCancelled()) return {};
    if (auto session = currentSession()) {
        auto results = session->readValues(codes);
        // Forgetting these codes makes the next write go out even if it repeats the value sent
        // before the read.
        for (auto code : codes) lastWritten_.erase(code.rawValue);
        copyTransportStatus();
        return results;
    }
    const auto status = withLock([](Shared& s) { return s.lastIOStatus; });
    DDCReadResults results;
    // Each code gets the same transport error, which makes readValues look for the proxy again.
    for (auto code : codes) results.insert_or_assign(code, std::unexpected(DDCError::transport(status)));
    return results;
}

DDCReadResults DDCChannel::readValues(const std::vector<VCPCode>& codes) {
    auto results = readOnce(codes);
    if (containsTransportFailure(results) && reresolveProxy()) results = readOnce(codes);
    const auto [remembered, replacements] = withLock([](Shared& s) { return std::pair(s.timing, s.timingReplacements); });
    // An empty result from a cancelled read and any real answer, even unsupported, both end here;
    // total silence under another timing earns one more try with the relaxed one.
    if (isCancelled() || !nothingAnswered(results) || remembered == DDCTiming::relaxed) return results;
    withLock([](Shared& s) { s.timing = DDCTiming::relaxed; });
    auto second = readOnce(codes);
    if (nothingAnswered(second)) {
        // Put the old timing back only when nobody chose another one meanwhile.
        withLock([&](Shared& s) {
            if (s.timingReplacements == replacements) s.timing = remembered;
        });
        return results;
    }
    const auto callback = withLock([&](Shared& s) {
        // The relaxed timing worked and stays in force. It is reported only if nobody replaced the
        // timing since the snapshot above.
        return s.timingReplacements == replacements ? s.onTimingRelaxed : std::function<void()>();
    });
    if (callback) environment_.dispatch->mainQueue()->async([callback] { callback(); });
    return second;
}

void DDCChannel::read(std::vector<VCPCode> codes, std::function<void(DDCReadResults)> completion) {
    queue_->async([self = shared_from_this(), codes = std::move(codes), completion = std::move(completion)]() mutable {
        const bool paused = self->withLock([](Shared& s) { return s.paused; });
        // A paused channel completes with empty results, whereas a cancelled one doesn't call the
        // completion.
        auto results = paused || self->isCancelled() ? DDCReadResults{} : self->readValues(codes);
        // A let-go display's read is never answered: a cut-short one would pass for silence.
        if (self->isCancelled()) return;
        self->environment_.dispatch->mainQueue()->async(
            [completion = std::move(completion), results = std::move(results)]() mutable { completion(std::move(results)); });
    });
}

void DDCChannel::setCallbacks(std::function<void(bool)> onWriteHealth, std::function<void()> onTimingRelaxed) {
    withLock([&](Shared& s) {
        s.onWriteHealth = std::move(onWriteHealth);
        s.onTimingRelaxed = std::move(onTimingRelaxed);
    });
}

// Takes the fields as an argument and doesn't lock, so it can be called inside withLock; the
// overload below locks a non-recursive mutex and would deadlock there.
std::string DDCChannel::debugDescription(const Shared& s) const {
    char text[200];
    std::snprintf(text, sizeof text, "proxy 0x%llx, chip 0x%02X, %s timing, last IOReturn 0x%08X, proxy re-found %d\u00D7",
                  static_cast<unsigned long long>(s.proxyRegistryID), chipAddress_,
                  s.timing == DDCTiming::relaxed ? "relaxed" : "standard", static_cast<std::uint32_t>(s.lastIOStatus), s.reresolveCount);
    return text;
}

std::string DDCChannel::debugDescription() {
    std::lock_guard guard(lock_);
    return debugDescription(shared_);
}

}  // namespace kelvory
