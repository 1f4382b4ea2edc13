// One Settings page switch against a real `simmac serve`: the bytes sent to simmac and the time
// from the new page's tree to simmac holding its pixels, through the window's shared surface
// (damage only) and, as the anchor in the same run, through a whole PNG per drawing as the
// window used to send. Then the same page drawn again, which must send nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/PlaceholderUtility.hpp"
#include "app/UtilityRegistry.hpp"
#include "app/settings/SettingsModel.hpp"
#include "app/settings/SettingsRootView.hpp"
#include "platform/appkit/Application.hpp"
#include "platform/appkit/WindowSurface.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/foundation/UserDefaults.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/Connection.hpp"

using namespace kelvory;
using Steady = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double milliseconds(Steady::time_point since) {
    return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
    testing::SimmacServer server;
    if (!server.start()) return std::fputs("bench: simmac never served\n", stderr), 1;
    auto connection = simmac::Connection::open(server.socket());
    if (!connection) return std::fputs("bench: no connection\n", stderr), 1;
    std::shared_ptr<simmac::MachineAccess> machine(std::move(*connection));
    auto app = Application::connect(machine, {.bundleIdentifier = "com.pomerind.kelvory.bench", .name = "Bench"});
    if (!app) return std::fputs("bench: not an application\n", stderr), 1;
    const auto window = (*app)->openWindow({.title = "Kelvory Settings", .frame = {100, 100, 780, 560},
                                            .style = {"titled", "closable", "resizable", "fullSizeContentView"}});
    if (!window) return std::fputs("bench: no window\n", stderr), 1;

    auto defaults = UserDefaults::inMemory();
    UtilityRegistry registry(makePlaceholderUtilities({}), *defaults);
    SettingsModel model(*defaults);
    auto page = [&](const std::string& id) {
        model.setSelection(id);
        return SettingsRootView{registry, model, {}, true}.body();
    };
    const ui::RenderOptions options{.size = {780, 560}, .scale = 2};
    auto pictureRequests = [&] { return machine->request({{"op", "machine"}})->value("pictureRequests", 0); };

    // The anchor: the whole window as PNG, base64 in the request, for every drawing.
    std::vector<double> pngTimes;
    std::size_t pngBytes = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto tree = page(i % 2 ? "fans" : "keepawake");
        const auto start = Steady::now();
        auto png = ui::renderPNG(tree, options);
        const nlohmann::json request = {
            {"op", "window.content"}, {"window", *window}, {"png", base64Encoded(std::span<const std::uint8_t>(*png))}};
        if (!machine->request(request)) return std::fputs("bench: the picture was refused\n", stderr), 1;
        pngTimes.push_back(milliseconds(start));
        pngBytes = request["png"].get_ref<const std::string&>().size();
    }

    // The surface: the first drawing hands the surface over, each switch after it only damage.
    WindowSurface surface;
    (void)surface.draw(*machine, *window, page("general"), options);
    std::vector<double> surfaceTimes;
    std::vector<double> surfaceBytes;
    for (int i = 0; i < rounds; ++i) {
        const auto tree = page(i % 2 ? "fans" : "keepawake");
        const auto sent = surface.stats().bytesSent;
        const auto start = Steady::now();
        if (!surface.draw(*machine, *window, tree, options)) return std::fputs("bench: the surface was refused\n", stderr), 1;
        surfaceTimes.push_back(milliseconds(start));
        surfaceBytes.push_back(static_cast<double>(surface.stats().bytesSent - sent));
    }

    // Nothing changed: the same page again sends nothing.
    const auto before = pictureRequests();
    const auto tree = page("fans");
    (void)surface.draw(*machine, *window, tree, options);
    (void)surface.draw(*machine, *window, tree, options);
    const auto unchanged = pictureRequests() - before;

    const double pngTime = median(pngTimes), surfaceTime = median(surfaceTimes);
    const double bytes = median(surfaceBytes);
    std::printf("one Settings page switch (780×560 pt at 2×, %d switches, medians)\n", rounds);
    std::printf("  bytes sent to simmac:  surface %.0f B   anchor (PNG per drawing) %zu B   ratio %.5f\n", bytes, pngBytes,
                bytes / static_cast<double>(pngBytes));
    std::printf("  time to first pixel:   surface %.2f ms  anchor (PNG per drawing) %.2f ms  ratio %.3f\n", surfaceTime,
                pngTime, surfaceTime / pngTime);
    std::printf("  unchanged page drawn twice: %lld window-picture requests (goal 0)\n", static_cast<long long>(unchanged));
    return unchanged == 0 ? 0 : 1;
}
