#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ControlServiceLink.hpp"
#include "app/settings/GeneralSettingsView.hpp"
#include "control/ControlCatalog.hpp"
#include "control/ControlServer.hpp"
#include "control/service/ControlHost.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"
#include "platform/dispatch/Subscription.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace kelvory {

class DistributedNotificationCenter;
class Logger;

// The application's owner of control from Terminal: keeps the control server running
// exactly while "allowControlFromTerminal" is on and turns each request into a reply.
// Main queue only.
class ControlService final : public ControlServiceLink,
                             public GeneralPageControl,
                             public std::enable_shared_from_this<ControlService> {
public:
    static constexpr std::string_view recheckNotification = "com.pomerind.kelvory.control.recheck";

    struct Options {
        std::string socketPath;                         // empty: the user's control socket
        ControlServer::Authorize authorize;             // none: authorizeControlPeer
        DistributedNotificationCenter* center = nullptr;  // none: the default centre
        // The static check of the application's own copy; none: the main bundle against
        // the control requirement.
        std::function<bool()> checkOwnSignature;
        // Applied to each new server before it starts (tests shorten its timeouts).
        std::function<void(ControlServer&)> configureServer;
    };

    static std::shared_ptr<ControlService> make(ControlHost host, UserDefaults& defaults,
                                                DispatchEnvironment& dispatch, Options options);
    static std::shared_ptr<ControlService> make(ControlHost host, UserDefaults& defaults,
                                                DispatchEnvironment& dispatch);
    ~ControlService() override;

    // ControlServiceLink: observe the switch and the recheck notification, then apply.
    void start() override;
    // Stops listening for good: later applies only record the switch.
    void stop() override;
    bool requestUnderWay() const override { return server_ && server_->requestsUnderWay() > 0; }

    // GeneralPageControl.
    bool isAllowed() const override { return isAllowed_; }
    bool isListening() const override { return isListening_; }
    std::optional<std::string> problem() const override { return problem_; }
    UserDefaults& defaults() override { return defaults_; }
    void apply() override;
    Subscription observeChanges(std::function<void()> handler) override;

    const std::string& socketPath() const { return socketPath_; }
    const ControlHost& host() const { return host_; }
    std::shared_ptr<ControlServer> server() const { return server_; }

    // The core commands and those of every controllable utility, in registry order.
    ControlCatalog catalog() const;
    // Resolves and runs one request; usage and command errors come back as errors.
    // `readAhead`: what the server's foresight began reading for this request, if anything.
    Task<std::expected<ControlReply, ControlError>> handle(ControlRequest request,
                                                           std::shared_ptr<ControlStateRead> readAhead = nullptr);
    // What the server's handler does: runs the request and logs its line; never fails.
    static Task<ControlReply> answer(std::weak_ptr<ControlService> service, ControlRequest request, ControlPeer peer);
    // The same without the log line, for a reply made before its peer is known to be confirmed.
    static Task<ControlReply> makeReply(std::weak_ptr<ControlService> service, ControlRequest request,
                                    std::shared_ptr<ControlStateRead> readAhead = nullptr);
    // The log line of an answer given to pid: ok, or its error.
    static void noteAnswer(std::int32_t pid, const std::string& line, bool ok, const std::string& error);

    // The service's log: subsystem "com.pomerind.kelvory", category "control".
    static const Logger& log();

private:
    ControlService(ControlHost host, UserDefaults& defaults, DispatchEnvironment& dispatch, Options options);
    void setState(bool allowed, bool listening, std::optional<std::string> problem);
    bool checkOwnSignature() const;

    ControlHost host_;
    UserDefaults& defaults_;
    DispatchEnvironment& dispatch_;
    Options options_;
    std::string socketPath_;

    bool isAllowed_ = false;
    bool isListening_ = false;
    std::optional<std::string> problem_;
    bool stopped_ = false;

    std::shared_ptr<ControlServer> server_;
    std::optional<DefaultsObservation> keyObservation_;
    Subscription recheckObserver_;
    std::vector<std::shared_ptr<std::function<void()>>> observers_;
};

}  // namespace kelvory
