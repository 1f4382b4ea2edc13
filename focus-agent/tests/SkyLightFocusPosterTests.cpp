/*
 * Checks how a window is given the keyboard focus without being raised, in three layers. First
 * come the bytes of the event records, then the poster that looks up the process and issues the
 * system calls in a strict order, and last the service that turns request lines into replies. The
 * poster is tried against fake functions that log their arguments on a test clock, and again
 * against a simulated machine where the effect on the windows can be observed. The service tests
 * use a poster that merely counts, to show which requests are refused before reaching it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "focus-agent/FocusAgentService.hpp"
#include "focus-agent/SkyLightFocusPoster.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/private/DynamicLoader.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory {
namespace {

using nlohmann::json;
// Stands for the agent's own process. The poster must refuse it as a target, and the simulated
// machine is connected under the same number.
constexpr std::int32_t kOwnPID = 900;

// The three calls as plain functions that log what they were given.
struct FakeCalls {
    // Remembers the clock at construction, so logged times count from there and don't depend on
    // where the test clock starts.
    explicit FakeCalls(TestDispatch& dispatch) : dispatch(dispatch), startMs(dispatch.clock().uptime().count() / 1'000'000) {}
    TestDispatch& dispatch;
    long startMs;
    std::vector<std::string> log;
    std::vector<std::int32_t> recordStatuses;  // returned by the posts in order, then 0
    std::int32_t frontStatus = 0;
    std::int32_t lookupStatus = 0;

    std::string describe(const std::uint8_t* record) const {
        // The window number is stored lowest byte first at 0x3C to 0x3F. The top byte is widened
        // before its shift, because a value of 0x80 or more shifted by 24 would not fit in a
        // signed int.
        const std::uint32_t window = record[0x3C] | record[0x3D] << 8 | record[0x3E] << 16 | std::uint32_t(record[0x3F]) << 24;
        std::string text = "record " + std::to_string(record[8]) + " window " + std::to_string(window);
        // Type 0x0D, shown as 13 in the log, is the activation record. The flag byte at 0x8A is
        // printed for that type alone.
        if (record[8] == 0x0D) text += " flag " + std::to_string(record[0x8A]);
        return text + " at " + std::to_string(dispatch.clock().uptime().count() / 1'000'000 - startMs) + " ms";
    }

    // Each switch set to false leaves that call empty, as if the symbol had not been found. The
    // lambdas capture this object by pointer, so it must outlive the poster and stay where it is.
    SkyLightFocusPoster poster(bool withFront = true, bool withPost = true, bool withLookup = true) {
        std::optional<SkyLightFocusPoster::SetFrontProcess> front;
        std::optional<SkyLightFocusPoster::PostEventRecord> post;
        std::optional<SkyLightFocusPoster::GetProcessSerialNumber> lookup;
        if (withFront)
            front = [this](const ProcessSerialNumber* psn, std::uint32_t window, std::uint32_t options) {
                log.push_back("front " + std::to_string(psn->lowLongOfPSN) + " window " + std::to_string(window) + " options " +
                              std::to_string(options));
                return frontStatus;
            };
        if (withPost)
            post = [this](const ProcessSerialNumber*, const std::uint8_t* record) {
                log.push_back(describe(record));
                // Once the scripted statuses run out every post succeeds, so a test lists just the
                // ones it cares about.
                if (recordStatuses.empty()) return 0;
                const auto status = recordStatuses.front();
                recordStatuses.erase(recordStatuses.begin());
                return status;
            };
        if (withLookup)
            lookup = [this](std::int32_t pid, ProcessSerialNumber* psn) {
                log.push_back("lookup " + std::to_string(pid));
                // Puts the pid into the serial number, which lets the front-process log line show
                // that the looked-up process was the one passed on.
                psn->lowLongOfPSN = static_cast<std::uint32_t>(pid);
                return lookupStatus;
            };
        return SkyLightFocusPoster(front, post, lookup, dispatch, kOwnPID);
    }
};

TEST(FocusRecords, RecordsHaveTheirFixedLayout) {
    // Four different bytes make the byte order visible: 0x44 has to land at 0x3C and 0x11 at 0x3F.
    const auto activation = FocusRecords::activationRecord(true, 0x11223344);
    const auto key = FocusRecords::keyRecord(2, 0xA1B2C3D4);
    for (const auto* record : {&activation, &key}) {
        // The byte at 0x04 holds the record's own length, 0xF8 = 248.
        EXPECT_EQ((*record)[0x04], 0xF8);
        EXPECT_EQ(record->size(), 248u);
    }
    EXPECT_EQ(activation[0x08], 0x0D);
    EXPECT_EQ(activation[0x3C], 0x44);
    EXPECT_EQ(activation[0x3F], 0x11);
    EXPECT_EQ(activation[0x8A], 1);
    // The flag byte is 1 for the window gaining the activation and 2 for the one losing it.
    EXPECT_EQ(FocusRecords::activationRecord(false, 1)[0x8A], 2);
    EXPECT_EQ(key[0x08], 2);
    EXPECT_EQ(key[0x3C], 0xD4);
    EXPECT_EQ(key[0x3F], 0xA1);
    EXPECT_EQ(key[0x3A], 0x10);
    for (std::size_t i = 0x20; i <= 0x2F; ++i) EXPECT_EQ(key[i], 0xFF) << i;
    std::size_t nonZero = 0;
    for (auto b : key) nonZero += b != 0;
    // Counting the non-zero bytes catches a stray one anywhere else in the record. All four bytes
    // of the chosen window number are non-zero, so the total of 23 holds.
    EXPECT_EQ(nonZero, 1u + 1 + 16 + 1 + 4);  // length, type, the 0xFF run, 0x3A, the window number
}

TEST(SkyLightFocusPoster, UnusableTargetsAreNoProcessEvenWithCallsMissing) {
    TestDispatch dispatch;
    FakeCalls calls{dispatch};
    auto missing = calls.poster(false, false, false);
    EXPECT_EQ(missing.missingSymbols(),
              (std::vector<std::string>{"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo", "GetProcessForPID"}));
    // A bad target is reported as no process even though every call is missing, so the target is
    // judged first. Zero, negative and own pids are refused, and so is window 0.
    for (auto [pid, window] : std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 5}, {-4, 5}, {kOwnPID, 5}, {77, 0}})
        EXPECT_EQ(missing.post(pid, window, std::nullopt), FocusPostResult::noProcess()) << pid << " " << window;
    EXPECT_EQ(missing.post(77, 5, std::nullopt), FocusPostResult::unavailable());
    auto oneMissing = calls.poster(true, true, false);
    EXPECT_EQ(oneMissing.post(77, 5, std::nullopt), FocusPostResult::unavailable());
    // With even one call missing nothing is sent, not even the lookup, so a sequence can't stop
    // half way for want of a symbol.
    EXPECT_TRUE(calls.log.empty());
}

TEST(SkyLightFocusPoster, PostsInTheDocumentedOrder) {
    TestDispatch dispatch;
    FakeCalls calls{dispatch};
    auto poster = calls.poster();
    // The third argument is the window of the same application that now has the focus. When it
    // equals the target there is nothing to hand over, and just the lookup, the front-process call
    // and the two key records remain.
    EXPECT_EQ(poster.post(77, 5, 5), FocusPostResult::posted());  // same window: no activation records
    EXPECT_EQ(calls.log, (std::vector<std::string>{"lookup 77", "front 77 window 5 options 512", "record 1 window 5 at 0 ms",
                                                   "record 2 window 5 at 0 ms"}));
    calls.log.clear();
    EXPECT_EQ(poster.post(77, 6, 5), FocusPostResult::posted());
    // Moving from window 5 to 6 first deactivates 5, waits 10 ms and then activates 6. Only then
    // come the front-process call and the key records, all at the 10 ms mark.
    EXPECT_EQ(calls.log, (std::vector<std::string>{"lookup 77", "record 13 window 5 flag 2 at 0 ms", "record 13 window 6 flag 1 at 10 ms",
                                                   "front 77 window 6 options 512", "record 1 window 6 at 10 ms",
                                                   "record 2 window 6 at 10 ms"}));
}

TEST(SkyLightFocusPoster, FailuresNameTheCallAndItsCodes) {
    TestDispatch dispatch;
    FakeCalls calls{dispatch};
    auto poster = calls.poster();

    calls.recordStatuses = {-1, 0};
    // Both activation records are sent even when the first fails, and the message gives both
    // codes.
    EXPECT_EQ(poster.post(77, 6, 5), FocusPostResult::failed("activation records -1/0"));
    // One lookup and two records. The attempt ends there, so a failed hand-over doesn't bring the
    // process to the front.
    EXPECT_EQ(calls.log.size(), 3u);  // no front-process call
    calls.log.clear();

    calls.recordStatuses = {0, 5};
    EXPECT_EQ(poster.post(77, 6, std::nullopt), FocusPostResult::failed("make key 0/5"));
    calls.recordStatuses = {5, 0};
    EXPECT_EQ(poster.post(77, 6, std::nullopt), FocusPostResult::failed("make key 5/0"));
    // The 10 ms comes from the single pause in the first post of this test; posts without a
    // previous window add no wait.
    EXPECT_EQ(calls.log.back(), "record 2 window 6 at 10 ms");  // both key records are posted
    calls.frontStatus = -25204;
    EXPECT_EQ(poster.post(77, 6, std::nullopt), FocusPostResult::failed("set front process -25204"));
    calls.lookupStatus = -600;
    // The front-process failure is still set, yet the lookup comes first and its failure alone
    // decides the result.
    EXPECT_EQ(poster.post(77, 6, std::nullopt), FocusPostResult::noProcess());
}

// Against the simulated Mac: the window takes the focus where it stands.
class SimulatedPosterTest : public ::testing::Test {
protected:
    // The symbol override has to go into the profile before it is loaded, and the loader and the
    // launched application come after that. A null argument keeps the profile's own symbols.
    explicit SimulatedPosterTest(const json& privateSymbols = nullptr) : local_(clock_) {
        auto profile = simmac::Machine::readProfile("laptop-14");
        if (!privateSymbols.is_null()) profile["privateSymbols"] = privateSymbols;
        local_.with([&](simmac::Machine& m) { m.loadProfile(profile); });
        machine_ = std::shared_ptr<simmac::MachineAccess>(local_.connect({.pid = kOwnPID, .executablePath = "/x/KelvoryFocusAgent", .name = "KelvoryFocusAgent"}));
        loader_ = std::make_unique<DynamicLoader>(machine_);
        call({{"op", "app.launch"}, {"bundleIdentifier", "com.example.notes"}});
    }

    json call(const json& request) {
        auto reply = machine_->request(request);
        // Records a missing reply as a failure and returns a null value, so the test goes on
        // instead of dereferencing nothing.
        EXPECT_TRUE(reply) << request.dump();
        return reply ? *reply : json();
    }
    // Window numbers in the order the list reports them. Comparing two snapshots shows whether a
    // post moved any window.
    std::vector<int> order() {
        std::vector<int> numbers;
        for (const auto& w : call({{"op", "windows.list"}})) numbers.push_back(w["kCGWindowNumber"].get<int>());
        return numbers;
    }
    int windowOf(int pid) {
        return local_.with([&](simmac::Machine& m) {
            const auto numbers = m.windowServer().windowsOf(pid);
            // Returns 0 when the process has no window, which callers must check before using the
            // number.
            return numbers.empty() ? 0 : numbers.front();
        });
    }
    bool isKey(int number) {
        return local_.with([&](simmac::Machine& m) { return m.windowServer().window(number)->isKey; });
    }

    // The clock is declared before the machine that is built on it. Members are constructed in
    // this order and destroyed in reverse.
    VirtualClock clock_;
    TestDispatch dispatch_;
    simmac::LocalMachine local_;
    std::shared_ptr<simmac::MachineAccess> machine_;
    std::unique_ptr<DynamicLoader> loader_;
};

TEST_F(SimulatedPosterTest, FocusesAWindowWithoutRaisingIt) {
    constexpr int kNotes = 4200107;
    SkyLightFocusPoster poster(*loader_, dispatch_, kOwnPID);
    EXPECT_TRUE(poster.missingSymbols().empty());
    const int number = windowOf(kNotes);
    ASSERT_NE(number, 0);
    // Puts another application in front, so that the later change of the frontmost process can
    // only come from the post.
    call({{"op", "app.activate"}, {"pid", 4200103}});
    ASSERT_EQ(call({{"op", "apps"}})["frontmost"], 4200103);
    // Clears the key state by hand; otherwise the final check could pass on a state left over from
    // launching.
    local_.with([&](simmac::Machine& m) { m.windowServer().window(number)->isKey = false; });
    const auto before = order();

    EXPECT_EQ(poster.post(kNotes, static_cast<std::uint32_t>(number), std::nullopt), FocusPostResult::posted());
    EXPECT_EQ(order(), before);
    EXPECT_EQ(call({{"op", "apps"}})["frontmost"], kNotes);
    EXPECT_TRUE(isKey(number));

    const auto calls = call({{"op", "focuscalls.list"}})["calls"];
    // The lookup, the front-process call and two key records. No previous window was given, so
    // there are no activation records.
    ASSERT_EQ(calls.size(), 4u) << calls.dump();
    EXPECT_EQ(calls[0]["name"], "GetProcessForPID");
    EXPECT_EQ(calls[1]["name"], "_SLPSSetFrontProcessWithOptions");
    // 0x200 is the 512 seen in the fake's log.
    EXPECT_EQ(calls[1]["options"], 0x200);
    for (int i : {2, 3}) {
        EXPECT_TRUE(calls[i]["record"]["valid"]) << calls[i].dump();
        EXPECT_EQ(calls[i]["record"]["window"], number);
        EXPECT_EQ(calls[i]["status"], 0);
    }
}

TEST_F(SimulatedPosterTest, AnExitedOrUnknownProcessIsNoProcessAndStatusesCanBeForced) {
    SkyLightFocusPoster poster(*loader_, dispatch_, kOwnPID);
    EXPECT_EQ(poster.post(999999, 5, std::nullopt), FocusPostResult::noProcess());
    // The two forced statuses are taken by the two key records in turn, which gives the 0/5 in the
    // message.
    call({{"op", "focuscalls.statuses"}, {"name", "SLPSPostEventRecordTo"}, {"statuses", {0, 5}}});
    EXPECT_EQ(poster.post(4200107, 5, std::nullopt), FocusPostResult::failed("make key 0/5"));
    call({{"op", "focuscalls.statuses"}, {"name", "_SLPSSetFrontProcessWithOptions"}, {"statuses", {1000}}});
    EXPECT_EQ(poster.post(4200107, 5, std::nullopt), FocusPostResult::failed("set front process 1000"));
}

class WithoutSkyLightTest : public SimulatedPosterTest {
protected:
    // Builds the same machine with one library absent, so symbol lookup takes its failing path.
    WithoutSkyLightTest()
        : SimulatedPosterTest({{"withoutLibraries", {"/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight"}}}) {}
};

TEST_F(WithoutSkyLightTest, BothSkyLightNamesAreMissingAndPostsAreUnavailable) {
    SkyLightFocusPoster poster(*loader_, dispatch_, kOwnPID);
    // The process lookup is not listed, so it is still found without that library. Two missing
    // calls are enough to make posting unavailable, and the machine records no call at all.
    EXPECT_EQ(poster.missingSymbols(), (std::vector<std::string>{"_SLPSSetFrontProcessWithOptions", "SLPSPostEventRecordTo"}));
    EXPECT_EQ(poster.post(4200107, 5, std::nullopt), FocusPostResult::unavailable());
    EXPECT_TRUE(call({{"op", "focuscalls.list"}})["calls"].empty());
}

// The agent's request handling over a poster that records what reaches it.
struct RecordingPoster final : FocusPosting {
    std::vector<std::string> missing;
    FocusPostResult result = FocusPostResult::posted();
    // Counts the requests that got through, so a test can show that a refusal happened before the
    // poster.
    int posts = 0;
    const std::vector<std::string>& missingSymbols() const override { return missing; }
    // Ignores its arguments and returns whatever result the test has set.
    FocusPostResult post(std::int32_t, std::uint32_t, std::optional<std::uint32_t>) override {
        ++posts;
        return result;
    }
};

TEST(FocusAgentService, AnswersEveryItem) {
    using Error = FocusAgentMessage::ErrorCode;
    auto poster = std::make_shared<RecordingPoster>();
    // Both numbers count as Kelvory's own processes, and a request aimed at either is refused.
    const FocusAgentService service{poster, 500, 400};
    const auto reply = [&](const LineFramer::Item& item) { return service.handle(item); };
    // A line that is too long or can't be read as a request yields no id, so the reply carries
    // none.
    EXPECT_EQ(reply(LineFramer::TooLong{}), FocusAgentMessage::failure(std::nullopt, Error::tooLong));
    EXPECT_EQ(reply(std::string()), FocusAgentMessage::failure(std::nullopt, Error::invalidRequest, "not a request"));
    const auto positive = FocusAgentMessage::failure(5, Error::invalidRequest, "pid and window numbers must be positive");
    EXPECT_EQ(reply(std::string(R"({"id":5,"pid":0,"windowID":9})")), positive);
    EXPECT_EQ(reply(std::string(R"({"id":5,"pid":7,"windowID":0})")), positive);
    // The previous window is optional, as the valid request below shows, but when present it has
    // to be positive like the others.
    EXPECT_EQ(reply(std::string(R"({"id":5,"pid":7,"windowID":9,"sameAppFocusedWindow":0})")), positive);
    const auto own = FocusAgentMessage::failure(6, Error::refusedTarget, "Kelvory's own windows are never focused");
    EXPECT_EQ(reply(std::string(R"({"id":6,"pid":500,"windowID":9})")), own);
    EXPECT_EQ(reply(std::string(R"({"id":6,"pid":400,"windowID":9})")), own);
    // Everything so far was turned away by the service itself.
    EXPECT_EQ(poster->posts, 0);

    // One good request is sent repeatedly while the poster's result changes, so each reply differs
    // only by that result.
    const std::string valid = R"({"id":7,"pid":7,"windowID":9})";
    EXPECT_EQ(reply(valid), FocusAgentMessage::okReply(7));
    poster->result = FocusPostResult::noProcess();
    EXPECT_EQ(reply(valid), FocusAgentMessage::failure(7, Error::noProcess));
    poster->result = FocusPostResult::unavailable();
    EXPECT_EQ(reply(valid), FocusAgentMessage::failure(7, Error::unavailable));
    poster->result = FocusPostResult::failed(std::string(200, 'f'));
    // The failure detail is cut from 200 characters to 160.
    EXPECT_EQ(reply(valid), FocusAgentMessage::failure(7, Error::callFailed, std::string(160, 'f')));
}

}  // namespace
}  // namespace kelvory
