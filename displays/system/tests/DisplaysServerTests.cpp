// The scan and a DDC channel against a real `simmac serve` of the desktop profile, on real queues.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "displays/DDCChannel.hpp"
#include "displays/DisplayControlValues.hpp"
#include "displays/system/DisplaySystem.hpp"
#include "platform/dispatch/MainLoop.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/testing/ProcessTesting.hpp"
#include "platform/testing/SimmacConnection.hpp"
#include "platform/testing/SimmacServer.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Runs the whole path across a process boundary: scan, channel, a set and a read, then a check of
// the server's own state. It is skipped where the server binary has not been built.
TEST(DisplaysOverServer, TheDesktopsMonitorTakesASetAndAnswersOnItsQueue) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    ASSERT_TRUE(server.start("desktop"));
    auto connection = simmac::Connection::open(server.socket());
    ASSERT_TRUE(connection) << connection.error().message;
    std::shared_ptr<simmac::MachineAccess> machine(std::move(*connection));
    // Asks the server for its screens at each lookup. A failed request or an unlisted ID gives
    // none, and a screen without a name gives an empty string.
    DisplaySystem system(machine, [&](std::uint32_t id) -> std::optional<std::string> {
        auto screens = machine->request({{"op", "screens"}});
        if (screens && screens->contains("screens"))
            for (const auto& s : (*screens)["screens"])
                if (s.value("displayID", 0u) == id) return s.value("name", std::string());
        return std::nullopt;
    });

    auto [infos, registry] = scanDisplays(system);
    // Has to be an ASSERT, because the entries are indexed below.
    ASSERT_EQ(infos.size(), 2u);
    const auto& dell = infos[1];
    EXPECT_EQ(dell.identity.name, "DELL U2723QE");
    EXPECT_EQ(dell.kind, DisplayKind::external);
    EXPECT_EQ(dell.connection, DisplayConnection::builtInHDMIPort);
    ASSERT_TRUE(dell.pairedProxy());
    EXPECT_EQ(dell.ddcChipAddress(), 0xB7);
    EXPECT_EQ(infos[0].kind, DisplayKind::nativeExternal);

    // The tool makes the monitor busy twice: the session's retries get through.
    const auto tool = testing::runToEnd({testing::SimmacServer::executable(), "--socket", server.socket(), "ddc", "dell", "fault", "busy", "2"},
                                        {"HOME=" + server.folder()}, server.folder() + "/tool.out");
    EXPECT_EQ(tool.first, 0) << tool.second;

    MainLoop loop;
    SystemDispatch dispatch(loop);
    auto channel = DDCChannel::make(dell.identity.displayID, dell.matchedFramebuffer()->path, dell.ddcChipAddress(),
                                    dell.pairedProxy()->registryID, DDCTiming::standard, system.channelEnvironment(dispatch));
    std::optional<DDCReadResults> results;
    // A level of 0.25 on a maximum of 100 is a raw 25, which both the channel's read and the
    // server's state must show.
    channel->queueWrite(VCPCode::brightness, rawLevel(100, 0.25));
    // The read queues behind the drain on the channel's own queue, so it sees the new value.
    channel->read({VCPCode::brightness, VCPCode::contrast, VCPCode::volume, VCPCode::mute}, [&](DDCReadResults r) {
        results = std::move(r);
        loop.stop();
    });
    // Stops the loop if the read never completes; results is then still empty and the ASSERT fails
    // instead of the test hanging.
    dispatch.mainQueue()->asyncAfter(60, [&] { loop.stop(); });
    loop.run();
    ASSERT_TRUE(results);
    EXPECT_EQ(results->at(VCPCode::brightness), (VCPValue{25, 100}));
    // Volume was not written, so this value comes from the monitor itself and shows that the
    // brightness set left it alone.
    EXPECT_EQ(results->at(VCPCode::volume), (VCPValue{30, 100}));
    const auto shown = machine->request({{"op", "ddc.show"}});
    ASSERT_TRUE(shown);
    // Asked of the server directly, so the check does not depend on the channel's own reading.
    EXPECT_EQ((*shown)["monitors"]["dell"]["controls"]["0x10"]["current"], 25);
    // The fault was set to 2 and has been used up, which proves that the channel really met the
    // busy monitor and tried again.
    EXPECT_EQ((*shown)["monitors"]["dell"]["faults"]["busy"], 0);
}

}  // namespace
}  // namespace kelvory
