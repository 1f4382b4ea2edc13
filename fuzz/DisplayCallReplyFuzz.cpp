// The private display calls' and CoreGraphics' display answers as a process reads them from the
// simulated Mac's socket: any reply in, a status, bytes, a dictionary or numbers out, never a
// crash and never more bytes than the buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzCheck.hpp"
#include "displays/system/IOAVTransport.hpp"
#include "displays/system/PrivateDisplayAPI.hpp"
#include "fuzz/ReplayingMachine.hpp"
#include "platform/cg/DisplayConfiguration.hpp"
#include "platform/iokit/IORegistry.hpp"

using namespace kelvory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kelvory::fuzz::beyondBound(size)) return 0;
    auto reply = nlohmann::json::parse(data, data + size, nullptr, false);
    if (reply.is_discarded()) return 0;
    // The table says every library and function is there; every other call and query gets the input.
    auto machine = std::make_shared<fuzz::ReplayingMachine>(
        std::move(reply), [](const nlohmann::json& request, const nlohmann::json&) -> std::optional<nlohmann::json> {
            const auto op = request.value("op", "");
            if (op == "private.open") return nlohmann::json{{"path", request["path"]}};
            if (op == "private.symbol") return nlohmann::json{{"library", request.value("library", "")}, {"name", request["name"]}};
            if (op == "ioreg.entry") return nlohmann::json{{"id", 7}, {"class", "DCPAVServiceProxy"}, {"properties", nlohmann::json::object()}};
            return std::nullopt;
        });
    PrivateDisplayAPI api(std::make_shared<DynamicLoader>(machine));
    DisplayConfiguration displays(machine);
    IORegistry registry(machine);
    (void)api.infoDictionary(2);
    (void)api.hasNativeBrightness(2, displays);
    std::uint32_t ids[4] = {}, count = 0;
    (void)displays.getOnlineDisplayList(4, ids, &count);
    if (count > 4) std::abort();
    (void)displays.bounds(2);
    if (auto transport = IOAVTransport::make(7, 0x37, api, registry)) {
        const std::uint8_t request[] = {0x82, 0x01, 0x10, 0xAC};
        (void)transport->write(request);
        if (transport->read(12).bytes.size() != 12) std::abort();
    }
    return 0;
}
