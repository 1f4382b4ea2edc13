/*
 * Builds everything the live layout needs around one virtual clock, so that derived tests can read
 * through the system, script the Mac through the tool connection and move time with the
 * dispatcher. The constructor goes from the outside in: home folder, preference domains, profile,
 * permissions, connections, and then the system with its defaults and status bar.
 */
#pragma once

// The menu-extras bar in-process, in virtual time: this process on it as Kelvory (pid 7000),
// every application trusted for Accessibility, the user defaults in a temporary home, and the
// system the live layout reads through.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "menubar-model/live/MenuBarSystem.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/StatusBar.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory::testing {

// A profile's contents, changed by a test before the Mac loads it.
struct ProfileContents {
    // A type of its own keeps the two constructors apart: the JSON type converts implicitly from
    // strings, so a plain profile name would fit both.
    nlohmann::json json;
};

class MenuExtrasMacTest : public ::testing::Test {
protected:
    explicit MenuExtrasMacTest(const std::string& prefix, const std::string& profile = "menu-extras")
        : MenuExtrasMacTest(prefix, ProfileContents{simmac::Machine::readProfile(profile)}) {}
    // The home folder is set before the preference domains and the defaults suite are opened, so
    // both work in the temporary one.
    MenuExtrasMacTest(const std::string& prefix, const ProfileContents& profile) : home_(prefix) {
        ::setenv("HOME", home_.home().c_str(), 1);
        local_.with([&](simmac::Machine& m) {
            m.setProcessDomains(std::make_shared<simmac::FilePreferenceDomains>(simmac::FilePreferenceDomains::userFolder()));
            m.loadProfile(profile.json);
        });
        tool_ = local_.connect({.pid = 900, .executablePath = "/usr/bin/simmac", .name = "simmac"});
        tool_->request({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
        tool_->request({{"op", "ax.behave"}, {"pid", 4200208}, {"hangs", false}});
        std::shared_ptr<simmac::MachineAccess> access =
            local_.connect({.pid = 7000, .executablePath = "/opt/Kelvory", .name = "Kelvory"});
        system_.machine = access;
        // Waits inside Accessibility calls move the virtual clock forward, so a time-out costs no
        // real time.
        system_.accessibility =
            std::make_shared<AXContext>(access, [this](TimeInterval s) { dispatch_.virtualClock().advance(s); });
        system_.application =
            Application::connect(access, {.bundleIdentifier = "com.pomerind.kelvory", .name = "Kelvory"}).value();
        system_.clock = &dispatch_.clock();
        system_.ownPID = 7000;
        system_.ownBundleID = "com.pomerind.kelvory";
        system_.mainQueue = dispatch_.mainQueue();
        // The reader gets its own serial queue from the same dispatcher, so its work also runs
        // under the test's control.
        system_.readerQueue = dispatch_.makeSerialQueue("com.pomerind.kelvory.menubar.reader");
        defaults_ = UserDefaults::withSuiteName("com.pomerind.kelvory");
        bar_ = std::make_shared<StatusBar>(system_.application, defaults_.get(), dispatch_.mainQueue());
    }
    ~MenuExtrasMacTest() override { ::unsetenv("HOME"); }

    // The order of the members matters. The home folder is destroyed last, and the status bar,
    // which gets a plain pointer to the defaults, is released before them.
    TestHome home_;
    TestDispatch dispatch_;
    simmac::LocalMachine local_{dispatch_.clock()};
    std::unique_ptr<simmac::MachineAccess> tool_;
    MenuBarSystem system_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<StatusBar> bar_;
};

}  // namespace kelvory::testing
