#include "app/TerminationSignals.hpp"

#include <csignal>

#include "platform/dispatch/SignalSource.hpp"

namespace kelvory {

TerminationSignals::TerminationSignals(DispatchQueuePtr mainQueue, std::function<void(int)> handler) {
    auto shared = std::make_shared<std::function<void(int)>>(std::move(handler));
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // The source's own process-wide handler replaces the default action when it is
        // resumed (an ignored signal would never reach it).
        auto source = SignalSource::make(signal, mainQueue);
        source->setEventHandler([shared, signal] { (*shared)(signal); });
        source->resume();
        sources_.push_back(std::move(source));
    }
}

TerminationSignals::~TerminationSignals() {
    for (auto& source : sources_) source->cancel();
}

}  // namespace kelvory
