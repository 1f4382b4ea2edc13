/*
 * Runs a helper process and talks to it in lines over its stdin and stdout. launch spawns it, its
 * hello makes the state ready, post writes a request and blocks for the reply, and reap collects
 * the exit and has it restarted or given up. Source handlers and timers run on queue_, while
 * mutex_ guards what they share with post and the getters. Launches are numbered, and late output,
 * timers and exits are checked against launch_ so that they don't act on a newer launch. post must
 * be called off queue_, because its reply is read there.
 */
#include "focus-agent/FocusAgentClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/dispatch/ChildProcess.hpp"
#include "platform/dispatch/ProcessExitSource.hpp"
#include "platform/dispatch/ReadSource.hpp"
#include "platform/dispatch/Semaphore.hpp"

namespace kelvory {

// What belongs to one launch, kept in generations_ under its number. An old launch can still be
// ending while a newer one runs, so none of this may live in the client itself.
struct FocusAgentClient::Generation {
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<ReadSource> readSource;
    std::shared_ptr<ProcessExitSource> exitSource;
    LineFramer framer{FocusAgentWire::lineLimit};  // a restart never inherits a half line
    int stdoutFD = -1;
    // The output pipe once more, for `post` to see whether an answer waits in it; its own
    // descriptor, so the read source's closing of stdoutFD never leaves it pointing elsewhere.
    int peekFD = -1;
    // Set once tryWait has returned an exit. It keeps the child from being waited for twice and
    // allows the entry to be erased.
    bool collected = false;

    Generation() = default;
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    ~Generation() {
        if (peekFD >= 0) ::close(peekFD);
    }
    // Whether the agent has written something the client hasn't read yet.
    bool outputWaiting() const {
        // The zero timeout makes this a look rather than a wait, and no byte is consumed. POLLIN
        // is tested by itself because poll also returns 1 for a closed, empty pipe, which reports
        // only POLLHUP.
        pollfd ready{peekFD, POLLIN, 0};
        return peekFD >= 0 && ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
    }
};

namespace {

std::string errorText(int error) { return std::strerror(error); }

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The regular-file test is needed because X_OK also holds for a directory that may be searched.
// stat follows symbolic links, so a link to an executable file passes.
bool isExecutableFile(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The client has to be owned by a shared_ptr: start, stop and the timers lock weak_from_this() and
// do nothing when that fails.
std::shared_ptr<FocusAgentClient> FocusAgentClient::make(std::optional<std::string> executablePath, double helloTimeout,
                                                         double replyTimeout, DispatchEnvironment& dispatch) {
    return std::make_shared<FocusAgentClient>(std::move(executablePath), helloTimeout, replyTimeout, dispatch);
}

FocusAgentClient::FocusAgentClient(std::optional<std::string> executablePath, double helloTimeout, double replyTimeout,
                                   DispatchEnvironment& dispatch)
    : executablePath_(std::move(executablePath)), helloTimeout_(helloTimeout), replyTimeout_(replyTimeout),
      dispatch_(dispatch), queue_(dispatch.makeSerialQueue(queueLabel)) {}

FocusAgentClient::~FocusAgentClient() {
    // Whatever still runs is stopped and collected: the client starts it, the client ends it.
    std::map<long, std::shared_ptr<Generation>> generations;
    {
        std::lock_guard lock(mutex_);
        closeStdinLocked();
        generations.swap(generations_);
    }
    for (auto& [number, generation] : generations) {
        if (generation->readSource) generation->readSource->cancel();
        if (generation->exitSource) generation->exitSource->cancel();
        // SIGKILL comes before wait, which blocks until the child has ended. A collected child is
        // skipped, as its exit has already been taken.
        if (generation->child && !generation->collected) {
            generation->child->sendSignal(SIGKILL);
            generation->child->wait();
        }
    }
}

double FocusAgentClient::now() const { return toSeconds(dispatch_.clock().uptime()); }

// The caller holds mutex_. The -1 makes a second call do nothing, where closing the old number
// again could hit an unrelated descriptor, and it tells post that there is no pipe.
void FocusAgentClient::closeStdinLocked() {
    if (stdinFD_ >= 0) ::close(stdinFD_);
    stdinFD_ = -1;
}

void FocusAgentClient::onStateChange(std::function<void(FocusAgentState)> closure) {
    std::lock_guard lock(mutex_);
    onStateChange_ = std::move(closure);
}

FocusAgentState FocusAgentClient::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// One lock covers all the fields, so they describe the same moment.
FocusAgentClient::Snapshot FocusAgentClient::snapshot() const {
    std::lock_guard lock(mutex_);
    return {state_, pid_, policy_.restarts, accessibilityTrusted_, missingSymbols_, lastExit_};
}

// Copies the closure and the state under the lock but calls outside it, so an observer may ask for
// state() or snapshot(). The calls here come from work on queue_, so a slow observer holds up
// reading, reaping and restarts.
void FocusAgentClient::notify() {
    std::function<void(FocusAgentState)> closure;
    FocusAgentState state;
    {
        std::lock_guard lock(mutex_);
        closure = onStateChange_;
        state = state_;
    }
    if (closure) closure(state);
}

void FocusAgentClient::start() {
    // The weak capture lets the client be destroyed while this block still waits in the queue.
    queue_->async([weak = Weak(weak_from_this())] {
        auto self = weak.lock();
        if (!self) return;
        bool launchNow = false;
        {
            std::lock_guard lock(self->mutex_);
            if (self->wanted_) return;
            self->wanted_ = true;
            // Only a stopped client launches. One that is unavailable stays so: neither start nor
            // stop leads out of that state.
            launchNow = self->state_.kind == FocusAgentState::Kind::stopped;
        }
        if (launchNow) self->launch();
    });
}

void FocusAgentClient::stop() {
    queue_->async([weak = Weak(weak_from_this())] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<ChildProcess> child;
        {
            std::lock_guard lock(self->mutex_);
            self->wanted_ = false;
            if (self->state_.kind != FocusAgentState::Kind::unavailable) self->state_ = FocusAgentState::stopped();
            self->closeStdinLocked();
            // reap clears pid_ once the launch is collected, so a child that has already ended
            // isn't signalled.
            if (auto at = self->generations_.find(self->launch_); self->pid_ && at != self->generations_.end())
                child = at->second->child;
        }
        // The exit is collected later by reap, which sees wanted_ false and doesn't restart. If a
        // start follows at once, launch 6 may run while 5 is still ending; 5 then no longer equals
        // launch_, and its exit leaves the state alone.
        if (child) child->sendSignal(SIGTERM);
        self->notify();
    });
}

void FocusAgentClient::launch() {
    // No restart is tried for a file that is absent or not executable; the state goes straight to
    // unavailable.
    if (!executablePath_ || !isExecutableFile(*executablePath_)) {
        giveUp(FocusAgentFallback::missing, "not found in the app bundle");
        return;
    }
    ChildProcess::Options options;
    options.executable = *executablePath_;
    options.arguments = {*executablePath_};
    options.standardInput = ChildProcess::Stdio::pipe;
    options.standardOutput = ChildProcess::Stdio::pipe;
    options.standardError = ChildProcess::Stdio::null;
    auto spawned = ChildProcess::spawn(options);
    if (!spawned) {
        startFailure(spawned.error().value());
        return;
    }
    auto generation = std::make_shared<Generation>();
    generation->child = std::make_shared<ChildProcess>(std::move(*spawned));
    // From here the client closes both descriptors: stdin in closeStdinLocked, stdout in the read
    // source's cancel handler.
    const int stdinFD = generation->child->takeStdin();
    generation->stdoutFD = generation->child->takeStdout();
    // A full or closed pipe makes a write fail at once instead of stalling under the lock;
    // SIGPIPE is ignored process-wide (Linux has no per-descriptor flag).
    ::fcntl(stdinFD, F_SETFL, ::fcntl(stdinFD, F_GETFL) | O_NONBLOCK);
    ::fcntl(stdinFD, F_SETFD, FD_CLOEXEC);
    ::fcntl(generation->stdoutFD, F_SETFD, FD_CLOEXEC);
    // If this fails, peekFD is -1 and outputWaiting answers false, so post merely forgoes its
    // second wait.
    generation->peekFD = ::fcntl(generation->stdoutFD, F_DUPFD_CLOEXEC, 0);
    const auto pid = static_cast<std::int32_t>(generation->child->pid());
    long number = 0;
    {
        std::lock_guard lock(mutex_);
        // Number, pipe and state change in one locked step, so post can't pair the new pipe with
        // the old number or with a ready state from before. What the last hello reported is
        // dropped too, as this helper hasn't spoken yet.
        number = ++launch_;
        pid_ = pid;
        launchedAt_ = now();
        closeStdinLocked();
        stdinFD_ = stdinFD;
        state_ = FocusAgentState::starting();
        accessibilityTrusted_.reset();
        missingSymbols_.clear();
        generations_[number] = generation;
    }
    // Told before the watchers are armed: one may reap an agent that died at once and move the
    // state on, and observers must still see `starting` first.
    notify();
    logger_.info("focus helper started, pid %{public}d", pid);
    watchOutput(number);  // first, so an agent reaped at once still has its output read
    watchExit(number);
    queue_->asyncAfter(helloTimeout_, [weak = Weak(weak_from_this()), number] {
        if (auto self = weak.lock()) self->helloDeadline(number);
    });
}

// No child exists here. Three errors are taken as lasting and give up at once; the others go to
// the restart policy with a run time of 0, since nothing ran.
void FocusAgentClient::startFailure(int error) {
    const auto text = errorText(error);
    logger_.error("couldn't start the focus helper: %{public}s", text);
    // ENOEXEC stands for the platform's wrong-architecture error, which Linux doesn't have.
    if (error == ENOENT || error == EACCES || error == ENOEXEC) giveUp(FocusAgentFallback::missing, text);
    else scheduleRestart("couldn't start: " + text, FocusAgentFallback::couldNotStart, 0);
}

// The timer isn't cancelled when the hello arrives. A late one finds another launch number or a
// state other than starting, and returns.
void FocusAgentClient::helloDeadline(long generation) {
    {
        std::lock_guard lock(mutex_);
        if (generation != launch_ || state_.kind != FocusAgentState::Kind::starting) return;
    }
    logger_.error("focus helper didn't say hello; restarting it");
    kill(generation, SIGKILL, "didn't start");
}

// Only records the reason and sends the signal; the state change and the restart follow when reap
// collects the exit. It is called both from queue_ and from the thread in post.
void FocusAgentClient::kill(long generation, int signal, const std::string& reason) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        if (generation != launch_) return;
        lastExit_ = reason;
        // Noted before the signal is sent, so reap finds its own number here and keeps a reason
        // such as "didn't answer" instead of "killed by signal 9".
        lastExitKilledIn_ = generation;
        if (auto at = generations_.find(generation); pid_ && at != generations_.end()) child = at->second->child;
    }
    // Through the pidfd: a reused pid is never hit.
    if (child) child->sendSignal(signal);
}

void FocusAgentClient::watchOutput(long number) {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(mutex_);
        generation = generations_.at(number);
    }
    auto source = ReadSource::make(generation->stdoutFD, queue_);
    const int fd = generation->stdoutFD;
    // The descriptor is closed only on cancel, so its number can't be reused while the source
    // still watches it.
    source->setCancelHandler([fd] { ::close(fd); });
    source->setEventHandler([weak = Weak(weak_from_this()), number] {
        if (auto self = weak.lock()) self->readOutput(number, false);
    });
    // Stored before resume, because readOutput returns without reading when the generation has no
    // read source.
    generation->readSource = source;
    source->resume();
}

// One read (or, when draining at reaping, everything left) through the generation's framer.
void FocusAgentClient::readOutput(long number, bool drain) {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(mutex_);
        if (auto at = generations_.find(number); at != generations_.end()) generation = at->second;
    }
    // After a cancel the descriptor may be closed and its number reused, so nothing is read. The
    // drain in reap also ends here if end of file or a malformed line came first.
    if (!generation || !generation->readSource || generation->readSource->isCancelled()) return;
    const int fd = generation->stdoutFD;
    // The drain reads until the pipe is empty. Without O_NONBLOCK the last read would block queue_
    // if another process, such as a child of the helper, still held the write end.
    if (drain) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    do {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 1) {
            if (n < 0 && errno == EINTR) {
                if (drain) continue;
                return;
            }
            // In a drain, EAGAIN just means that the pipe is empty, and reap cancels the source
            // afterwards. End of file and other errors end the reading for good.
            if (!drain || n == 0 || errno != EAGAIN) generation->readSource->cancel();
            return;
        }
        for (const auto& item : generation->framer.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            // An item that isn't a string and a line that doesn't decode are treated alike: the
            // launch is killed, and the items after it in the same read are dropped. A post still
            // waiting is released by reap.
            const auto* line = std::get_if<std::string>(&item);
            auto message = line ? FocusAgentWire::decodeMessage(*line) : std::nullopt;
            if (!message) {
                logger_.error("focus helper sent something malformed; restarting it");
                kill(number, SIGKILL, "sent a malformed line");
                generation->readSource->cancel();
                return;
            }
            handleMessage(*message, number);
        }
    } while (drain);
}

void FocusAgentClient::handleMessage(const FocusAgentMessage& message, long generation) {
    if (message.kind == FocusAgentMessage::Kind::reply) {
        std::lock_guard lock(mutex_);
        // A reply counts only for the current launch and the id being waited for. One that comes
        // after post has given up finds no waiter or a different id, and is dropped.
        if (generation != launch_ || !waiter_ || message.id != waiter_->id) return;
        waiter_->reply = message;
        // waiter_ is cleared under the lock together with the signal; post reads a cleared waiter_
        // as proof that the answer arrived, even if its own wait has just timed out.
        std::exchange(waiter_, nullptr)->semaphore->signal();
        return;
    }
    std::optional<FocusAgentFallback> verdict;
    std::optional<bool> trusted;
    std::vector<std::string> missing;
    {
        std::lock_guard lock(mutex_);
        // Whatever isn't a reply is taken as the hello, and only while starting. A second one, or
        // one that arrives after stop, changes nothing.
        if (generation != launch_ || state_.kind != FocusAgentState::Kind::starting) return;
        accessibilityTrusted_ = trusted = message.accessibilityTrusted;
        missingSymbols_ = missing = message.missingSymbols.value_or(std::vector<std::string>{});
        // The version is compared first, so a helper with both faults is reported as wrongVersion.
        // An absent version is unequal too, and is logged as 0 below.
        if (message.version != FocusAgentWire::version) verdict = FocusAgentFallback::wrongVersion;
        else if (!missingSymbols_.empty()) verdict = FocusAgentFallback::symbolsMissing;
        else {
            state_ = FocusAgentState::ready();
            // A good hello ends the story of earlier failures. With the reason and its launch
            // number cleared, a later exit of this launch records its own status.
            lastExit_.reset();
            lastExitKilledIn_ = 0;
        }
    }
    // Acted on after the lock is released, since giveUp takes mutex_ itself.
    if (verdict) {
        giveUp(*verdict, "hello: version " + std::to_string(message.version.value_or(0)) + ", missing " + joined(missing));
        return;
    }
    logger_.info("focus helper ready (Accessibility as seen by the helper: %{public}s)",
                 trusted == true ? "granted" : "not granted");
    notify();
}

void FocusAgentClient::watchExit(long number) {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(mutex_);
        generation = generations_.at(number);
    }
    const auto& child = *generation->child;
    auto source = child.pidfd() >= 0 ? ProcessExitSource::makeForPidfd(child.pidfd(), queue_)
                                     : ProcessExitSource::make(child.pid(), queue_);
    generation->exitSource = source;
    // The source owns attempt through its event handler, so attempt refers to the source and to
    // itself only weakly; strong references would form a cycle that is never freed.
    std::weak_ptr<ProcessExitSource> weakSource = source;
    // Reaps; while the child is not yet collectable, tries again 10 ms later.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [weak = Weak(weak_from_this()), weakSource, number, weakAttempt = std::weak_ptr(attempt)] {
        auto self = weak.lock();
        auto source = weakSource.lock();
        if (!self || !source || source->isCancelled()) return;
        if (self->reap(number)) {
            source->cancel();
            return;
        }
        self->queue_->asyncAfter(0.01, [weakAttempt] {
            if (auto again = weakAttempt.lock()) (*again)();
        });
    };
    source->setEventHandler([attempt] { (*attempt)(); });
    source->setCancelHandler([weak = Weak(weak_from_this()), number] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // Only a collected launch is erased. reap finds the child through this map, so dropping
        // the entry sooner would leave the exit uncollected.
        if (auto at = self->generations_.find(number); at != self->generations_.end() && at->second->collected)
            self->generations_.erase(at);
    });
    source->resume();
    // An agent that died before the source was armed.
    if (reap(number)) source->cancel();
}

// Returns true when nothing is left to collect, which lets the caller cancel the exit source, and
// false while the child can't be collected yet. The exit event, the retry and the direct call in
// watchExit may all arrive for one launch; collected lets just one of them do the work.
bool FocusAgentClient::reap(long number) {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard lock(mutex_);
        if (auto at = generations_.find(number); at != generations_.end()) generation = at->second;
    }
    if (!generation || generation->collected) return true;
    const auto exit = generation->child->tryWait();
    if (!exit) return false;
    generation->collected = true;
    const std::string reason = exit->statusUnknown ? std::string("exited (status unknown)")
                               : exit->exited      ? "exited " + std::to_string(exit->status)
                                                   : "killed by signal " + std::to_string(exit->signal);

    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = number == launch_;
    }
    // A last reply written just before the exit is still in the pipe: read it first.
    if (current) readOutput(number, true);

    bool restartWanted = false;
    double runTime = 0;
    {
        std::lock_guard lock(mutex_);
        // The state is read after the drain because a drained line can change it: a late hello
        // with the wrong version makes it unavailable, and that rules out the restart.
        current = number == launch_;
        if (current) {
            closeStdinLocked();
            pid_.reset();
            // A reason the client gave by killing this very launch wins over the exit status.
            // (one kept from an earlier launch, or from before a ready hello, is replaced).
            const bool keep = state_.kind == FocusAgentState::Kind::unavailable || (lastExit_ && lastExitKilledIn_ == number);
            if (!keep) lastExit_ = reason;
            if (waiter_) {
                // The helper ended with a request open. Releasing the waiter spares post the rest
                // of its timeout, and lost tells it why there is no reply. If the drain found the
                // reply, waiter_ is already empty.
                waiter_->lost = true;
                std::exchange(waiter_, nullptr)->semaphore->signal();
            }
            restartWanted = wanted_ && state_.kind != FocusAgentState::Kind::unavailable;
            // Seconds on the uptime clock: launched at 10.0 and collected at 11.5 gives 1.5, which
            // the restart policy is then asked about.
            runTime = now() - launchedAt_;
        }
    }
    if (generation->readSource) generation->readSource->cancel();
    // An older launch ends here without a restart or a notification, since the state now belongs
    // to a newer one.
    if (!current) return true;
    logger_.notice("focus helper pid %{public}d %{public}s", generation->child->pid(), reason);
    if (restartWanted) scheduleRestart(reason, FocusAgentFallback::keepsQuitting, runTime);
    else notify();
    return true;
}

// The policy turns the run time into either a delay or the end of trying. fallback is the verdict
// for the second case, so a helper that keeps quitting and one that can't be spawned are told
// apart.
void FocusAgentClient::scheduleRestart(const std::string& detail, FocusAgentFallback fallback, double runTime) {
    FocusAgentRestartPolicy::Next next;
    {
        std::lock_guard lock(mutex_);
        next = policy_.next(runTime);
        if (next.kind == FocusAgentRestartPolicy::Next::Kind::restart) state_ = FocusAgentState::restarting();
    }
    if (next.kind == FocusAgentRestartPolicy::Next::Kind::giveUp) {
        giveUp(fallback, detail);
        return;
    }
    logger_.notice("restarting the focus helper in %{public}f s", next.delay);
    queue_->asyncAfter(next.delay, [weak = Weak(weak_from_this())] {
        auto self = weak.lock();
        if (!self) return;
        bool launchNow = false;
        {
            std::lock_guard lock(self->mutex_);
            // Looked at again when the delay is over: a stop in the meantime has set the state to
            // stopped, so this timer launches nothing.
            launchNow = self->wanted_ && self->state_.kind == FocusAgentState::Kind::restarting;
        }
        if (launchNow) self->launch();
    });
    notify();
}

void FocusAgentClient::giveUp(FocusAgentFallback fallback, const std::string& detail) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        // Set before the child is killed, so that reap finds the client unavailable, doesn't
        // restart, and keeps this detail instead of the exit status.
        state_ = FocusAgentState::unavailable(fallback);
        lastExit_ = detail;
        lastExitKilledIn_ = 0;
        closeStdinLocked();
        if (auto at = generations_.find(launch_); pid_ && at != generations_.end()) child = at->second->child;
    }
    if (child) child->sendSignal(SIGKILL);
    logger_.error("focus helper unavailable (%{public}s: %{public}s); focus-only posts from Kelvory and pauses while Kelvory "
                  "is in front",
                  std::string(rawValue(fallback)), detail);
    notify();
}

// Blocks the calling thread for at most about twice replyTimeout_: with 0.25 s, one wait of 0.25 s
// and perhaps a second. Requests aren't queued; a call made while another waits for its reply gets
// notReady.
FocusAgentClient::Outcome FocusAgentClient::post(std::int32_t pid, std::uint32_t windowID,
                                                 std::optional<std::uint32_t> sameAppFocusedWindow) {
    auto waiter = std::make_shared<Waiter>();
    long generation = 0;
    std::shared_ptr<Generation> agent;
    {
        std::lock_guard lock(mutex_);
        if (state_.kind != FocusAgentState::Kind::ready || stdinFD_ < 0 || waiter_) return Outcome::notReady("is starting");
        // Holding the generation keeps peekFD open for outputWaiting, even if the launch is reaped
        // and erased during the wait.
        if (auto at = generations_.find(launch_); at != generations_.end()) agent = at->second;
        waiter->id = ++nextID_;
        waiter->semaphore = dispatch_.makeSemaphore(0);
        const auto line = FocusAgentWire::encode(FocusAgentRequest{waiter->id, pid, windowID, sameAppFocusedWindow});
        generation = launch_;
        std::size_t written = 0;
        bool failed = false;
        while (written < line.size()) {
            // A write may take only part of the line: if 40 of 60 bytes went out, the next round
            // sends the other 20.
            const auto n = ::write(stdinFD_, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            // A full pipe counts as a failure and isn't retried. Part of the line may be out
            // already, and the next request would run into it, so the launch is killed.
            if (n <= 0) {
                failed = true;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        // Set after the write but under the lock that handleMessage needs, so even an instant
        // reply finds its waiter. A failed write leaves none behind to block later calls.
        if (!failed) waiter_ = waiter;
        else generation = -generation;  // marks the failure for after the lock
    }
    if (generation < 0) {
        kill(-generation, SIGKILL, "couldn't be written to");
        return Outcome::notReady("couldn't be reached");
    }

    bool answered = waiter->semaphore->waitFor(replyTimeout_);
    // An answer already in the pipe was given in time; only its way through the client's queue
    // is late, as when the machine is short of processors. It is waited for, at most the reply
    // time once more, rather than the agent killed for an answer it gave.
    if (!answered && agent && agent->outputWaiting()) {
        logger_.notice("focus helper answered within %{public}ld ms; waiting for its reply to be read",
                       static_cast<long>(replyTimeout_ * 1000));
        answered = waiter->semaphore->waitFor(replyTimeout_);
    }
    if (!answered) {
        std::lock_guard lock(mutex_);
        // If waiter_ is still this one, nothing came. Clearing it admits the next request and
        // makes a late reply go unmatched.
        if (waiter_ == waiter) waiter_.reset();
        // A reply stored (or the agent's end noted) just at the deadline counts as answered.
        else answered = true;
    }
    if (!answered) {
        logger_.error("focus helper didn't answer within %{public}ld ms; restarting it", static_cast<long>(replyTimeout_ * 1000));
        kill(generation, SIGKILL, "didn't answer");
        return Outcome::notReady("didn't answer");
    }

    std::optional<FocusAgentMessage> reply;
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        reply = waiter->reply;
        lost = waiter->lost;
    }
    if (!reply || lost) return Outcome::notReady("quit");
    if (reply->ok == true) return Outcome::posted();
    using Error = FocusAgentMessage::ErrorCode;
    // A refusal without an error code is handled as invalidRequest, which falls to the default and
    // comes out as "refused the request (?)".
    switch (reply->error.value_or(Error::invalidRequest)) {
    case Error::noProcess: return Outcome::noProcess();
    case Error::unavailable: return Outcome::failed("unavailable in the helper");
    case Error::callFailed: return Outcome::failed(reply->detail.value_or("call failed"));
    default: break;
    }
    return Outcome::notReady("refused the request (" + (reply->error ? std::string(rawValue(*reply->error)) : std::string("?")) + ")");
}

}  // namespace kelvory
