/*
 * Runs the loader against a real simmac server to check that a profile can take away a symbol or a
 * whole library. Each test writes a profile, starts the server with it, connects and hands the
 * connection to a loader. Lookups that must fail are paired with ones that must succeed, so a
 * server that refused everything would not pass.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/private/DynamicLoader.hpp"
#include "platform/testing/SimmacServer.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

// A profile file that leaves one function out, served by a real `simmac serve`.
TEST(DynamicLoaderOverServer, AProfileWithoutASymbolMakesItsLookupFailWhileTheRestResolve) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    const auto profile = server.folder() + "/without-hdr.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is started with it.
    std::ofstream(profile) << R"({"basedOn": "laptop-14", "name": "without-hdr",
                                  "privateSymbols": {"withoutSymbols": ["CGSIsHDREnabled"]}})";
    ASSERT_TRUE(server.start(profile));
    auto connection = simmac::Connection::open(server.socket());
    ASSERT_TRUE(connection) << connection.error().message;
    // The loader needs shared ownership, because the libraries and functions it gives out hold the
    // machine too. `connection` is moved from here and must not be used afterwards.
    DynamicLoader loader(std::shared_ptr<simmac::MachineAccess>(std::move(*connection)));

    auto skyLight = loader.open("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", RTLD_LAZY);
    // The streamed text is evaluated only when the assertion fails, so a passing run doesn't clear
    // the pending error.
    ASSERT_TRUE(skyLight) << loader.error();
    EXPECT_FALSE(skyLight->symbol("CGSIsHDREnabled"));
    // Must come straight after the failed lookup, since another failure would overwrite the text
    // and reading it clears it. The full string is compared because clients see this wording.
    EXPECT_EQ(loader.error(), "dlsym(/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight, CGSIsHDREnabled): symbol not found");
    EXPECT_TRUE(skyLight->symbol("CGSIsHDRSupported"));
    EXPECT_TRUE(skyLight->symbol("_SLPSSetFrontProcessWithOptions"));
    // Goes through the default namespace, which has no export list, so this lookup asks the
    // server.
    EXPECT_TRUE(loader.defaultNamespace().symbol("GetProcessForPID"));
    EXPECT_TRUE(loader.open("/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices", RTLD_LAZY));
}

// A profile file without IOKit: the library does not open, and its names are gone from the
// default namespace too, while another linked library's stay.
TEST(DynamicLoaderOverServer, AProfileWithoutALibraryFailsToOpenIt) {
    if (!testing::SimmacServer::isBuilt()) GTEST_SKIP() << "simmac is not built";
    testing::SimmacServer server;
    const auto profile = server.folder() + "/without-iokit.json";
    // Only the library's path is listed; the test expects the names it provides to disappear with
    // it.
    std::ofstream(profile) << R"({"basedOn": "laptop-14", "name": "without-iokit",
                                  "privateSymbols": {"withoutLibraries": ["/System/Library/Frameworks/IOKit.framework/IOKit"]}})";
    ASSERT_TRUE(server.start(profile));
    auto connection = simmac::Connection::open(server.socket());
    ASSERT_TRUE(connection) << connection.error().message;
    DynamicLoader loader(std::shared_ptr<simmac::MachineAccess>(std::move(*connection)));

    EXPECT_FALSE(loader.open("/System/Library/Frameworks/IOKit.framework/IOKit", RTLD_NOW | RTLD_LOCAL));
    // Unlike the lookup text in the first test, which `symbol` can build itself, this one is the
    // server's own message passed on by `open`.
    EXPECT_EQ(loader.error(), "dlopen(/System/Library/Frameworks/IOKit.framework/IOKit): image not found");
    // Checks that the missing library can't be reached by the other route either; the next lookup
    // shows that the namespace itself still answers.
    EXPECT_FALSE(loader.defaultNamespace().symbol("IOPMCopySystemPowerSettings"));
    EXPECT_TRUE(loader.defaultNamespace().symbol("_AXUIElementGetWindow"));
    EXPECT_TRUE(loader.open("/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight", RTLD_LAZY));
}

}  // namespace
}  // namespace kelvory
