/*
 * Checks how a DynamicLoader finds libraries and functions on a simulated Mac, and what error text
 * it leaves when it finds none. The fixture loads a profile into a local machine and then builds a
 * loader over a connection made as pid 7001. Tests open a library, look names up in it or in the
 * default namespace, and read error() after a failure. Some change the machine through with() or a
 * second connection and look again, while others put their own MachineAccess under the loader to
 * count its requests or to refuse them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;

// Tests compare these paths character for character with library() and with the text of error(),
// so one spelling has to serve both.
const std::string kSkyLight = "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
const std::string kIOKit = "/System/Library/Frameworks/IOKit.framework/IOKit";
const std::string kMultitouch = "/System/Library/PrivateFrameworks/MultitouchSupport.framework/MultitouchSupport";
const std::string kApplicationServices = "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

class DynamicLoaderTest : public ::testing::Test {
protected:
    // A null argument keeps the profile's own "privateSymbols"; any other value replaces that
    // entry whole and is not merged with it. The profile goes in before the loader is built, so
    // the loader's first request already meets the finished machine.
    explicit DynamicLoaderTest(const json& privateSymbols = nullptr) : local_(clock_) {
        auto profile = simmac::Machine::readProfile("laptop-14");
        if (!privateSymbols.is_null()) profile["privateSymbols"] = privateSymbols;
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        // The machine hands this pid to an implemented function as its caller, where a later test
        // expects to see 7001.
        loader_ = std::make_unique<DynamicLoader>(std::shared_ptr<simmac::MachineAccess>(local_.connect({.pid = 7001})));
    }

    // The order of these members counts: local_ is built on clock_, and destruction runs
    // backwards, so the loader goes before the machine and the machine before its clock.
    VirtualClock clock_;
    simmac::LocalMachine local_;
    std::unique_ptr<DynamicLoader> loader_;
};

TEST_F(DynamicLoaderTest, EveryNameThePartsCallIsFoundWhereTheyLookForIt) {
    // Each name stands under the one library that must carry it. A name moved to a wrong path
    // fails at symbol(), since a lookup by handle searches that library alone.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {kIOKit, {"IOPMSetSystemPowerSetting", "IOPMCopySystemPowerSettings", "IOAVServiceCreateWithService", "IOAVServiceReadI2C",
                  "IOAVServiceWriteI2C"}},
        {"/System/Library/Frameworks/CoreDisplay.framework/CoreDisplay", {"CoreDisplay_DisplayCreateInfoDictionary"}},
        {"/System/Library/PrivateFrameworks/DisplayServices.framework/DisplayServices", {"DisplayServicesGetBrightness"}},
        {kSkyLight, {"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo", "CGSIsHDRSupported", "CGSIsHDREnabled"}},
        {kMultitouch, {"MTDeviceCreateDefault", "MTDeviceStart", "MTDeviceStop", "MTRegisterContactFrameCallback",
                       "MTUnregisterContactFrameCallback", "MTDeviceGetSensorSurfaceDimensions", "MTDeviceGetDeviceID",
                       "MTActuatorCreateFromDeviceID", "MTActuatorOpen", "MTActuatorClose", "MTActuatorActuate"}},
    };
    for (const auto& [path, names] : table) {
        auto library = loader_->open(path, RTLD_LAZY);
        // ASSERT rather than EXPECT, because the loop below dereferences the result and has to
        // stop here when it is empty.
        ASSERT_TRUE(library) << path << ": " << loader_->error();
        for (const auto& name : names) {
            auto function = library->symbol(name);
            ASSERT_TRUE(function) << name << ": " << loader_->error();
            EXPECT_EQ(function->library(), path);
            EXPECT_EQ(function->name(), name);
        }
    }
    // No handle is needed for these two names, yet library() still has to report the image that
    // carries them, not the default namespace.
    auto defaults = loader_->defaultNamespace();
    for (const char* name : {"GetProcessForPID", "_AXUIElementGetWindow"}) {
        auto function = defaults.symbol(name);
        ASSERT_TRUE(function) << name;
        EXPECT_EQ(function->library(), kApplicationServices);
    }
}

TEST_F(DynamicLoaderTest, ANameIsFoundOnlyInItsOwnLibraryOrThroughTheDefaultNamespaceWhenLinked) {
    auto skyLight = loader_->open(kSkyLight, RTLD_LAZY);
    ASSERT_TRUE(skyLight);
    // The default namespace does find this name, in ApplicationServices, so a hit here would mean
    // that the handle searched beyond its own image.
    EXPECT_FALSE(skyLight->symbol("GetProcessForPID"));
    // The text carries the path given to open() and the bare name; after a lookup in the default
    // namespace RTLD_DEFAULT stands in place of the path.
    EXPECT_EQ(loader_->error(), "dlsym(" + kSkyLight + ", GetProcessForPID): symbol not found");
    EXPECT_EQ(loader_->error(), "") << "dlerror clears its text once read";
    // SkyLight is not linked into every process: its names need the handle.
    EXPECT_FALSE(loader_->defaultNamespace().symbol("CGSIsHDREnabled"));
    EXPECT_FALSE(skyLight->symbol("NoSuchFunction"));
}

TEST_F(DynamicLoaderTest, AnUnknownLibraryDoesNotOpen) {
    EXPECT_FALSE(loader_->open("/System/Library/PrivateFrameworks/Nothing.framework/Nothing", RTLD_NOW | RTLD_LOCAL));
    // A missing image is reported as dlopen and a missing name as dlsym, so the text tells which
    // of the two steps failed.
    EXPECT_EQ(loader_->error(), "dlopen(/System/Library/PrivateFrameworks/Nothing.framework/Nothing): image not found");
}

TEST_F(DynamicLoaderTest, AFunctionNoDeviceCarriesOutFailsItsCallInsteadOfPretending) {
    // The handle from open() is a temporary and gone by the next line, so the function must stay
    // usable without it.
    auto function = loader_->open(kSkyLight, RTLD_LAZY)->symbol("CGSIsHDRSupported");
    ASSERT_TRUE(function);
    // Lookup and execution are separate steps: the name resolves, and only call() fails, with an
    // error in place of a result.
    auto answer = function->call({{"display", 1}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "“CGSIsHDRSupported” is on this Mac, but the simulated Mac does not carry it out yet");
}

TEST_F(DynamicLoaderTest, ACallReachesTheDeviceThatCarriesItOut) {
    local_.with([](simmac::Machine& m) {
        // The handler echoes its argument and the caller's pid, which lets the test check that
        // both arrive: 4200101 comes back as the second element of "psn", and 7001 as "caller".
        m.privateSymbols().implement("GetProcessForPID", [](const simmac::ClientInfo& caller, const json& arguments) {
            return json{{"status", 0}, {"psn", {0, arguments.at("pid").get<int>()}}, {"caller", caller.pid}};
        });
    });
    auto function = loader_->defaultNamespace().symbol("GetProcessForPID");
    ASSERT_TRUE(function);
    auto answer = function->call({{"pid", 4200101}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["psn"], json({0, 4200101}));
    EXPECT_EQ((*answer)["caller"], 7001);
}

// An opened image's names are known from its open: looking them up asks the Mac nothing more.
TEST_F(DynamicLoaderTest, AnOpenedImageLooksUpItsNamesWithoutAsking) {
    // Passes both kinds of call on to inner but counts only request(), so a subscription would not
    // change the number.
    struct Counting final : simmac::MachineAccess {
        std::shared_ptr<simmac::MachineAccess> inner;
        int requests = 0;
        std::expected<json, simmac::SimmacError> request(const json& request, TimeInterval timeout) override {
            ++requests;
            return inner->request(request, timeout);
        }
        simmac::Subscription subscribe(const std::string& pattern, EventHandler handler) override {
            return inner->subscribe(pattern, std::move(handler));
        }
    };
    auto counting = std::make_shared<Counting>();
    // inner must be set before the loader is used, since request() dereferences it without a
    // check.
    counting->inner = local_.connect({.pid = 7002});
    DynamicLoader loader(counting);
    auto multitouch = loader.open(kMultitouch, RTLD_NOW);
    ASSERT_TRUE(multitouch) << loader.error();
    EXPECT_EQ(counting->requests, 1);
    EXPECT_TRUE(multitouch->symbol("MTDeviceStart"));
    EXPECT_FALSE(multitouch->symbol("IOAVServiceReadI2C")) << "IOKit's, not this image's";
    EXPECT_EQ(loader.error(), "dlsym(" + kMultitouch + ", IOAVServiceReadI2C): symbol not found");
    // Still one after a hit and a miss, so the text for the missing name was also made without a
    // request.
    EXPECT_EQ(counting->requests, 1);
}

class DynamicLoaderWithoutTest : public DynamicLoaderTest {
protected:
    // Leaves out one whole library by its path and two single names: one that is looked up through
    // a handle, the other through the default namespace.
    DynamicLoaderWithoutTest()
        : DynamicLoaderTest({{"withoutLibraries", {kMultitouch}}, {"withoutSymbols", {"CGSIsHDREnabled", "_AXUIElementGetWindow"}}}) {}
};

TEST_F(DynamicLoaderWithoutTest, AProfileLeavesOutOneFunctionWhileTheRestResolve) {
    auto skyLight = loader_->open(kSkyLight, RTLD_LAZY);
    ASSERT_TRUE(skyLight);
    EXPECT_TRUE(skyLight->symbol("CGSIsHDRSupported"));
    EXPECT_FALSE(skyLight->symbol("CGSIsHDREnabled"));
    EXPECT_EQ(loader_->error(), "dlsym(" + kSkyLight + ", CGSIsHDREnabled): symbol not found");
    EXPECT_TRUE(skyLight->symbol("SLPSPostEventRecordTo"));
    auto defaults = loader_->defaultNamespace();
    EXPECT_TRUE(defaults.symbol("GetProcessForPID"));
    EXPECT_FALSE(defaults.symbol("_AXUIElementGetWindow"));
    EXPECT_EQ(loader_->error(), "dlsym(RTLD_DEFAULT, _AXUIElementGetWindow): symbol not found");
}

TEST_F(DynamicLoaderWithoutTest, AProfileLeavesOutAWholeLibrary) {
    EXPECT_FALSE(loader_->open(kMultitouch, RTLD_LAZY));
    EXPECT_EQ(loader_->error(), "dlopen(" + kMultitouch + "): image not found");
    // Another library still opens on the same loader after the failed attempt, so the failure does
    // not stick.
    EXPECT_TRUE(loader_->open(kIOKit, RTLD_NOW | RTLD_LOCAL));
}

TEST_F(DynamicLoaderTest, LeavingOutALinkedLibraryTakesItsNamesOutOfTheDefaultNamespace) {
    // A second client with its own pid changes the machine while the fixture's loader stays
    // connected.
    auto tool = local_.connect({.pid = 900});
    ASSERT_TRUE(tool->request({{"op", "private.set"}, {"library", kApplicationServices}, {"present", false}}));
    // The loader was built before the change and still sees it, so the default namespace follows
    // the machine's present state, unlike an opened image, whose names are fixed at its open.
    EXPECT_FALSE(loader_->defaultNamespace().symbol("GetProcessForPID"));
    ASSERT_TRUE(tool->request({{"op", "private.set"}, {"library", kApplicationServices}, {"present", true}}));
    EXPECT_TRUE(loader_->defaultNamespace().symbol("GetProcessForPID"));
}

TEST(DynamicLoaderWithoutMachine, NothingOpensWhenTheMacCannotBeReached) {
    // Fails each request before it gets to a machine. The loader has to pass the message on as it
    // is, with no dlopen prefix.
    class Gone final : public simmac::MachineAccess {
    public:
        std::expected<json, simmac::SimmacError> request(const json&, TimeInterval) override {
            return std::unexpected(simmac::SimmacError{simmac::SimmacError::Kind::notRunning, "simmac is not running at /nowhere"});
        }
        simmac::Subscription subscribe(const std::string&, EventHandler) override { return {}; }
    };
    DynamicLoader loader(std::make_shared<Gone>());
    EXPECT_FALSE(loader.open(kIOKit));
    EXPECT_EQ(loader.error(), "simmac is not running at /nowhere");
    // Without a machine the lookup in the default namespace comes back empty, just as for an
    // unknown name.
    EXPECT_FALSE(loader.defaultNamespace().symbol("GetProcessForPID"));
}

}  // namespace
}  // namespace kelvory
