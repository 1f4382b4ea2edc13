/*
 * Gathers what the menu-bar readers need from a utility environment into one value. Whatever the
 * environment lacks stays null, so members must be checked before use.
 */
#include "menubar-model/live/MenuBarSystem.hpp"

#include <unistd.h>

#include "app/UtilityEnvironment.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/ax/AXContext.hpp"
#include "platform/dispatch/DispatchEnvironment.hpp"

namespace kelvory {

MenuBarSystem MenuBarSystem::from(const UtilityEnvironment& environment, const std::string& readerQueueLabel) {
    MenuBarSystem system;
    system.machine = environment.machine;
    system.application = environment.application;
    system.mainQueue = environment.mainQueue;
    if (environment.dispatch) {
        // Borrowed, not owned: the clock must outlive this system and its copies.
        system.clock = &environment.dispatch->clock();
        if (!readerQueueLabel.empty()) system.readerQueue = environment.dispatch->makeSerialQueue(readerQueueLabel);
        // Accessibility needs both the machine and the dispatch environment.
        if (environment.machine) system.accessibility = std::make_shared<AXContext>(environment.machine, *environment.dispatch);
    }
    system.ownPID = environment.application ? environment.application->pid() : static_cast<std::int32_t>(::getpid());
    return system;
}

}  // namespace kelvory
