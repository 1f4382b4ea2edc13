/*
 * Checks the simulated audio outputs by sending requests as a client would and comparing the
 * replies. The fixture holds three outputs that differ in name, transport and volume control, and
 * collects the events the device emits. One test reads properties; the other follows the default
 * output and its listeners through a fixed order of steps, each building on the last.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "simmac/Machine.hpp"
#include "simmac/displays/AudioDevices.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

struct Audio {
    AudioDevices devices{json::parse(R"({"outputs": [{"name": "Speakers", "transport": "bltn"},
                                                    {"name": "LG", "transport": "hdmi", "volumeSettable": false},
                                                    {"transport": "dprt", "hasVolume": false}],
                                        "default": "Speakers"})")};
    std::vector<json> events;
    // The reply is dereferenced without a check, so this serves only operations the device
    // handles; the last check of the file calls handle itself for that reason.
    json ask(const std::string& op, json request = json::object()) {
        return *devices.handle(op, request, [this](const json& e) { events.push_back(e); });
    }
    json property(std::uint32_t object, const char* selector, const char* want = "data") {
        return ask("audio.property", {{"object", object}, {"selector", selector}, {"want", want}});
    }
};

TEST(AudioDevices, AnswersThePropertiesOfTheSystemAndItsOutputs) {
    Audio a;
    // Object 1 stands for the system, and its "dOut" value gives the first output's ID. The other
    // two IDs are taken to follow in configuration order.
    const auto speakers = a.property(1, "dOut")["value"].get<std::uint32_t>();
    const auto lg = speakers + 1, nameless = speakers + 2;
    const struct {
        std::uint32_t object;
        const char* selector;
        const char* want;
        json reply;
    } cases[] = {
        {lg, "lnam", "data", {{"status", 0}, {"value", "LG"}}},
        {lg, "tran", "data", {{"status", 0}, {"value", AudioDevices::fourCC("hdmi")}}},
        {lg, "vmvc", "has", {{"status", 0}, {"value", true}}},
        {lg, "vmvc", "settable", {{"status", 0}, {"value", false}}},
        {speakers, "vmvc", "settable", {{"status", 0}, {"value", true}}},
        {nameless, "lnam", "data", {{"status", 0x77686F3F}}},
        {nameless, "vmvc", "has", {{"status", 0}, {"value", false}}},
        {99, "lnam", "data", {{"status", 0x216F626A}}},
    };
    for (const auto& c : cases) EXPECT_EQ(a.property(c.object, c.selector, c.want), c.reply) << c.object << " " << c.selector;
}

TEST(AudioDevices, ChangingTheDefaultTellsListenersAndARefusedListenerIsNotCounted) {
    Audio a;
    EXPECT_EQ(a.ask("audio.listen", {{"object", 1}, {"selector", "dOut"}})["status"], 0);
    a.ask("audio.default", {{"name", "LG"}});
    // This has to be an ASSERT, since the next line indexes the list and must not run when it is
    // empty.
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0]["event"], "audio.propertyChanged");
    // Device ID 0 is accepted as the default, and reading the property back gives 0.
    a.ask("audio.default", {{"deviceID", 0}});
    EXPECT_EQ(a.property(1, "dOut")["value"], 0);
    a.ask("audio.fault", {{"fault", "refuseListener"}});
    EXPECT_NE(a.ask("audio.listen", {{"object", 1}, {"selector", "dOut"}})["status"], 0);
    // Only the listener from the first step counts; the refused one adds nothing.
    EXPECT_EQ(a.ask("audio.show")["listeners"], 1);
    EXPECT_EQ(a.ask("audio.unlisten", {{"object", 1}, {"selector", "dOut"}})["status"], 0);
    // The one registration has just been removed, so a second removal must report a failure.
    EXPECT_NE(a.ask("audio.unlisten", {{"object", 1}, {"selector", "dOut"}})["status"], 0);
    EXPECT_THROW(a.ask("audio.default", {{"name", "nothing"}}), RequestError);
    EXPECT_FALSE(a.devices.handle("gamma.show", json::object(), [](const json&) {}));
}

}  // namespace
}  // namespace kelvory::simmac
