/*
 * Delivers Unix signals to sources by way of a pipe. The signal handler writes the signal's number
 * as one byte; on the reactor thread, drain() reads the bytes, counts them per signal and passes
 * the count to the live sources registered for it. The hub installs the handler with the first
 * source for a signal and puts the default action back when the last one leaves.
 */
#include "platform/dispatch/SignalSource.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/Reactor.hpp"

namespace kelvory {

namespace {

// At file scope because the C handler receives nothing but the signal number. setUp() fills it
// before the first sigaction().
int wakeWrite = -1;

extern "C" void wakeOnSignal(int signal) {
    // write() may change errno, and the interrupted code may be about to read its own value.
    int saved = errno;
    auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto n = write(wakeWrite, &byte, 1);  // a full pipe already means "wake up"
    errno = saved;
}

class SignalHub {
public:
    static SignalHub& shared() {
        static auto* hub = new SignalHub();
        return *hub;
    }

    void add(const std::shared_ptr<SignalSource>& source) {
        std::call_once(setUp_, [this] { setUp(); });
        std::lock_guard lock(mutex_);
        auto& list = sources_[source->signal()];
        list.push_back(Entry{source.get(), source});
        if (list.size() == 1) {
            struct sigaction action {};
            action.sa_handler = wakeOnSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(source->signal(), &action, nullptr);
        }
    }

    void remove(const SignalSource* source) {
        std::lock_guard lock(mutex_);
        auto it = sources_.find(source->signal());
        if (it == sources_.end()) return;
        auto& list = it->second;
        // Matches on the raw pointer because a source being destroyed can no longer be locked
        // through its weak_ptr.
        std::erase_if(list, [&](const Entry& e) { return e.key == source; });
        if (list.empty()) {
            struct sigaction action {};
            // From here a further signal takes its default action; for SIGTERM that ends the
            // process.
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(source->signal(), &action, nullptr);
            sources_.erase(it);
        }
    }

private:
    void setUp() {
        int fds[2];
        // Nonblocking at both ends: the signal handler must not stall on a full pipe, and drain()
        // needs a read that fails once the pipe is empty.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("pipe2");
            std::abort();
        }
        readEnd_ = fds[0];
        wakeWrite = fds[1];
        auto& reactor = detail::Reactor::shared();
        reactor.add(reactor.newId(), readEnd_, EPOLLIN, false, [this] { drain(); });
    }

    // On the source thread: count what arrived and tell the sources.
    void drain() {
        std::map<int, std::uintptr_t> counts;
        unsigned char buffer[256];
        for (;;) {
            auto n = read(readEnd_, buffer, sizeof buffer);
            if (n <= 0) break;
            // Bytes 2, 2 and 15 give a count of 2 for signal 2 and 1 for signal 15, so a source
            // for signal 2 gets one arrived(2).
            for (ssize_t i = 0; i < n; ++i) ++counts[buffer[i]];
        }
        std::lock_guard lock(mutex_);
        for (auto [signal, count] : counts) {
            auto it = sources_.find(signal);
            if (it == sources_.end()) continue;
            for (auto& entry : it->second) {
                if (auto source = entry.source.lock()) source->arrived(count);
            }
        }
    }

    std::once_flag setUp_;
    int readEnd_ = -1;
    std::mutex mutex_;
    struct Entry {
        const SignalSource* key;
        std::weak_ptr<SignalSource> source;
    };
    std::map<int, std::vector<Entry>> sources_;
};

}  // namespace

std::shared_ptr<SignalSource> SignalSource::make(int signal, DispatchQueuePtr queue) {
    return std::make_shared<SignalSource>(signal, std::move(queue));
}

SignalSource::~SignalSource() {
    if (installed_) SignalHub::shared().remove(this);
}

void SignalSource::start() {
    if (signal_ <= 0 || signal_ >= NSIG || signal_ == SIGKILL || signal_ == SIGSTOP) return;  // cannot be caught
    SignalHub::shared().add(std::static_pointer_cast<SignalSource>(shared_from_this()));
    std::lock_guard lock(mutex_);
    installed_ = true;
}

void SignalSource::stop() {
    bool wasInstalled;
    {
        std::lock_guard lock(mutex_);
        // Clearing the flag here keeps the destructor from removing the source a second time.
        wasInstalled = std::exchange(installed_, false);
    }
    if (wasInstalled) SignalHub::shared().remove(this);
}

}  // namespace kelvory
