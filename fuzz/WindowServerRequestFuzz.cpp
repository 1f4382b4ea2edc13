// The window server's handling of an application's window, screen, alert and open-panel
// requests (a window's shared pixel surface and its damage included), of the pointer and keys routed to windows, menus and alerts,
// and the application's reading of the screens it is told about: any JSON in, an
// answer or a refusal out, never a crash; the machine keeps at least one screen, each with a
// display number of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "fuzz/ReplayingMachine.hpp"
#include "fuzz/ShippedProfile.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/Screen.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/Machine.hpp"

using namespace kelvory;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    const auto input = json::parse(data, data + size, nullptr, false);
    if (input.is_discarded()) return 0;

    VirtualClock clock;
    simmac::Machine machine(clock);
    machine.loadProfile(fuzz::shippedProfile("laptop-docked"));
    const int app = machine.connect({.pid = 4242, .executablePath = "/x/Kelvory", .name = "Kelvory"});
    const json requests = input.is_array() ? input : json::array({input});
    for (const auto& request : requests) {
        // The window server's share of the requests; other devices have targets of their own.
        const auto op = request.is_object() && request.contains("op") && request["op"].is_string() ? request["op"].get<std::string>() : "";
        if (!(op == "hello" || op.starts_with("window") || op.starts_with("screen") || op.starts_with("alert") || op.starts_with("openpanel") ||
              op.starts_with("input.") || op == "ax.controls.set" || op == "ax.press" || op.starts_with("statusitem") || op.starts_with("menu.")))
            continue;
        // A surface comes with a shared-memory file of the size (and seals) the input asks for.
        int descriptor = -1;
        if (op == "window.surface") {
            const auto bytes = request.value("fileBytes", json(0));
            const long long length = bytes.is_number_integer() ? std::clamp<long long>(bytes.get<long long>(), 0, 1 << 20) : 0;
            descriptor = ::memfd_create("fuzz-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            if (descriptor >= 0 && ::ftruncate(descriptor, length) == 0 && request.value("sealed", json(true)) == json(true))
                (void)::fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW);
        }
        try {
            (void)machine.handle(app, request, descriptor);
        } catch (const simmac::RequestError&) {
        }
    }
    const auto& screens = machine.screens();
    fuzz::require(!screens.empty(), "the machine keeps a screen");
    std::set<std::uint32_t> numbers;
    for (const auto& screen : screens) fuzz::require(numbers.insert(screen.displayID).second, "display numbers are unique");
    (void)machine.windowListJSON(false);
    try {
        (void)machine.handle(app, {{"op", "screen.contents"}});
    } catch (const simmac::RequestError&) {
    }

    Application application(std::make_shared<fuzz::ReplayingMachine>(input), 4242, {});
    for (const auto& screen : Screen::screens(application)) (void)screen.screenNumber();
    (void)application.windows();
    (void)application.keyWindow();
    (void)application.mainScreenVisibleFrame();
    (void)application.openWindow({});
    (void)application.runningApplications();
    return 0;
}
