/*
 * Tests how AppleSMCClient tracks services and connections, using a scripted driver in place of a
 * real one, and then the texts for IOKit codes. Rig joins a client to a ScriptedTransport, whose
 * public fields both set the driver's answers and record what reached it. Tests change those
 * fields between calls, then check the client's result and the driver's record, which shows
 * whether a request was passed on or stopped in the client.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/iokit/AppleSMCClient.hpp"
#include "platform/iokit/IOReturnCodes.hpp"

namespace kelvory {
namespace {

// A driver that answers from a script and records what reached it.
class ScriptedTransport final : public SMCTransport {
public:
    bool serviceAvailable() override { return present; }
    IOReturn open(std::uint32_t type, std::uint32_t& connection) override {
        // A refused open returns before anything is recorded, so opened lists successful opens
        // only.
        if (openResult != kIOReturnSuccess) return openResult;
        lastType = type;
        // Handles run 500, 501 and so on, so a test can tell which driver connection a call
        // reached.
        connection = 500 + static_cast<std::uint32_t>(opened.size());
        opened.push_back(connection);
        return kIOReturnSuccess;
    }
    IOReturn call(std::uint32_t connection, std::uint32_t selector, std::span<const std::uint8_t> input,
                  std::vector<std::uint8_t>& output) override {
        // The call is recorded and the answer copied out even when callResult is a failure, so the
        // client alone decides what its caller gets to see.
        calls.push_back({connection, selector, std::vector<std::uint8_t>(input.begin(), input.end())});
        output = answer;
        return callResult;
    }
    // Repeats are recorded too, so a client that closed the same connection twice would leave two
    // entries.
    void close(std::uint32_t connection) override { closed.push_back(connection); }

    struct Call {
        std::uint32_t connection;
        std::uint32_t selector;
        std::vector<std::uint8_t> input;
    };
    bool present = true;
    IOReturn openResult = kIOReturnSuccess;
    IOReturn callResult = kIOReturnSuccess;
    // The fill byte differs from the zeroed buffer and the input of 7s in the tests, so a match
    // proves the answer was copied.
    std::vector<std::uint8_t> answer = std::vector<std::uint8_t>(80, 0xAB);
    // Starts at a type that no test asks for, so finding 0 later proves that open passed its
    // argument on.
    std::uint32_t lastType = 99;
    std::vector<std::uint32_t> opened, closed;
    std::vector<Call> calls;
};

// The transport must stay declared before the client, whose initialiser uses it.
struct Rig {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::shared_ptr<AppleSMCClient> client = std::make_shared<AppleSMCClient>(transport);

    // Releases the service straight after opening, so tests built on this also rely on a
    // connection outliving its service object.
    SMCUserClient::Connection openOne() {
        auto service = client->matchingService("AppleSMC");
        SMCUserClient::Connection connection = 0;
        EXPECT_EQ(client->open(service, 0, connection), kIOReturnSuccess);
        client->release(service);
        return connection;
    }
};

TEST(AppleSMCClient, FindsOnlyThePresentAppleSMCService) {
    Rig rig;
    EXPECT_EQ(rig.client->matchingService("IOPMrootDomain"), 0u);
    auto first = rig.client->matchingService("AppleSMC");
    auto second = rig.client->matchingService("AppleSMC");
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second) << "every lookup hands out its own service object";
    EXPECT_EQ(rig.client->outstandingServices(), 2);
    rig.client->release(first);
    // Releasing the same service twice must count once, hence the expected 1 below.
    rig.client->release(first);
    EXPECT_EQ(rig.client->releasedServices(), 1);

    SMCUserClient::Connection connection = 0;
    EXPECT_EQ(rig.client->open(first, 0, connection), kIOReturnBadArgument) << "a released service can't be opened";
    // Presence must be asked for at each lookup: the client found the service earlier, but now has
    // to return 0.
    rig.transport->present = false;
    EXPECT_EQ(rig.client->matchingService("AppleSMC"), 0u);
}

TEST(AppleSMCClient, OpenPassesTheDriversCodeOn) {
    Rig rig;
    auto service = rig.client->matchingService("AppleSMC");
    SMCUserClient::Connection connection = 0;
    rig.transport->openResult = kIOReturnNotPrivileged;
    EXPECT_EQ(rig.client->open(service, 0, connection), kIOReturnNotPrivileged);
    // A refused open must leave the caller's variable alone, and it does not use the service up:
    // the same one opens below.
    EXPECT_EQ(connection, 0u);
    rig.transport->openResult = kIOReturnSuccess;
    EXPECT_EQ(rig.client->open(service, 0, connection), kIOReturnSuccess);
    EXPECT_NE(connection, 0u);
    EXPECT_EQ(rig.transport->lastType, 0u);
}

TEST(AppleSMCClient, CallsGoToTheirOwnDriverConnectionWithTheWholeAnswer) {
    Rig rig;
    auto a = rig.openOne();
    auto b = rig.openOne();
    std::vector<std::uint8_t> input(80, 7), output(80, 0);
    std::size_t size = output.size();
    // The second connection is used first, so a client that sent everything to its first driver
    // handle would fail here. The size goes in as the buffer's capacity and comes back as the
    // answer's length.
    ASSERT_EQ(rig.client->callStructMethod(b, 2, input, output, size), kIOReturnSuccess);
    EXPECT_EQ(size, 80u);
    EXPECT_EQ(output, rig.transport->answer);
    EXPECT_EQ(rig.transport->calls.back().connection, rig.transport->opened[1]);
    EXPECT_EQ(rig.transport->calls.back().selector, 2u);
    EXPECT_EQ(rig.transport->calls.back().input, input);

    rig.transport->answer.resize(79);
    size = output.size();
    ASSERT_EQ(rig.client->callStructMethod(a, 2, input, output, size), kIOReturnSuccess);
    EXPECT_EQ(size, 79u) << "a short answer is reported as short";

    // One byte more than the 80-byte buffer holds has to be refused, not cut to fit.
    rig.transport->answer.resize(81);
    size = output.size();
    EXPECT_EQ(rig.client->callStructMethod(a, 2, input, output, size), kIOReturnBadArgument);

    // The answer is still 81 bytes long, so this also shows that the driver's failure is reported
    // ahead of the size check.
    rig.transport->callResult = kIOReturnTimeout;
    EXPECT_EQ(rig.client->callStructMethod(a, 2, input, output, size), kIOReturnTimeout);
}

TEST(AppleSMCClient, ClosedAndUnknownConnectionsAreNotOpen) {
    Rig rig;
    auto connection = rig.openOne();
    rig.client->close(connection);
    // The second close must stop in the client, so the driver's record holds a single entry.
    rig.client->close(connection);
    EXPECT_EQ(rig.transport->closed, std::vector<std::uint32_t>{rig.transport->opened[0]});
    std::vector<std::uint8_t> input(80), output(80);
    std::size_t size = 80;
    EXPECT_EQ(rig.client->callStructMethod(connection, 2, input, output, size), kIOReturnNotOpen);
    // This number was never handed out. Like the closed connection above, it must be turned away
    // before the driver is called, which the empty call record confirms.
    EXPECT_EQ(rig.client->callStructMethod(12345, 2, input, output, size), kIOReturnNotOpen);
    EXPECT_TRUE(rig.transport->calls.empty());
}

TEST(AppleSMCClient, GoingAwayClosesWhatIsStillOpen) {
    auto transport = std::make_shared<ScriptedTransport>();
    {
        // The inner scope destroys the client with its connection still open. The transport lives
        // outside it, so its record can be read afterwards.
        AppleSMCClient client(transport);
        auto service = client.matchingService("AppleSMC");
        SMCUserClient::Connection connection = 0;
        ASSERT_EQ(client.open(service, 0, connection), kIOReturnSuccess);
    }
    EXPECT_EQ(transport->closed, transport->opened);
}

TEST(IOReturnCodes, Messages) {
    struct Row {
        IOReturn code;
        std::optional<std::string> message;
    };
    // The rows without text probe the edges: 0xE00002BB is one below kIOReturnError, 0xE00002F1 is
    // one past a code that has text, and 0xE00042BC is kIOReturnError with a subsystem bit added,
    // so matching the low bits alone is not enough.
    const Row rows[] = {
        {kIOReturnError, "(iokit/common) general error"},
        {kIOReturnNotPrivileged, "(iokit/common) not privileged"},
        {kIOReturnNoDevice, "(iokit/common) no such device"},
        {kIOReturnNotOpen, "(iokit/common) device not open"},
        {kIOReturnNotResponding, "(iokit/common) device not responding"},
        {static_cast<IOReturn>(0xE00002F0u), "(iokit/common) data was not found"},
        {static_cast<IOReturn>(0xE00002CBu), std::nullopt},
        {static_cast<IOReturn>(0xE00002F1u), std::nullopt},
        {static_cast<IOReturn>(0xE00002BBu), std::nullopt},
        {static_cast<IOReturn>(0xE00042BCu), std::nullopt},
        {static_cast<IOReturn>(0x10000003), std::nullopt},
        {-1, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(ioReturnMessage(row.code), row.message) << std::hex << row.code;
    Rig rig;
    EXPECT_EQ(rig.client->message(kIOReturnNotPrivileged), "(iokit/common) not privileged");
}

}  // namespace
}  // namespace kelvory
