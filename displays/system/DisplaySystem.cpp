/*
 * Ties the machine's display sources into one object and runs a scan over them. A scan takes the
 * registry snapshot, reads the screen identities and matches the two into infos, while channels
 * get callbacks that go back to the same registry and private calls.
 */
#include "displays/system/DisplaySystem.hpp"

#include "displays/system/IOAVTransport.hpp"

namespace kelvory {

DisplaySystem::DisplaySystem(std::shared_ptr<simmac::MachineAccess> machine, ScreenNames screenNames)
    : machine_(machine),
      registry_(machine),
      displays_(machine),
      api_(std::make_shared<DynamicLoader>(machine)),
      screenNames_(std::move(screenNames)) {}

DDCChannel::Environment DisplaySystem::channelEnvironment(DispatchEnvironment& dispatch) {
    return {&dispatch,
            [this](std::uint64_t registryID, std::uint8_t chipAddress) -> std::shared_ptr<DDCTransport> {
                return IOAVTransport::make(registryID, chipAddress, api_, registry_);
            },
            [this](const std::string& framebufferPath) { return DisplayProxyPairing::currentProxy(framebufferPath, registry_); }};
}

std::pair<std::vector<DisplayInfo>, DisplayRegistrySnapshot> scanDisplays(DisplaySystem& system) {
    auto registry = DisplayRegistrySnapshot::read(system.registry());
    const auto identities = DisplayScreenIdentity::readAll(system);
    auto infos = buildDisplayInfos(identities, registry, [&](std::uint32_t displayID) {
        const auto b = system.displays().bounds(displayID);
        return DisplayBounds{b.x, b.y, b.width, b.height};
    });
    // The snapshot is moved out only after buildDisplayInfos has finished with it.
    return {std::move(infos), std::move(registry)};
}

}  // namespace kelvory
