/*
 * Checks the requests through which a simulated SMC is reached over a machine connection, in JSON
 * and in binary. Tests other than the last build a Rig: its client talks through a transport to
 * DeviceMachine, which hands the request to handleSMCRequest on the very device the test holds, so
 * a test can act at the client's end and look at the device's. Rig::ask skips client and machine
 * and puts a request to the handler directly. Model time is moved by hand with tick, and the last
 * test uses LocalMachine to compare the two forms of a call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/foundation/Base64.hpp"
#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/IOReturnCodes.hpp"
#include "platform/iokit/SimmacSMCTransport.hpp"
#include "platform/dispatch/VirtualClock.hpp"
#include "simmac/BinaryFrame.hpp"
#include "simmac/LocalMachine.hpp"
#include "simmac/MachineAccess.hpp"
#include "simmac/smc/SMCDevice.hpp"
#include "simmac/smc/SMCDeviceRequests.hpp"
#include "smc/FanSensorReader.hpp"
#include "smc/SMCCodec.hpp"
#include "smc/SMCConnection.hpp"
#include "smc/SMCWriter.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

// The machine's request routing as the server would do it, in-process; `up` false plays a
// simmac that isn't running.
class DeviceMachine final : public MachineAccess {
public:
    explicit DeviceMachine(std::shared_ptr<SMCDevice> device) : device_(std::move(device)) {}

    // Records the request before looking at `up`, so a request made while the machine is down
    // still shows in `requests`. An op the handler leaves unhandled and one it handles but rejects
    // both come back as `refused`; the handler's own message survives just in the second case.
    std::expected<json, SimmacError> request(const json& request, TimeInterval) override {
        requests.push_back(request);
        if (!up) return std::unexpected(SimmacError{SimmacError::Kind::notRunning, "simmac isn't running"});
        bool handled = false;
        auto reply = handleSMCRequest(*device_, request.value("op", ""), request, handled);
        if (!handled) return std::unexpected(SimmacError{SimmacError::Kind::refused, "unknown op"});
        if (!reply) return std::unexpected(SimmacError{SimmacError::Kind::refused, reply.error()});
        return *reply;
    }
    Subscription subscribe(const std::string&, EventHandler) override { return Subscription(); }

    bool up = true;
    std::vector<json> requests;

private:
    std::shared_ptr<SMCDevice> device_;
};

// The members are initialised in the order they are declared, and each constructor argument uses
// the one before it: the machine needs the device and the client needs the machine. Keep device,
// machine and client in this order.
struct Rig {
    Rig() : device(std::make_shared<SMCDevice>(SMCDeviceConfiguration::laptop14())),
            machine(std::make_shared<DeviceMachine>(device)),
            client(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(machine))) {}

    // Goes to the device without passing the machine, so it adds nothing to `machine->requests`
    // and works whatever `up` says. It expects success, so a request meant to fail has to call
    // handleSMCRequest itself; after a failure it returns a null json and the test goes on.
    json ask(const json& request) {
        bool handled = false;
        auto reply = handleSMCRequest(*device, request.at("op"), request, handled);
        EXPECT_TRUE(handled);
        EXPECT_TRUE(reply) << reply.error();
        return reply.value_or(json());
    }

    std::shared_ptr<SMCDevice> device;
    std::shared_ptr<DeviceMachine> machine;
    std::shared_ptr<AppleSMCClient> client;
};

TEST(SMCDeviceRequests, TheUserClientOverTheMachineConnectionReadsAndWrites) {
    Rig rig;
    {
        // The inner scope matters: connection, reader and writer must be gone before the test can
        // expect the close, as the checks after the brace do.
        auto connection = SMCConnection::open(rig.client).value();
        FanSensorReader reader(connection, HostFacts{"Mac16,8", true, "15.1"});
        auto fans = reader.readFans();
        ASSERT_EQ(fans.size(), 2u);
        EXPECT_EQ(fans[1].limits, (FanLimits{1300, 6200}));
        EXPECT_EQ(reader.discoverSensors().profile()->name, "M4 Pro / M4 Max");

        SMCWriter writer(connection);
        const std::uint8_t one[] = {1};
        // The write itself succeeds although the fan stays automatic: the device takes the byte
        // without an error, so a caller learns whether the takeover worked by looking at the mode.
        ASSERT_TRUE(writer.write(FanKey::mode(0), one));
        EXPECT_EQ(rig.machine->requests.back()["op"], "smc.call");
        // The block travels as base64 text, so it is decoded before its size is compared with the
        // 80 bytes of a parameter block.
        EXPECT_EQ(base64Decoded(rig.machine->requests.back()["block"].get<std::string>())->size(), 80u);
        EXPECT_FALSE(rig.device->fans()[0].manual) << "the laptop wants the unlock first";
    }
    EXPECT_EQ(rig.device->closes(), 1);
    EXPECT_EQ(rig.machine->requests.back()["op"], "smc.close");
}

TEST(SMCDeviceRequests, AMachineThatIsntThereHasNoSMC) {
    Rig rig;
    // Opened while the machine is still up, so that the loss hits a live connection: its next read
    // fails as a device not responding, while a fresh open finds no service at all.
    auto connection = SMCConnection::open(rig.client).value();
    rig.machine->up = false;
    auto error = connection->read(SMCKey("TB0T")).error();
    EXPECT_EQ(error, SMCError::callFailed(kIOReturnNotResponding));
    EXPECT_EQ(error.description(), "SMC call failed (IOKit 0xe00002ed (iokit/common) device not responding)");
    EXPECT_EQ(SMCConnection::open(rig.client).error(), SMCError::serviceNotFound());

    rig.machine->up = true;
    // Here the service is found but opening it fails with the injected code, which must reach the
    // description unchanged, unlike the missing service above.
    rig.ask({{"op", "smc.fault"}, {"fault", "openResult"}, {"code", static_cast<std::uint32_t>(kIOReturnNotPrivileged)}});
    EXPECT_EQ(SMCConnection::open(rig.client).error().description(),
              "couldn't open AppleSMC (IOKit 0xe00002c1 (iokit/common) not privileged)");
}

TEST(SMCDeviceRequests, ShowLoadFaultsAndLog) {
    Rig rig;
    rig.ask({{"op", "smc.load"}, {"load", 1}});
    // Ticks take a point in time, not a step: this moves the model to second 60, long enough for
    // full load to heat the sensors and speed up the fans.
    rig.device->tick(60);
    json state = rig.ask({{"op", "smc.show"}});
    EXPECT_EQ(state["fans"].size(), 2u);
    EXPECT_GT(state["fans"][0]["actual"].get<double>(), 5000);
    EXPECT_EQ(state["unlock"], 0);
    EXPECT_GT(state["temperatures"]["Tp01"].get<double>(), 90);
    EXPECT_NE(smcStateText(*rig.device).find("fan 1: actual "), std::string::npos);

    rig.ask({{"op", "smc.fault"}, {"fault", "placeholder"}, {"key", "Tp0H"}, {"value", 40}});
    rig.ask({{"op", "smc.fault"}, {"fault", "otherWriter"}, {"key", "Ftst"}, {"value", 1}, {"writer", "fanmate"}});
    // The float 300 in little-endian order: the bytes read back as 0x43960000, which is 256 ×
    // 1.171875.
    const std::vector<std::uint8_t> threeHundred{0, 0, 0x96, 0x43};
    rig.ask({{"op", "smc.set"}, {"key", "TZzz"}, {"type", "flt"}, {"bytes", base64Encoded(threeHundred)}});
    EXPECT_EQ(rig.device->number(SMCKey("Tp0H")), 40);
    EXPECT_EQ(rig.device->number(SMCKey("TZzz")), 300);
    EXPECT_EQ(rig.device->unlockFlag(), 1);

    // The log holds one entry from second 60 on, the other writer's. Loading, setting a key,
    // adding a placeholder and the direct number() reads above leave no trace in it, so a new
    // entry from one of those would break this count.
    json log = rig.ask({{"op", "smc.log"}, {"since", 60}});
    ASSERT_EQ(log["operations"].size(), 1u);
    EXPECT_EQ(log["operations"][0], (json{{"time", 60.0}, {"op", "write"}, {"key", "Ftst"}, {"bytes", "01"},
                                          {"result", 0}, {"writer", "fanmate"}}));
}

TEST(SMCDeviceRequests, BadRequestsSayWhy) {
    Rig rig;
    struct Row {
        json request;
        const char* message;
    };
    // The rows cover a missing field, a wrong form, a value out of range and an unknown name.
    // Ranges follow the device: this laptop has two fans, so fan 2 is the first index beyond 0…1,
    // and 300 doesn't fit the single byte of “F0Md”.
    const Row rows[] = {
        {{{"op", "smc.call"}, {"connection", 1}}, "smc.call: missing “block”"},
        {{{"op", "smc.call"}, {"connection", 1}, {"block", "***"}}, "smc.call: “block” must be base64"},
        {{{"op", "smc.call"}, {"connection", -1}, {"block", ""}}, "smc.call: “connection” must lie in 0…4294967295"},
        {{{"op", "smc.load"}, {"load", 7}}, "smc.load: “load” must lie in 0…1"},
        {{{"op", "smc.fault"}, {"fault", "gremlins"}}, "smc.fault: unknown SMC fault “gremlins”"},
        {{{"op", "smc.fault"}, {"fault", "takeBack"}, {"fan", 2}}, "smc.fault: “fan” must lie in 0…1"},
        {{{"op", "smc.fault"}, {"fault", "read"}, {"key", "TOOLONG"}, {"result", 1}},
         "smc.fault: “key” must be four printable ASCII characters"},
        {{{"op", "smc.set"}, {"key", "F0Md"}, {"value", 300}}, "smc.set: “F0Md” is missing or can't hold that value"},
        {{{"op", "smc.calls"}, {"connection", 1}, {"blocks", "AAAA"}}, "smc.calls: “blocks” must be a list of at most 1024 base64 blocks"},
        {{{"op", "smc.calls"}, {"connection", 1}, {"blocks", {"AAAA", 7}}}, "smc.calls: “blocks” must be a list of base64 blocks"},
        {{{"op", "smc.dance"}}, "unknown request “smc.dance”"},
    };
    for (const Row& row : rows) {
        // Starts false so that the handler has to set it: a bad SMC request, even an unknown
        // “smc.” op, still counts as handled and carries its own message.
        bool handled = false;
        auto reply = handleSMCRequest(*rig.device, row.request["op"], row.request, handled);
        EXPECT_TRUE(handled);
        ASSERT_FALSE(reply) << row.request.dump();
        EXPECT_EQ(reply.error(), row.message);
    }
    // Starts true so that the handler has to clear it. An op outside its family is no error: the
    // reply holds a value, and `handled` alone tells the caller to look elsewhere.
    bool handled = true;
    EXPECT_TRUE(handleSMCRequest(*rig.device, "screen.list", json::object(), handled));
    EXPECT_FALSE(handled);

    // A block that isn't 80 bytes reaches the driver as a bad argument, not a crash.
    json reply = rig.ask({{"op", "smc.open"}});
    // “abc” is proper base64 content, so the request passes the checks that stopped “***” above;
    // its three bytes then fail in the driver, and the answer is a status with no block beside it.
    json call = rig.ask(
        {{"op", "smc.call"}, {"connection", reply["connection"]}, {"block", base64Encoded(std::string("abc"))}});
    EXPECT_EQ(call, (json{{"status", kIOReturnBadArgument}}));
}

// A batch answers each block as smc.call would, in order: a bad block fails alone.
TEST(SMCDeviceRequests, ABatchAnswersEachBlockInTurn) {
    Rig rig;
    const auto connection = rig.ask({{"op", "smc.open"}})["connection"];
    auto block = [](const SMCParamBlock& request) {
        const auto bytes = request.encoded();
        return base64Encoded(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    };
    // A good request, a block of three bytes and a well-formed request for a key the device lacks,
    // so an answer that slips out of place or a batch that stops early shows up.
    const json blocks = {block(SMCParamBlock::readKeyInfo(FanKey::actual(0))), base64Encoded(std::string("abc")),
                         block(SMCParamBlock::readKeyInfo(*SMCKey::from("Tzzz")))};
    const json batch = rig.ask({{"op", "smc.calls"}, {"connection", connection}, {"blocks", blocks}});
    ASSERT_EQ(batch["answers"].size(), 3u);
    // The first and last answers are compared with single calls for the same blocks, which ties
    // the batch to smc.call without spelling out the encoded answers here.
    for (std::size_t i : {0u, 2u}) {
        const json one = rig.ask({{"op", "smc.call"}, {"connection", connection}, {"block", blocks[i]}});
        EXPECT_EQ(batch["answers"][i], one) << i;
    }
    EXPECT_EQ(batch["answers"][1], (json{{"status", kIOReturnBadArgument}}));
}

// A line that carries binary requests sends SMC calls that way once the machine takes them,
// and in JSON while it doesn't; the reads are the same either way, and a refused call fails.
TEST(SMCDeviceRequests, CallsGoBinaryWhereTheMachineTakesThemAndInJSONWhereItDoesnt) {
    VirtualClock clock;
    LocalMachine local(clock);
    auto device = std::make_shared<SMCDevice>(SMCDeviceConfiguration::laptop14());
    std::vector<std::string> jsonOps;
    local.with([&](Machine& machine) {
        // Returning nullopt marks the op as not an SMC one, and an op is noted just after that
        // check, so jsonOps holds SMC requests that came as JSON, rejected ones included.
        machine.addRequestHandler([&, device](const ClientInfo&, const std::string& op, const json& request) -> std::optional<json> {
            bool handled = false;
            auto reply = handleSMCRequest(*device, op, request, handled);
            if (!handled) return std::nullopt;
            jsonOps.push_back(op);
            if (!reply) throw RequestError(reply.error());
            return *reply;
        });
    });
    // Builds a new line, transport and connection at each run, so the second run can't lean on
    // what the first one found out about the machine.
    auto readFans = [&] {
        std::shared_ptr<MachineAccess> access = local.connect({.pid = 4100});
        auto connection = SMCConnection::open(std::make_shared<AppleSMCClient>(std::make_shared<SimmacSMCTransport>(access))).value();
        return FanSensorReader(connection, HostFacts{"Mac16,8", true, "15.1"}).readFans();
    };
    auto calls = [&] { return std::count(jsonOps.begin(), jsonOps.end(), "smc.call"); };

    const auto inJSON = readFans();
    EXPECT_GT(calls(), 0) << "no binary form yet: the calls go in JSON";
    // The count is kept rather than cleared: the run after the binary handler is set must leave it
    // exactly here, while opening and closing may still go in JSON.
    const auto before = calls();
    local.with([&](Machine& machine) {
        machine.setBinaryHandler(binary::smcCall,
                                 [device](const ClientInfo&, std::span<const std::uint8_t> payload) { return smcCallBinary(*device, payload); });
    });
    EXPECT_EQ(readFans(), inJSON);
    EXPECT_EQ(calls(), before) << "the binary form was there, yet calls went in JSON";

    // A call the machine refuses fails as an unanswered call does, not as a crash.
    local.with([&](Machine& machine) {
        // Set for the same kind as before, so this handler takes the place of the working one for
        // the calls that follow.
        machine.setBinaryHandler(binary::smcCall, [](const ClientInfo&, std::span<const std::uint8_t>) -> std::vector<std::uint8_t> {
            throw RequestError("the SMC is gone");
        });
    });
    std::shared_ptr<MachineAccess> access = local.connect({.pid = 4101});
    SimmacSMCTransport transport(access);
    std::uint32_t handle = 0;
    // Opening still succeeds because the refusing handler covers the calls alone, so the failure
    // below belongs to the call.
    ASSERT_EQ(transport.open(0, handle), kIOReturnSuccess);
    std::vector<std::uint8_t> output;
    EXPECT_EQ(transport.call(handle, 2, std::vector<std::uint8_t>(80), output), kIOReturnNotResponding);
    EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace kelvory::simmac
