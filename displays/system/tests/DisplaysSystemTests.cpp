// The scan, the transport and the channel over the simulated Mac's display hardware, in-process
// and in virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "displays/ControlledDisplay.hpp"
#include "displays/DDCChannel.hpp"
#include "displays/system/DisplaySystem.hpp"
#include "displays/system/IOAVTransport.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/testing/LocalSimmac.hpp"
#include "platform/testing/SimmacDisplays.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
// The status these tests expect when the transport's device has gone or cannot be opened.
constexpr IOReturn kNoDevice = static_cast<IOReturn>(0xE00002C0u);
const std::vector<VCPCode> kAll = {VCPCode::brightness, VCPCode::contrast, VCPCode::volume, VCPCode::mute};

// A simulated Mac with the DisplaySystem under test on top. The dispatch is declared first because
// the machine takes its clock from it, which keeps device delays and queue timers on the same
// virtual time. The name callback captures this, so an instance must stay where it was built.
struct Mac {
    TestDispatch dispatch;
    simmac::LocalMachine local{dispatch.clock()};
    std::shared_ptr<simmac::MachineAccess> access;
    std::unique_ptr<DisplaySystem> system;

    explicit Mac(const std::string& profileName, const std::function<void(json&)>& change = nullptr) {
        auto profile = simmac::Machine::readProfile(profileName);
        // Edits the profile before it is loaded, so that the first scan already sees the altered
        // hardware.
        if (change) change(profile);
        local.with([&](simmac::Machine& m) {
            m.loadProfile(profile);
            simmac::installDisplayDevice(m, dispatch.clock());
        });
        access = std::shared_ptr<simmac::MachineAccess>(local.connect({.pid = 7002}));
        // Looks names up in the machine at each call rather than caching them; an ID without a
        // screen gives none.
        system = std::make_unique<DisplaySystem>(access, [this](std::uint32_t id) -> std::optional<std::string> {
            return local.with([&](simmac::Machine& m) -> std::optional<std::string> {
                for (const auto& s : m.screens())
                    if (s.displayID == id) return s.name;
                return std::nullopt;
            });
        });
    }
    // Sends a request to the simulator. A refusal is recorded as a test failure with the request's
    // text, and a null value comes back in place of the reply.
    json ask(const json& request) {
        auto reply = access->request(request);
        EXPECT_TRUE(reply) << request.dump() << ": " << (reply ? "" : reply.error().message);
        return reply.value_or(json());
    }
    // Builds a channel as the scan describes it. The info must have a matched framebuffer, since
    // its path is read unchecked; a missing proxy is allowed and passed as registry ID 0.
    std::shared_ptr<DDCChannel> channelFor(const DisplayInfo& info, DDCTiming timing = DDCTiming::standard) {
        const auto* proxy = info.pairedProxy();
        return DDCChannel::make(info.identity.displayID, info.matchedFramebuffer()->path, info.ddcChipAddress(), proxy ? proxy->registryID : 0,
                                timing, system->channelEnvironment(dispatch));
    }
    DDCReadResults read(DDCChannel& channel) {
        std::optional<DDCReadResults> out;
        channel.read(kAll, [&](DDCReadResults r) { out = std::move(r); });
        // The read completes on a queue, so virtual time is advanced until the callback has stored
        // its results. If the limit of 120 passes first, the test fails and an empty result is
        // returned.
        EXPECT_TRUE(dispatch.fastForwardUntil([&] { return out.has_value(); }, 120));
        return out.value_or(DDCReadResults{});
    }
    // Reads the value from the simulated monitor rather than through a channel, which makes it an
    // independent check of what a write achieved.
    std::uint16_t control(const std::string& monitor, const std::string& code) {
        return ask({{"op", "ddc.show"}})["monitors"][monitor]["controls"][code]["current"].get<std::uint16_t>();
    }
};

// What the model makes of a read: supported, unsupported, or no reply, per code.
void applyRead(ControlledDisplay& display, const DDCReadResults& results) {
    ControlledDisplay::SupportMap support;
    // Only an explicit unsupported answer marks a control as unsupported. Any other error, such as
    // a transport failure or a bad checksum, becomes noReply, because it says nothing about
    // whether the control exists.
    for (const auto& [code, outcome] : results)
        support[code] = outcome ? DDCControlSupport::supported
                        : outcome.error().kind == DDCError::Kind::unsupported ? DDCControlSupport::unsupported
                                                                               : DDCControlSupport::noReply;
    // The map goes in before the flag, so the results are in place by the time hasRead is true.
    display.support.set(support);
    display.hasRead.set(true);
}

// Covers two displays that take different routes: the Studio Display is matched by I/O location
// and left to macOS, while the Dell is matched by EDID and gets a DDC path.
TEST(DisplaysSystemTest, TheDesktopsScanClassifiesPairsAndPicksTheChipAddress) {
    Mac mac("desktop");
    auto [infos, registry] = scanDisplays(*mac.system);
    ASSERT_EQ(infos.size(), 2u);
    // ports is an optional: a failed walk leaves it empty, which differs from a list with no
    // ports.
    ASSERT_TRUE(registry.ports);
    EXPECT_EQ(registry.ports->size(), 1u);
    EXPECT_EQ(registry.nodes.size(), 4u);

    const auto& studio = infos[0];
    EXPECT_EQ(studio.identity.name, "Studio Display");
    EXPECT_EQ(studio.kind, DisplayKind::nativeExternal);
    EXPECT_TRUE(studio.identity.hasNativeBrightness);
    EXPECT_EQ(studio.match.kind, DisplayScreenMatch::Kind::ioLocation);
    ASSERT_TRUE(studio.pairing);
    EXPECT_EQ(studio.pairing->kind, DisplayProxyPairing::Kind::nodeName);
    EXPECT_EQ(studio.connection, DisplayConnection::unknown);
    EXPECT_EQ(studio.key, "0610-AE3A-00000000-C02F1234ABCD");
    EXPECT_EQ(studio.ddcVerdict(), "macOS controls this display natively.");

    const auto& dell = infos[1];
    EXPECT_EQ(dell.kind, DisplayKind::external);
    EXPECT_FALSE(dell.identity.hasNativeBrightness);  // status 0, but the value stays at -1
    EXPECT_EQ(dell.match.kind, DisplayScreenMatch::Kind::edid);
    ASSERT_TRUE(dell.pairing && dell.pairedProxy());
    EXPECT_EQ(dell.pairing->description(), "nodeName (dispext1@34800000:dcpav-service-epic)");
    EXPECT_EQ(dell.pairedProxy()->epicProviderClass, "AppleDCPMCDP29XX");
    // The monitor on the HDMI port is addressed at 0xB7; the docked laptop's DisplayPort monitor
    // gets 0x37 in a test below.
    EXPECT_EQ(dell.ddcChipAddress(), 0xB7);
    EXPECT_EQ(dell.connection, DisplayConnection::builtInHDMIPort);
    EXPECT_EQ(dell.key, "10AC-4210-4C4C4243-7YK8LL3");
    EXPECT_EQ(dell.bounds, (DisplayBounds{2560, 0, 2560, 1440}));
    // The type comes from the info dictionary through numberAsInteger and would be none if the key
    // were missing.
    EXPECT_EQ(dell.identity.coreDisplayTransportType, 3);
    EXPECT_EQ(dell.ddcVerdict(), "DDC path found (dispext1@34800000:dcpav-service-epic); not asked yet.");
    // The snapshot has to survive a round trip through its JSON text without losing a field that
    // equality compares.
    EXPECT_EQ(DisplayRegistrySnapshot::fromJSON(json::parse(registry.jsonText())), registry);
}

// Checks writes and reads from both ends: the values held by the monitor, the values the channel
// reports and the bytes that crossed the bus.
TEST(DisplaysSystemTest, AChannelsSetReachesTheMonitorAndItsReadComesBack) {
    Mac mac("desktop");
    const auto dell = scanDisplays(*mac.system).first[1];
    auto channel = mac.channelFor(dell);
    channel->queueWrite(VCPCode::brightness, rawLevel(100, 0.3));
    channel->queueWrite(VCPCode::volume, 500);  // clamped by the monitor
    // Queued writes are sent as the dispatch runs, so the monitor's values are checked only after
    // it falls idle.
    mac.dispatch.fastForwardUntilIdle(60);
    EXPECT_EQ(mac.control("dell", "0x10"), 30);
    EXPECT_EQ(mac.control("dell", "0x62"), 100);
    const auto results = mac.read(*channel);
    EXPECT_EQ(results.at(VCPCode::brightness), (VCPValue{30, 100}));
    // Mute was not written; the pair is current value first, then maximum, both 2 here.
    EXPECT_EQ(results.at(VCPCode::mute), (VCPValue{2, 2}));
    // The monitor saw the frames at its chip address behind the converter, with the host's data address.
    const auto log = mac.ask({{"op", "ddc.log"}, {"monitor", "dell"}})["transfers"];
    ASSERT_FALSE(log.empty());
    // In the frame, 10 is the brightness code and 00 1E is 30, high byte first. The last byte is
    // the XOR of the bytes before it with 0x6E and 0x51, which gives B6. The time is copied from
    // the entry itself, so it is not tested.
    EXPECT_EQ(log[0], (json{{"time", log[0]["time"]}, {"op", "write"}, {"chipAddress", 0xB7}, {"bytes", "84 03 10 00 1E B6"}, {"status", 0}}));
    char expected[120];
    std::snprintf(expected, sizeof expected, "proxy 0x%llx, chip 0xB7, standard timing, last IOReturn 0x00000000, proxy re-found 0\u00D7",
                  static_cast<unsigned long long>(dell.pairedProxy()->registryID));
    // No failure and no second proxy lookup may have occurred, hence the zero status and the count
    // of 0.
    EXPECT_EQ(channel->debugDescription(), expected);
}

// Follows each fault through three layers: the error from the channel's read, the state the model
// derives from it and the text shown to the user.
TEST(DisplaysSystemTest, EachMonitorFaultShowsAsItsReasonStateAndText) {
    struct Case {
        const char* fault;
        json value;
        std::optional<DDCError> brightness;  // none: a value
        DisplayDDCState state;
        std::string status;
    };
    const std::string noAnswer =
        "No DDC answer from this display over the Mac's HDMI port, so brightness uses software dimming. Check that DDC/CI is on in the "
        "display's own menu, then try again. Choose “Display hardware (DDC)” if it accepts DDC without answering.";
    // The busy fault appears twice to test both sides of the retries: 3 busy replies are outlasted
    // and the value arrives, while 1000 exhaust the attempts. The other faults differ in their
    // error but share one state and text under the default preferences.
    const std::vector<Case> cases = {
        {"clear", nullptr, std::nullopt, DisplayDDCState::ok, "Controlled over DDC/CI over the Mac's HDMI port."},
        {"busy", 3, std::nullopt, DisplayDDCState::ok, "Controlled over DDC/CI over the Mac's HDMI port."},
        {"busy", 1000, DDCError::noValidReply("display busy (null message)"), DisplayDDCState::silent, noAnswer},
        {"silent", true, DDCError::noValidReply("starts with 0x00, not 0x6E"), DisplayDDCState::silent, noAnswer},
        {"writeOnly", true, DDCError::noValidReply("starts with 0x00, not 0x6E"), DisplayDDCState::silent, noAnswer},
        {"nullReplies", true, DDCError::noValidReply("null message with a bad checksum"), DisplayDDCState::silent, noAnswer},
        {"badChecksum", true, DDCError::noValidReply("bad checksum"), DisplayDDCState::silent, noAnswer},
        {"wrongCode", 0x12, DDCError::noValidReply("reply is for 0x12, asked for 0x10"), DisplayDDCState::silent, noAnswer},
        {"resultCode", 2, DDCError::noValidReply("result code 0x02"), DisplayDDCState::silent, noAnswer},
        {"readError", static_cast<std::int64_t>(0xE00002BC), DDCError::transport(static_cast<IOReturn>(0xE00002BCu)), DisplayDDCState::silent, noAnswer},
        {"writeError", static_cast<std::int64_t>(0xE00002D6), DDCError::transport(static_cast<IOReturn>(0xE00002D6u)), DisplayDDCState::silent, noAnswer},
        {"vanished", true, DDCError::transport(kNoDevice), DisplayDDCState::silent, noAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.value.dump());
        // A new machine for each case keeps one fault from leaking into the next.
        Mac mac("desktop");
        const auto info = scanDisplays(*mac.system).first[1];
        if (std::string(c.fault) != "clear") mac.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", c.fault}, {"value", c.value}});
        ControlledDisplay display(info, DisplayPreferences::defaults);
        display.channel = mac.channelFor(info);
        const auto results = mac.read(*display.channel);
        // A case without an expected error must read the untouched 50 of 100.
        if (c.brightness) EXPECT_EQ(results.at(VCPCode::brightness), std::unexpected(*c.brightness));
        else EXPECT_EQ(results.at(VCPCode::brightness), (VCPValue{50, 100}));
        applyRead(display, results);
        EXPECT_EQ(display.ddcState(), c.state);
        EXPECT_EQ(display.statusText(), c.status);
    }
}

// The same writeOnly fault ends as silent under the default preferences in the test above. With
// hardware dimming chosen, the failed read must lead to the writeOnly state, and writes must still
// go out.
TEST(DisplaysSystemTest, AWriteOnlyMonitorTakesValuesUnderTheHardwareChoice) {
    Mac mac("desktop");
    const auto info = scanDisplays(*mac.system).first[1];
    mac.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "writeOnly"}});
    DisplayPreferences preferences;
    preferences.dimming = DisplayDimmingChoice::hardware;
    ControlledDisplay display(info, preferences);
    display.channel = mac.channelFor(info);
    applyRead(display, mac.read(*display.channel));
    EXPECT_EQ(display.ddcState(), DisplayDDCState::writeOnly);
    EXPECT_EQ(display.statusText(),
              "The display doesn't answer DDC reads over the Mac's HDMI port; Kelvory sends values without reading them back.");
    display.channel->queueWrite(VCPCode::brightness, 12);
    mac.dispatch.fastForwardUntilIdle(60);
    // The channel cannot read from this monitor, so the simulator is asked whether 12 arrived.
    EXPECT_EQ(mac.control("dell", "0x10"), 12);
}

// Separates a control the monitor lacks from a connection that fails: the first affects volume
// alone, the second changes the state of the whole display.
TEST(DisplaysSystemTest, FailingWritesAndAnUnsupportedCode) {
    // 0x62 is the volume control; removing it makes the monitor answer that the code is
    // unsupported.
    Mac mac("desktop", [](json& profile) { profile["displays"]["monitors"]["dell"]["controls"].erase("0x62"); });
    const auto info = scanDisplays(*mac.system).first[1];
    ControlledDisplay display(info, DisplayPreferences::defaults);
    display.channel = mac.channelFor(info);
    // Passes the channel's health reports on to the model in inverted form, since the model stores
    // failure.
    display.channel->setCallbacks([&](bool healthy) { display.writesFailing.set(!healthy); }, nullptr);
    const auto results = mac.read(*display.channel);
    EXPECT_EQ(results.at(VCPCode::volume), std::unexpected(DDCError::unsupported()));
    applyRead(display, results);
    EXPECT_EQ(display.volumeAvailability(), DisplayVolumeAvailability::unsupported);
    mac.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "writeError"}, {"value", static_cast<std::int64_t>(0xE00002D6)}});
    // Running to idle after each value keeps the three sets apart, so each one meets the fault
    // before the next is queued.
    for (std::uint16_t value = 1; value <= 3; ++value) {
        display.channel->queueWrite(VCPCode::brightness, value);
        mac.dispatch.fastForwardUntilIdle(60);
    }
    // The earlier read succeeded and its support map is still in place, so the failing writes must
    // take precedence over it.
    EXPECT_EQ(display.ddcState(), DisplayDDCState::failing);
    EXPECT_EQ(display.statusText(), "DDC messages are failing. The display may be asleep or the connection may not pass DDC.");
}

// Swaps the proxy between two reads: the channel holds an outdated registry ID and has to find the
// new one through the framebuffer path.
TEST(DisplaysSystemTest, AReplacedProxyIsFoundAgain) {
    Mac mac("desktop");
    const auto info = scanDisplays(*mac.system).first[1];
    auto channel = mac.channelFor(info);
    // Shows that the channel works with the scan's proxy before that proxy is replaced.
    EXPECT_TRUE(mac.read(*channel).at(VCPCode::brightness));
    const auto replaced = mac.ask({{"op", "display.fault"}, {"fault", "proxyReplaced"}, {"monitor", "dell"}})["proxy"].get<std::uint64_t>();
    EXPECT_EQ(mac.read(*channel).at(VCPCode::contrast), (VCPValue{75, 100}));
    // The lambda returns a copy, so the fields can be compared after the lock has been released.
    const auto shared = channel->withLock([](DDCChannel::Shared& s) { return s; });
    EXPECT_EQ(shared.proxyRegistryID, replaced);
    EXPECT_EQ(shared.reresolveCount, 1);
    // The second read succeeded, yet the status of the failure that set off the new lookup is
    // kept.
    EXPECT_EQ(shared.lastIOStatus, kNoDevice);
}

// Counts the simulator's live AV services to show that neither a replaced transport nor a
// destroyed channel leaves one behind.
TEST(DisplaysSystemTest, AVServicesAreReleasedWithTheirTransports) {
    Mac mac("desktop");
    const auto info = scanDisplays(*mac.system).first[1];
    // A missing count becomes -1, which cannot pass for either expected value.
    const auto live = [&] { return mac.ask({{"op", "ddc.show"}}).value("avServices", -1); };
    auto channel = mac.channelFor(info);
    for (int i = 0; i < 100; ++i) {
        // Each replacement makes the channel drop its transport and make another.
        mac.ask({{"op", "display.fault"}, {"fault", "proxyReplaced"}, {"monitor", "dell"}});
        // The read makes the channel notice the replacement; an ASSERT stops at the first failing
        // round and prints its number.
        ASSERT_TRUE(mac.read(*channel).at(VCPCode::brightness)) << i;
    }
    // After 100 replacements just the current transport's service may remain; one leaked per round
    // would push the count far higher.
    EXPECT_EQ(live(), 1);
    // Work still queued may keep the channel alive after the reset. The weak pointer shows when it
    // has really gone, and the count is checked only then.
    std::weak_ptr<DDCChannel> gone = channel;
    channel.reset();
    ASSERT_TRUE(mac.dispatch.fastForwardUntil([&] { return gone.expired(); }, 10));
    EXPECT_EQ(live(), 0);
}

// Covers three displays: a built-in panel without a proxy, one paired by order and one by node
// name. The last is also the slow monitor that makes its channel relax its timing.
TEST(DisplaysSystemTest, TheDockedLaptopPairsByOrderAndByNameAndRelaxesForTheSlowMonitor) {
    Mac mac("laptop-docked");
    auto [infos, registry] = scanDisplays(*mac.system);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].kind, DisplayKind::builtIn);
    EXPECT_EQ(infos[0].match.kind, DisplayScreenMatch::Kind::ioLocation);
    // Without a pairing the panel has no DDC path, unlike the two external displays, whose
    // pairings are asserted before use.
    EXPECT_FALSE(infos[0].pairing);
    ASSERT_TRUE(infos[1].pairing && infos[2].pairing);
    EXPECT_EQ(infos[1].pairing->kind, DisplayProxyPairing::Kind::order);
    EXPECT_EQ(infos[1].ddcChipAddress(), 0x37);
    EXPECT_EQ(infos[1].connection, DisplayConnection::displayPort);
    const auto& lg = infos[2];
    EXPECT_EQ(lg.kind, DisplayKind::external);  // HDR is on, so macOS does not dim it
    EXPECT_EQ(lg.pairing->kind, DisplayProxyPairing::Kind::nodeName);
    EXPECT_EQ(lg.ddcChipAddress(), 0xB7);
    EXPECT_EQ(lg.connection, DisplayConnection::builtInHDMIPort);
    EXPECT_EQ(lg.key, "1E6D-7750-00000000");
    EXPECT_FALSE(lg.matchedFramebuffer()->productName);  // "DisplayAttributes" is not a dictionary
    ASSERT_EQ(registry.ports->size(), 2u);
    EXPECT_EQ(registry.ports->at(0).portType, "HDMI");
    EXPECT_EQ(registry.ports->at(0).sinkCount, std::nullopt);  // a text where a number belongs
    EXPECT_TRUE(registry.ports->at(1).isTunneled);

    auto channel = mac.channelFor(lg);
    int relaxed = 0;
    // Only the relaxation callback is set, and it counts its calls so that a repeated switch would
    // be noticed.
    channel->setCallbacks(nullptr, [&] { ++relaxed; });
    const auto results = mac.read(*channel);
    // This monitor's maximum is 255, so a raw value has to be read against the maximum that comes
    // with it.
    EXPECT_EQ(results.at(VCPCode::brightness), (VCPValue{128, 255}));
    EXPECT_EQ(results.at(VCPCode::volume), std::unexpected(DDCError::unsupported()));
    // Lets callbacks still in the queue arrive before they are counted.
    mac.dispatch.fastForwardUntilIdle(60);
    EXPECT_EQ(relaxed, 1);
    EXPECT_NE(channel->debugDescription().find("relaxed timing"), std::string::npos);
}

// Removes one symbol from each of two groups. The groups resolve as a whole, so the remaining AV
// and HDR symbols are of no use, while the info dictionary call, looked up separately, still
// works.
TEST(DisplaysSystemTest, MissingPrivateCallsTakeOnlyTheirFeaturesAway) {
    Mac mac("laptop-docked", [](json& profile) {
        profile["privateSymbols"] = {{"withoutSymbols", {"IOAVServiceWriteI2C", "CGSIsHDREnabled"}}};
    });
    EXPECT_FALSE(mac.system->api().avService());
    EXPECT_TRUE(mac.system->api().createInfoDictionary());
    EXPECT_FALSE(mac.system->api().hdrQueries());
    const auto infos = scanDisplays(*mac.system).first;
    // Without the HDR queries the LG is judged by DisplayServices alone, which answers.
    EXPECT_EQ(infos[2].kind, DisplayKind::nativeExternal);
    // The registry entry exists, as the pairing shows; the transport is refused because the AV
    // calls are missing.
    EXPECT_FALSE(IOAVTransport::make(infos[1].pairedProxy()->registryID, 0x37, mac.system->api(), mac.system->registry()));
    auto channel = mac.channelFor(infos[1]);
    // A channel that cannot open a transport still completes its read and reports the same
    // transport error for each code.
    for (const auto& [code, outcome] : mac.read(*channel)) EXPECT_EQ(outcome, std::unexpected(DDCError::transport(kNoDevice)));
}

// Uses the transport without a channel, so statuses are seen directly and no retry hides them.
TEST(DisplaysSystemTest, TheTransportRemembersItsLastFailure) {
    Mac mac("desktop");
    const auto dell = scanDisplays(*mac.system).first[1];
    auto transport = IOAVTransport::make(dell.pairedProxy()->registryID, 0xB7, mac.system->api(), mac.system->registry());
    ASSERT_TRUE(transport);
    // A brightness request: 0x10 is the code, and the last byte is the XOR of the first three with
    // 0x6E and 0x51, giving 0xAC.
    const std::uint8_t get[] = {0x82, 0x01, 0x10, 0xAC};
    EXPECT_EQ(transport->lastIOStatus(), 0);
    mac.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "writeError"}, {"value", static_cast<std::int64_t>(0xE00002D6)}});
    EXPECT_EQ(transport->write(get), static_cast<IOReturn>(0xE00002D6u));
    mac.ask({{"op", "ddc.fault"}, {"monitor", "dell"}, {"fault", "clear"}});
    EXPECT_EQ(transport->write(get), 0);
    // The request just written prepared this answer, so the write has to come before the read.
    const auto reply = transport->read(12);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(DDCSession::parseReply(reply.bytes, VCPCode::brightness).value, (VCPValue{50, 100}));
    // Two successful transfers have followed, but the stored status is still that of the failed
    // write.
    EXPECT_EQ(transport->lastIOStatus(), static_cast<IOReturn>(0xE00002D6u));
    // The wrong chip address gets no answer on this bus.
    auto wrongChip = IOAVTransport::make(dell.pairedProxy()->registryID, 0x37, mac.system->api(), mac.system->registry());
    // The address belongs to the transport, so a second one on the same service can use 0x37 and
    // fail where the first, at 0xB7, succeeded.
    EXPECT_EQ(wrongChip->write(get), static_cast<IOReturn>(0xE00002EDu));
}

// Both displays have HDR on, so their different results come from the vendor check in
// hasNativeBrightness.
TEST(DisplaysSystemTest, AnAppleDisplayWithHDROnKeepsItsNativeBrightness) {
    Mac mac("desktop", [](json& profile) {
        profile["displays"]["online"]["1"]["hdr"] = {{"supported", true}, {"enabled", true}};
        profile["displays"]["online"]["2"]["hdr"] = {{"supported", true}, {"enabled", true}};
        // A status of 0 with 0.4 would pass the brightness test by itself, which leaves HDR as the
        // reason the second display is refused.
        profile["displays"]["online"]["2"]["brightness"] = {{"status", 0}, {"value", 0.4}};
    });
    const auto infos = scanDisplays(*mac.system).first;
    EXPECT_TRUE(infos[0].identity.hasNativeBrightness);
    EXPECT_FALSE(infos[1].identity.hasNativeBrightness);
    EXPECT_EQ(infos[1].kind, DisplayKind::external);
}

// A registry walk that fails must not make the scan fail: the displays are still listed, but
// without a framebuffer and so without DDC.
TEST(DisplaysSystemTest, ARegistryThatCannotBeWalkedMatchesNoFramebuffer) {
    Mac mac("desktop");
    mac.ask({{"op", "display.fault"}, {"fault", "iteratorFails"}, {"on", true}});
    auto [infos, registry] = scanDisplays(*mac.system);
    EXPECT_TRUE(registry.nodes.empty());
    // None rather than an empty list, which keeps a failed walk distinct from a Mac without ports.
    EXPECT_FALSE(registry.ports);
    EXPECT_EQ(infos[1].ddcVerdict(), "No framebuffer found for this display, so no DDC.");
    // The AV calls do resolve on this profile, so the refusal comes from the registry lookup
    // finding no entry.
    EXPECT_FALSE(IOAVTransport::make(0x12345, 0x37, mac.system->api(), mac.system->registry()));
}

}  // namespace
}  // namespace kelvory
