#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"

namespace kelvory {

class SignalSource;

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main queue (the orderly quit). Until
// it is made, the three keep their default action; while it lives they never end the
// process directly.
class TerminationSignals {
public:
    TerminationSignals(DispatchQueuePtr mainQueue, std::function<void(int)> handler);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    std::vector<std::shared_ptr<SignalSource>> sources_;
};

}  // namespace kelvory
