// CoreAudio's property answers as the sound-output monitor reads them from the simulated Mac:
// any reply in, an output with a transport of the three or none out, never a crash.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "displays/utility/DisplayAudioOutputMonitor.hpp"
#include "fuzz/FuzzCheck.hpp"
#include "fuzz/ReplayingMachine.hpp"
#include "platform/dispatch/TestDispatch.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    TestDispatch dispatch;
    DisplayAudioOutputMonitor monitor(std::make_shared<AudioHardware>(std::make_shared<fuzz::ReplayingMachine>(std::move(reply))),
                                      dispatch.mainQueue());
    const auto output = monitor.currentOutput();
    if (output)
        fuzz::require(output->transport == DisplayVolumeTargeting::Transport::hdmi ||
                          output->transport == DisplayVolumeTargeting::Transport::displayPort ||
                          output->transport == DisplayVolumeTargeting::Transport::other,
                      "a known transport");
    monitor.start();
    monitor.stop();
    return 0;
}
