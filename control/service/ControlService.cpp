#include "control/service/ControlService.hpp"

#include <algorithm>
#include <mutex>

#include "app/UtilityRegistry.hpp"
#include "control/ControlPeer.hpp"
#include "control/ControlSocket.hpp"
#include "control/service/ControlCoreCommandRunner.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/DistributedNotificationCenter.hpp"
#include "platform/oslog/Logger.hpp"
#include "platform/security/SecRequirement.hpp"
#include "platform/security/SecStaticCode.hpp"

namespace kelvory {

namespace {

std::string joinedWords(const std::vector<std::string>& words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) line += (i ? " " : "") + words[i];
    return line;
}

// A coroutine of its own rather than a lambda's: a lazily started task must not refer to a
// closure that is gone by the time it runs.
// Nothing a request makes a command do may end the application: what escapes the answer is
// a failure reply, and a reply that cannot be handed on closes the connection unanswered.
Task<void> answerAndReply(std::weak_ptr<ControlService> service, ControlRequest request, ControlPeer peer,
                          ControlServer::ReplyFunction reply) {
    std::optional<ControlReply> answered;
    try {
        answered = co_await ControlService::answer(std::move(service), std::move(request), peer);
    } catch (...) {
    }
    try {
        reply(answered ? std::move(*answered) : ControlReply::failure("The command failed."));
    } catch (...) {
    }
}

// A `status` built while its peer still answers the challenge: the main queue builds it as
// soon as the simulated Mac's part has been read, and it is sent once, and only if, the peer
// is confirmed, by whichever of the two comes last. Nothing of it reaches the peer before.
class PreparedStatus {
public:
    explicit PreparedStatus(std::string line) : line_(std::move(line)) {}

    // On the main queue; `noted`: whether its sending is logged (not once the service is gone).
    // Encoded here, so the thread that confirms the peer only writes it.
    void built(ControlReply made, bool noted) {
        auto reply = ControlServer::Answer::encodedNow(std::move(made));
        ControlServer::ReplyFunction send;
        std::int32_t pid = 0;
        {
            std::lock_guard lock(mutex_);
            noted_ = noted;
            if (!waiting_) {
                reply_ = std::move(reply);
                return;
            }
            send = std::move(waiting_);
            pid = pid_;
        }
        deliver(send, std::move(reply), pid, noted);
    }

    // On the thread that confirmed the peer.
    void confirmed(std::int32_t pid, ControlServer::ReplyFunction send) {
        std::optional<ControlServer::Answer> reply;
        bool noted = false;
        {
            std::lock_guard lock(mutex_);
            if (!reply_) {
                waiting_ = std::move(send);
                pid_ = pid;
                return;
            }
            reply = std::move(*reply_);
            reply_.reset();
            noted = noted_;
        }
        deliver(send, std::move(*reply), pid, noted);
    }

private:
    void deliver(const ControlServer::ReplyFunction& send, ControlServer::Answer reply, std::int32_t pid, bool noted) const {
        // The client has its reply before the log has its line: writing the line is no part of
        // the answer's time.
        const bool ok = reply.reply.ok;
        std::string error;
        try {
            error = reply.reply.error.value_or("");
            send(std::move(reply));
        } catch (...) {
        }
        try {
            if (noted) ControlService::noteAnswer(pid, line_, ok, error);
        } catch (...) {
        }
    }

    const std::string line_;
    std::mutex mutex_;
    std::optional<ControlServer::Answer> reply_;   // built, the peer not confirmed yet
    ControlServer::ReplyFunction waiting_;  // the peer confirmed, the reply not built yet
    std::int32_t pid_ = 0;
    bool noted_ = true;
};

Task<void> prepareReply(std::weak_ptr<ControlService> service, ControlRequest request,
                        std::shared_ptr<ControlStateRead> readAhead, std::shared_ptr<PreparedStatus> prepared) {
    const bool noted = !service.expired();
    std::optional<ControlReply> built;
    try {
        built = co_await ControlService::makeReply(std::move(service), std::move(request), std::move(readAhead));
    } catch (...) {
    }
    prepared->built(built ? std::move(*built) : ControlReply::failure("The command failed."), noted);
}

}  // namespace

const Logger& ControlService::log() {
    static const Logger logger("com.pomerind.kelvory", "control");
    return logger;
}

std::shared_ptr<ControlService> ControlService::make(ControlHost host, UserDefaults& defaults,
                                                     DispatchEnvironment& dispatch, Options options) {
    return std::shared_ptr<ControlService>(new ControlService(std::move(host), defaults, dispatch, std::move(options)));
}

std::shared_ptr<ControlService> ControlService::make(ControlHost host, UserDefaults& defaults,
                                                     DispatchEnvironment& dispatch) {
    return make(std::move(host), defaults, dispatch, Options());
}

ControlService::ControlService(ControlHost host, UserDefaults& defaults, DispatchEnvironment& dispatch, Options options)
    : host_(std::move(host)), defaults_(defaults), dispatch_(dispatch), options_(std::move(options)) {
    if (!host_.mainQueue) host_.mainQueue = dispatch_.mainQueue();
    // The log store is searched off the main thread.
    if (!host_.logQueue) host_.logQueue = dispatch_.makeSerialQueue("com.pomerind.kelvory.control.log");
    socketPath_ = options_.socketPath.empty() ? controlSocketPath() : options_.socketPath;
}

ControlService::~ControlService() {
    keyObservation_.reset();
    recheckObserver_.cancel();
    if (server_) server_->stop();
}

void ControlService::start() {
    std::weak_ptr<ControlService> weak = weak_from_this();
    auto main = host_.mainQueue;
    // Never applies from the observer's thread: always later, on the main queue.
    keyObservation_.emplace(defaults_.observe(GeneralPageControl::allowKey, [weak, main](const auto&, const auto&) {
        main->async([weak] {
            if (auto service = weak.lock()) service->apply();
        });
    }));
    auto& center = options_.center ? *options_.center : DistributedNotificationCenter::defaultCenter();
    recheckObserver_ = center.addObserver(
        std::string(recheckNotification), std::nullopt,
        [weak](const auto&) {
            if (auto service = weak.lock()) service->apply();
        },
        main);
    apply();
}

void ControlService::stop() {
    stopped_ = true;
    keyObservation_.reset();
    if (server_) {
        server_->stop();
        server_.reset();
    }
    setState(isAllowed_, false, problem_);
}

void ControlService::apply() {
    defaults_.synchronize();
    const bool allowed = defaults_.boolForKey(GeneralPageControl::allowKey);
    auto problem = problem_;

    // Once termination has begun nothing starts again: a server started during the quit
    // could reach utilities that have already stopped and leave its socket behind.
    if (allowed && !server_ && !stopped_) {
        std::weak_ptr<ControlService> weak = weak_from_this();
        auto main = host_.mainQueue;
        ControlServer::Handle handle = [weak, main](ControlRequest request, ControlPeer peer,
                                                    ControlServer::ReplyFunction reply) {
            (void)spawn(main, answerAndReply(weak, std::move(request), peer, std::move(reply)));
        };
        ControlServer::Note note = [](const std::string& text) { log().notice("%{public}s", text); };
        ControlServer::Authorize authorize =
            options_.authorize ? options_.authorize
                               : ControlServer::Authorize([](int fd, WallTime at) { return authorizeControlPeer(fd, at); });
        auto server = ControlServer::make(socketPath_, std::move(authorize), std::move(handle), std::move(note),
                                          dispatch_.makeSerialQueue("com.pomerind.kelvory.control"));
        // `status` shows what the simulated Mac says of this process: that read starts while
        // the peer is still being confirmed, and the main queue builds the reply as soon as
        // it is done, so that a confirmed peer mostly finds its reply waiting.
        server->setForesight([weak, main, application = host_.application](const ControlRequest& request) {
            ControlServer::Handle handle;
            if (!application || request.arguments != std::vector<std::string>{"status"}) return handle;
            auto prepared = std::make_shared<PreparedStatus>(joinedWords(request.arguments));
            auto begun = application->beginStateRead(
                [weak, main, request, prepared](std::shared_ptr<ControlStateRead> read) {
                    (void)spawn(main, prepareReply(weak, request, std::move(read), prepared));
                });
            if (!begun) return handle;
            handle = [prepared](ControlRequest, ControlPeer peer, ControlServer::ReplyFunction reply) {
                prepared->confirmed(peer.pid, std::move(reply));
            };
            return handle;
        });
        if (options_.configureServer) options_.configureServer(*server);
        if (auto started = server->start(); !started) {
            problem = started.error().description();
            log().fault("Control from Terminal couldn't start: %{public}s", *problem);
        } else {
            server_ = std::move(server);
            problem.reset();
            log().notice("Control from Terminal is on: listening at %{public}s", socketPath_);
            // Reading this copy's own signature is no part of starting to listen: checked off the
            // main queue, it is said a moment later when it doesn't hold.
            auto checkSignature = [weak = weak_from_this()] {
                auto service = weak.lock();
                if (service && !service->checkOwnSignature()) {
                    log().fault("This copy isn't signed as Kelvory by team %{public}s: its own --ctl will be refused",
                                std::string(kControlTeamIdentifier));
                }
            };
            if (host_.logQueue) host_.logQueue->async(std::move(checkSignature));
            else checkSignature();
        }
    } else if (!allowed && server_) {
        server_->stop();
        server_.reset();
        problem.reset();
        log().notice("Control from Terminal is off");
    }
    setState(allowed, server_ != nullptr, std::move(problem));
}

bool ControlService::checkOwnSignature() const {
    if (options_.checkOwnSignature) return options_.checkOwnSignature();
    auto code = SecStaticCodeCreateWithPath(Bundle::mainBundle().bundlePath());
    if (!code) return false;
    auto requirement = SecRequirementCreateWithString(controlSigningRequirementText());
    if (!requirement) return false;
    return SecStaticCodeCheckValidity(*code, kSecCSDefaultFlags, &*requirement) == errSecSuccess;
}

void ControlService::setState(bool allowed, bool listening, std::optional<std::string> problem) {
    if (allowed == isAllowed_ && listening == isListening_ && problem == problem_) return;
    isAllowed_ = allowed;
    isListening_ = listening;
    problem_ = std::move(problem);
    auto observers = observers_;  // a handler may unsubscribe
    for (const auto& observer : observers) (*observer)();
}

Subscription ControlService::observeChanges(std::function<void()> handler) {
    auto entry = std::make_shared<std::function<void()>>(std::move(handler));
    observers_.push_back(entry);
    std::weak_ptr<ControlService> weak = weak_from_this();
    return Subscription([weak, entry] {
        if (auto service = weak.lock()) std::erase(service->observers_, entry);
    });
}

ControlCatalog ControlService::catalog() const {
    ControlCatalog catalog;
    catalog.core = ControlCoreCommandRunner::coreCommands();
    if (!host_.registry) return catalog;
    for (const auto& utility : host_.registry->utilities()) {
        if (auto controllable = std::dynamic_pointer_cast<ControllableUtility>(utility)) {
            catalog.utilities.push_back({utility->id(), utility->title(), controllable->controlCommands()});
        }
    }
    return catalog;
}

Task<std::expected<ControlReply, ControlError>> ControlService::handle(ControlRequest request,
                                                                       std::shared_ptr<ControlStateRead> readAhead) {
    // A core name wins over a utility id, so a core command other than help resolves the same
    // without every utility's commands, which take long to gather (help lists them).
    const auto& core = ControlCoreCommandRunner::coreCommands();
    const bool coreOnly = !request.arguments.empty() && request.arguments[0] != "help" &&
                          std::ranges::any_of(core, [&](const auto& spec) { return spec.name == request.arguments[0]; });
    ControlCatalog commands;
    if (coreOnly) commands.core = core;
    else commands = catalog();  // made once per request: it asks every utility for its commands
    auto resolved = commands.resolve(request.arguments);
    if (!resolved) co_return std::unexpected(resolved.error());
    if (resolved->kind == ControlCatalog::Resolved::Kind::core) {
        const ControlCoreCommandRunner runner(host_, std::move(commands), socketPath_, std::move(readAhead));
        co_return co_await runner.run(resolved->spec.name, std::move(resolved->values), request.acceptsAttachment);
    }
    auto utility = host_.registry ? std::dynamic_pointer_cast<ControllableUtility>(
                                        host_.registry->utility(resolved->utilityID))
                                  : nullptr;
    if (!utility) co_return std::unexpected(ControlError::failed(resolved->utilityID + " has no commands."));
    auto value = co_await utility->handleControl(resolved->spec.name, std::move(resolved->values));
    if (!value) co_return std::unexpected(value.error());
    co_return ControlReply::success(std::move(*value));
}

Task<ControlReply> ControlService::answer(std::weak_ptr<ControlService> weak, ControlRequest request, ControlPeer peer) {
    // A service that is gone has nothing to log with either.
    if (weak.expired()) co_return ControlReply::failure("Kelvory is quitting.");
    const auto line = joinedWords(request.arguments);
    auto answered = co_await makeReply(std::move(weak), std::move(request), nullptr);
    noteAnswer(peer.pid, line, answered.ok, answered.error.value_or(""));
    co_return answered;
}

void ControlService::noteAnswer(std::int32_t pid, const std::string& line, bool ok, const std::string& error) {
    if (ok) {
        log().notice("pid %d: %{public}s \u2192 ok", pid, line);
    } else {
        log().notice("pid %d: %{public}s \u2192 error: %{public}s", pid, line, error);
    }
}

Task<ControlReply> ControlService::makeReply(std::weak_ptr<ControlService> weak, ControlRequest request,
                                         std::shared_ptr<ControlStateRead> readAhead) {
    auto service = weak.lock();
    if (!service) co_return ControlReply::failure("Kelvory is quitting.");
    std::expected<ControlReply, ControlError> outcome = std::unexpected(ControlError::failed(""));
    try {
        outcome = co_await service->handle(std::move(request), std::move(readAhead));
    } catch (const std::exception& error) {
        outcome = std::unexpected(ControlError::failed(error.what()));
    } catch (...) {
        outcome = std::unexpected(ControlError::failed("The command failed."));
    }
    ControlReply reply = outcome ? std::move(*outcome) : ControlReply::failure(outcome.error().description());
    // A command may hand back a refusal-free failure; only the server refuses.
    reply.refused = false;
    co_return reply;
}

}  // namespace kelvory
