#pragma once

// A simulated Mac in virtual time inside the test process, a simmac tool line for what a user
// does, and a reader process on it whose Accessibility calls wait on the virtual clock:
// `waited_` adds up how long they waited.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {

class AXReaderMacTest : public ::testing::Test {
protected:
    // Loads the profile, then connects the tool line and the reader (pid 7000) at `readerPath`.
    void load(const nlohmann::json& profile, const std::string& readerPath) {
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        std::shared_ptr<simmac::MachineAccess> access = local_.connect({.pid = 7000, .executablePath = readerPath, .name = "Reader"});
        context_ = std::make_unique<AXContext>(access, [this](TimeInterval seconds) {
            waited_ += seconds;
            clock_.advance(seconds);
        });
    }

    nlohmann::json ask(const nlohmann::json& request) {
        auto reply = tool_->request(request);
        EXPECT_TRUE(reply.has_value()) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(nlohmann::json(nullptr));
    }

    VirtualClock clock_;
    simmac::LocalMachine local_{clock_};
    std::unique_ptr<simmac::MachineAccess> tool_;
    std::unique_ptr<AXContext> context_;
    double waited_ = 0;
};

}  // namespace kelvory
