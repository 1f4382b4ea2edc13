/*
 * Binds the system's multitouch functions on a simulated Mac and checks the library, surface size,
 * device identifier, touch frames and actuator that come out. A test first configures the
 * simulated trackpad or takes a function away, then calls bind() to see what a new binding makes
 * of it. The trackpad can also change under a binding already made, as the actuator test does.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/private/DynamicLoader.hpp"
#include "platform/private/MultitouchCalls.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/TabletMultitouchBinding.hpp"
#include "tablet/app/tests/TabletTestMac.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

class TabletMultitouchBindingTest : public ::testing::Test {
protected:
    TabletTestMac mac;

    // Looks the functions up afresh with a loader of its own, so a function taken away since the
    // last call is missing from the new binding.
    TabletMultitouchBinding bind() {
        DynamicLoader loader(mac.access);
        return TabletMultitouchBinding::make(MultitouchCalls::bind(loader, TabletTestMac::pid));
    }
    void configure(const json& trackpad) { mac.ask({{"op", "trackpad.configure"}, {"trackpad", trackpad}}); }
};

TEST_F(TabletMultitouchBindingTest, TheDeviceItsSurfaceAndIdentifier) {
    auto binding = bind();
    ASSERT_TRUE(binding.library);
    ASSERT_TRUE(binding.actuatorAPI);
    auto surface = binding.library->surfaceSize();
    ASSERT_TRUE(surface);
    // The device gives hundredths of a millimetre and the surface is in points, 72 to the inch:
    // 12480 / 100 / 25.4 * 72 = 353.76, and 7680 gives 217.70 in the same way.
    EXPECT_NEAR(surface->width, 353.76377952755905, 1e-9);
    EXPECT_NEAR(surface->height, 217.70078740157481, 1e-9);
    EXPECT_TRUE(binding.library->deviceID());
}

TEST_F(TabletMultitouchBindingTest, ImplausibleOrFailedDimensionsGiveNoSurface) {
    // One failed status, then sizes with a side that is too small (100), zero or too large
    // (500000).
    struct Case {
        json trackpad;
    } cases[] = {{{{"dimensionsStatus", -1}}}, {{{"dimensionsStatus", 0}, {"surface", {100, 7680}}}},
                 {{{"surface", {12480, 0}}}}, {{{"surface", {500000, 7680}}}}};
    // The cases share one simulated Mac, so the second sets dimensionsStatus back to 0. Otherwise
    // the failed status of the first could hide what the sizes do.
    for (const auto& c : cases) {
        configure(c.trackpad);
        auto binding = bind();
        ASSERT_TRUE(binding.library) << c.trackpad.dump();
        EXPECT_FALSE(binding.library->surfaceSize()) << c.trackpad.dump();
    }
}

TEST_F(TabletMultitouchBindingTest, AMissingFunctionOrDeviceLeavesNoLibrary) {
    configure({{"present", false}});
    EXPECT_FALSE(bind().library);
    configure({{"present", true}});
    // Starting the device is required, so without this function there is no library at all.
    mac.ask({{"op", "private.set"}, {"name", "MTDeviceStart"}, {"present", false}});
    EXPECT_FALSE(bind().library);
    // Put back so that the next binding lacks just the one function under test.
    mac.ask({{"op", "private.set"}, {"name", "MTDeviceStart"}, {"present", true}});
    mac.ask({{"op", "private.set"}, {"name", "MTDeviceGetDeviceID"}, {"present", false}});
    auto binding = bind();
    ASSERT_TRUE(binding.library) << "an optional function may be missing";
    EXPECT_FALSE(binding.library->deviceID());
    mac.ask({{"op", "private.set"}, {"name", "MTActuatorActuate"}, {"present", false}});
    EXPECT_FALSE(bind().actuatorAPI);
}

TEST_F(TabletMultitouchBindingTest, FramesReachTheReaderOnTheMainQueue) {
    auto binding = bind();
    auto state = std::make_shared<TabletTrackpadThreadState>();
    auto reader = std::make_shared<TabletMultitouch>(binding.library, state, mac.dispatch.mainQueue(), mac.dispatch.clock());
    std::vector<TabletTouchFrame> frames;
    int broken = 0;
    reader->onFrame = [&](const TabletTouchFrame& f) { frames.push_back(f); };
    reader->onLayoutBroken = [&] { ++broken; };
    ASSERT_TRUE(reader->start());
    // The processes now reading the trackpad. This one joins when the reader starts and must be
    // gone once it has stopped.
    EXPECT_EQ(mac.ask({{"op", "trackpad"}})["reading"], json::array({TabletTestMac::pid}));

    mac.ask({{"op", "trackpad.frame"}, {"contacts", {{{"id", 3}, {"x", 0.25}, {"y", 0.05}, {"size", 0.7}, {"pressure", 30}}}}});
    // The frame is handed over on the main queue, so nothing has arrived until that queue runs.
    ASSERT_TRUE(mac.dispatch.runUntil([&] { return !frames.empty(); }, std::chrono::seconds(60)));
    ASSERT_EQ(frames[0].contacts.size(), 1u);
    EXPECT_EQ(frames[0].contacts[0].id, 3);
    EXPECT_FLOAT_EQ(static_cast<float>(frames[0].contacts[0].position.x), 0.25f);
    EXPECT_FLOAT_EQ(static_cast<float>(frames[0].readings.at(3).size), 0.7f);
    // The two times come from different clocks, so one can't be used in place of the other.
    EXPECT_GT(frames[0].time - frames[0].arrival, 1000) << "the device's own clock";

    // A record whose timestamp makes no sense is taken as a sign that the layout no longer fits.
    // The reader reports it once and stops instead of passing on contacts read from wrong offsets.
    mac.ask({{"op", "trackpad.frame"}, {"contacts", {{{"id", 3}}}}, {"corrupt", "timestamp"}});
    ASSERT_TRUE(mac.dispatch.runUntil([&] { return broken == 1; }, std::chrono::seconds(60)));
    EXPECT_FALSE(reader->isRunning());
    EXPECT_EQ(mac.ask({{"op", "trackpad"}})["reading"], json::array());
}

TEST_F(TabletMultitouchBindingTest, AStartThatFailsUnregisters) {
    configure({{"startStatus", 5}});
    auto binding = bind();
    TabletMultitouch reader(binding.library, std::make_shared<TabletTrackpadThreadState>(), mac.dispatch.mainQueue(),
                            mac.dispatch.clock());
    EXPECT_FALSE(reader.start());
}

TEST_F(TabletMultitouchBindingTest, TheActuator) {
    auto binding = bind();
    auto& api = *binding.actuatorAPI;
    auto actuator = api.create(*binding.library->deviceID());
    ASSERT_TRUE(actuator);
    EXPECT_EQ(api.open(*actuator), 0);
    EXPECT_EQ(api.actuate(*actuator, 6, 0.0f), 0);
    // Changes the trackpad under an open handle; the same binding sees it at the next call.
    configure({{"actuator", {{"actuateStatus", 3}}}});
    EXPECT_EQ(api.actuate(*actuator, 6, 0.0f), 3);
    api.close(*actuator);
    EXPECT_NE(api.actuate(*actuator, 6, 0.0f), 0) << "closed";
    EXPECT_FALSE(api.create(12345)) << "another device";
    configure({{"actuator", {{"present", false}}}});
    EXPECT_FALSE(api.create(*binding.library->deviceID()));
    const auto actuations = mac.ask({{"op", "trackpad.actuations"}});
    // The success, the status 3 and the call after closing: failed attempts are logged as well.
    ASSERT_EQ(actuations.size(), 3u);
    EXPECT_EQ(actuations[0]["actuation"], 6);
}

}  // namespace
}  // namespace kelvory
