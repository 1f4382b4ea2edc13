#pragma once

#include <functional>
#include <optional>
#include <string>

#include "fan-helper/client/HelperBuildCheck.hpp"
#include "fan-helper/records/HelperReply.hpp"

namespace kelvory {

// How the application reads the helper's replies after asking for the fans back: the verdict
// on one reply, the confirmation loop, the wait across broken connections, and the problem
// text a reply shows. Times are seconds on the caller's monotonic clock; every wait and every
// question goes through the operations passed in.
namespace HelperReplyReading {

enum class HandBackVerdict { confirmed, stillChecking, notConfirmed };
enum class HandBackOutcome { confirmed, notConfirmed, refusedBusy, noAnswer };

HandBackVerdict handBackVerdict(const HelperReply& reply);

HandBackOutcome handBackOutcome(const std::function<std::optional<HelperReply>()>& ask,
                                const std::function<std::optional<HelperReply>()>& recheck,
                                const std::function<void(double)>& pause, double budget, double interval,
                                const std::function<double()>& now);

HandBackOutcome awaitHandBack(const HelperAnswerRetry& schedule, bool retryWhenBusy,
                              const std::function<HandBackOutcome(double)>& ask,
                              const std::function<void()>& dropConnection, double budget, double start,
                              const std::function<void(double)>& sleep, const std::function<double()>& now);

std::optional<std::string> problemText(const HelperReply& reply);

}  // namespace HelperReplyReading

}  // namespace kelvory
