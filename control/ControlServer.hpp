#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "control/ControlConnection.hpp"
#include "control/ControlPeer.hpp"
#include "control/ControlReply.hpp"
#include "control/ControlRequest.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/WorkerPool.hpp"

namespace kelvory {

class ReadSource;
struct ControlServerConnection;

// The running application's end of the control socket. It owns the socket file, accepts
// connections on one serial queue, checks each peer (beside the others, off the queue), reads
// its one request (the requests of several peers side by side, as their bytes arrive), hands it
// on and writes the reply back as the peer takes it. No peer, however slow, holds up another.
// It never interprets commands.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // Why start() failed, with the sentence shown to the user.
    struct StartError {
        enum class Kind { pathTooLong, unsafeFolder, unexpectedFile, system };
        Kind kind = Kind::system;
        std::string path;  // the socket path, or the folder for unsafeFolder
        std::string call;  // system: "lstat", "socket", "bind" or "listen"
        int errorNumber = 0;

        std::string description() const;
        friend bool operator==(const StartError&, const StartError&) = default;
    };

    // Checks the connected descriptor; acceptedAt is when the connection was accepted. Called
    // off the queue, for several peers at once.
    using Authorize = std::function<ControlAuthorization(int fd, WallTime acceptedAt)>;
    // A reply as a handle gives it, maybe encoded already on the thread that made it, so the
    // thread that sends it only writes.
    struct Answer {
        Answer(ControlReply made) : reply(std::move(made)) {}  // encoded as it is sent
        static Answer encodedNow(ControlReply made);
        ControlReply reply;
        std::optional<std::string> body;  // the reply's encoded body, when made ahead
    };
    // Runs the request, possibly elsewhere, and calls the reply function once (from any
    // thread, which encodes and writes the reply unless the socket can't take it at once).
    // Called on the thread that confirmed the peer. A reply function dropped without being
    // called closes the connection.
    using ReplyFunction = std::function<void(Answer)>;
    using Handle = std::function<void(ControlRequest, ControlPeer, ReplyFunction)>;
    using Note = std::function<void(const std::string&)>;
    // Looks at a request as soon as it has been read, while its peer still has to answer the
    // challenge and have the answer confirmed, and may begin work that needs no trust (reading
    // what the command will show); the handle it gives takes the request instead of the usual
    // one once, and only if, the peer is confirmed. Called on the queue or on the thread that
    // checked the peer: it must return at once.
    using Foresight = std::function<Handle(const ControlRequest&)>;

    static std::shared_ptr<ControlServer> make(std::string socketPath, Authorize authorize, Handle handle, Note note,
                                               DispatchQueuePtr queue);
    ~ControlServer();

    // Creates the private folder and the socket and starts listening. Does nothing while
    // listening.
    std::expected<void, StartError> start();
    // Stops listening and removes the socket file if it is still ours. Requests already
    // handed on still get their replies.
    void stop();

    bool isListening() const;
    // Connections accepted whose request hasn't been handed on or refused yet: their peers
    // being checked or their requests being read.
    std::size_t requestsUnderWay() const;
    const std::string& socketPath() const { return socketPath_; }
    std::uint64_t socketInode() const;

    // One overall deadline per request, from its accept to the last byte of its body, and
    // one per reply, from its first byte to its last (10 s each); tests shorten them.
    void setDeadlines(TimeInterval request, TimeInterval reply);
    // The clock the deadlines are measured on (the queue's), read again at least every
    // `recheck` seconds while a peer is waited for; tests pass one they move.
    void setClock(const Clock& clock, TimeInterval recheck);
    // How long accepting rests after running out of descriptors or memory (0.1 s).
    void setAcceptBackoff(TimeInterval seconds);
    // None (the default): every request goes to the handle given at make().
    void setForesight(Foresight foresight);

    // Requests are read side by side, each against its own deadline, so a peer that writes
    // slowly holds up no one else. At most this many are read at once; while that many are
    // under way, further connections wait in the backlog.
    static constexpr std::size_t maximumRequestsBeingRead = 64;
    // Peers are checked side by side, off the queue, each as it is accepted, so a peer whose
    // check takes long delays no other. At most this many checks run at once, and the rest
    // wait their turn; a peer being checked holds one of the places above.
    static constexpr std::size_t maximumPeersCheckedAtOnce = 16;

    // Internal steps, public for tests.
    static std::expected<void, StartError> prepareFolder(const std::string& folder);
    static std::expected<void, StartError> removeStaleSocket(const std::string& path);

private:
    ControlServer(std::string socketPath, Authorize authorize, Handle handle, Note note, DispatchQueuePtr queue);

    struct Reading;

    void accept();
    void acceptWaiting();
    void serve(int fd, WallTime acceptedAt, Nanoseconds acceptedUptime);
    // On the queue, once a peer's check is done: the refusal, or the reading of its request as
    // far as the checking thread took it; `listening` is the source that accepted it.
    void checked(const std::shared_ptr<ControlServerConnection>& connection, const std::shared_ptr<Reading>& reading,
                 std::optional<ControlRefusal> refusal, const std::shared_ptr<ReadSource>& listening);
    bool isListeningOn(const std::shared_ptr<ReadSource>& listening) const;
    void releaseCheckingPlace();
    void startReading(const std::shared_ptr<Reading>& reading);
    // Reads what has come of a request, then of the answer to its challenge; `checkingThread`:
    // called on the thread that checked the peer, which then confirms an answer itself.
    void continueReading(const std::shared_ptr<Reading>& reading, bool checkingThread = false);
    // On the thread that checked the peer, after its challenge went: whether the answer came
    // within a moment.
    static bool answerComesSoon(const Reading& reading);
    void checkDeadline(const std::shared_ptr<Reading>& reading);
    // Ends the reading of a request, giving back its place unless a check of the peer takes it
    // over; false when it had already ended.
    bool endReading(const std::shared_ptr<Reading>& reading, bool keepPlace = false);
    // Checks the answer to the challenge off the queue (on this thread when `here`, which is
    // off the queue already), then hands the request on or refuses.
    void confirm(const std::shared_ptr<ControlServerConnection>& connection, const ControlPeer& peer, std::string nonce,
                 std::string answer, ControlRequest request, Handle handle, bool here = false);
    // The foresight's handle for a request just read, or the usual one.
    Handle foreseenHandle(const ControlRequest& request) const;
    // The foreseen handle of a request already waiting whole on the socket, peeked at before
    // its peer is checked, and that request; none when there is none to foresee.
    Handle foreseeWaiting(int fd, std::optional<ControlRequest>& seen) const;
    void note(const std::string& line) const noexcept;

    const std::string socketPath_;
    const Authorize authorize_;
    const Handle handle_;
    const Note note_;
    const DispatchQueuePtr queue_;

    mutable std::mutex mutex_;
    std::shared_ptr<ReadSource> source_;
    std::uint64_t socketInode_ = 0;
    bool resting_ = false;  // accepting suspended after EMFILE and the like
    bool full_ = false;     // accepting suspended while the most requests are being read
    std::map<const Reading*, std::shared_ptr<Reading>> readings_;  // requests being read
    std::size_t checking_ = 0;  // peers being checked, at their accept or on their answer
    WorkerPool checks_{"kelvory.checks", maximumPeersCheckedAtOnce};
    TimeInterval requestDeadline_ = 10;
    TimeInterval replyDeadline_ = 10;
    const Clock* clock_ = nullptr;  // the queue's unless a test sets one
    TimeInterval recheck_ = 10;
    TimeInterval acceptBackoff_ = 0.1;
    Foresight foresight_;
};

}  // namespace kelvory
