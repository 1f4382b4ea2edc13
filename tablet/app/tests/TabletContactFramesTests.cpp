/*
 * Tests the path of a trackpad frame from raw records to the main thread. The first tests feed
 * hand-built records straight to the reading functions and check field values, layout consistency
 * and which contacts count as touching. The fixture then drives a reader through a fake library: a
 * frame is delivered on the framework's side, passes or fails the prefilter in the shared thread
 * state, and reaches onFrame once the main queue runs. Starting, stopping, forward reasons and a
 * broken layout are checked by counting what arrives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "tablet/app/TabletContactRecords.hpp"
#include "tablet/app/TabletMultitouch.hpp"
#include "tablet/app/tests/TabletFakes.hpp"

namespace kelvory {
namespace {

using Layout = TabletContactRecordLayout;

TEST(TabletContactRecordsTest, ReadsTheFieldsOfEachRecord) {
    FrameRecords records(7, 100.0);
    records.add({5, 4, 0.25f, 0.75f, 0.5f, 12.0f, 0.9f});
    records.add({6, 3, 0.5f, 0.5f, 0.4f, std::numeric_limits<float>::quiet_NaN(), 1.0f});
    // The callback stamp 100.2 lies within a second of the records' 100.0, so the layout passes.
    // That stamp becomes the frame's time, and the last argument, 3.0, its arrival.
    const auto raw = readContactRecords(records.data(), records.count(), 100.2, 7, 3.0);
    ASSERT_TRUE(raw.consistent);
    ASSERT_EQ(raw.contacts.size(), 2u);
    EXPECT_EQ(raw.contacts[0], (TabletRawContact{5, 4, 0.25f, 0.75f, 0.5f, 12.0f, 0.9f}));
    const auto frame = touchFrame(raw);
    EXPECT_EQ(frame.contacts, (std::vector<TouchContact>{{5, {0.25, 0.75}}, {6, {0.5, 0.5}}}));
    EXPECT_EQ(frame.readings.at(6).pressure, 0.0) << "a reading that is not finite becomes 0";
    EXPECT_EQ(frame.readings.at(5).size, 0.5);
    EXPECT_EQ(frame.time, 100.2);
    EXPECT_EQ(frame.arrival, 3.0);
}

// The first record is the same in each case, so the verdict hangs on the second record's frame
// number and stamp or on the callback's stamp. Stamps within a frame must match exactly, while the
// first may differ from the callback's by less than one second: 101.0 against 100.0 fails, the
// next double below 101.0 passes.
TEST(TabletContactRecordsTest, LayoutCheck) {
    struct Case {
        const char* what;
        std::int32_t secondFrame;
        double secondStamp;
        double callbackStamp;
        bool consistent;
    } cases[] = {
        {"matching", 7, 100.0, 100.5, true},
        {"another frame number", 8, 100.0, 100.5, false},
        {"a timestamp off by the least amount", 7, std::nextafter(100.0, 101.0), 100.5, false},
        {"first timestamp a second away", 7, 100.0, 101.0, false},
        {"first timestamp just under a second away", 7, 100.0, std::nextafter(101.0, 0.0), true},
    };
    for (const Case& c : cases) {
        FrameRecords records(7, 100.0);
        records.add({1, 4, 0.5f, 0.5f});
        records.add({2, 4, 0.5f, 0.5f}, c.secondFrame, c.secondStamp);
        const auto raw = readContactRecords(records.data(), 2, c.callbackStamp, 7, 0);
        EXPECT_EQ(raw.consistent, c.consistent) << c.what;
        EXPECT_EQ(raw.contacts.empty(), !c.consistent) << c.what;
    }
    // These records agree with each other and with the callback, which leaves the count as the
    // sole cause: 32 contacts are accepted, 33 are not.
    FrameRecords many(1, 0);
    for (int i = 0; i < 33; ++i) many.add({i, 4, 0.5f, 0.5f});
    EXPECT_FALSE(readContactRecords(many.data(), 33, 0, 1, 0).consistent);
    EXPECT_TRUE(readContactRecords(many.data(), 32, 0, 1, 0).consistent);
    // A null pointer with a count of 5 reads as an empty frame, not as a broken layout, so it must
    // not stop the reader.
    const auto null = readContactRecords(nullptr, 5, 0, 1, 0);
    EXPECT_TRUE(null.consistent);
    EXPECT_TRUE(null.contacts.empty());
}

// States 3 and 4 touch and 5 doesn't. Positions may overshoot the 0 to 1 range a little: -0.09 and
// 1.09 still count, -0.11 and 1.11 don't, nor does a coordinate that is not finite.
TEST(TabletContactRecordsTest, TouchingContacts) {
    struct Case {
        std::int32_t state;
        float x, y;
        bool touching;
    } cases[] = {
        {3, 0.5f, -0.09f, true}, {4, 0.5f, 1.09f, true},  {4, -0.11f, 0.5f, false}, {3, 0.5f, 1.11f, false},
        {5, 0.5f, 0.5f, false},  {4, std::numeric_limits<float>::infinity(), 0.5f, false},
        {4, 0.5f, std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isTouching({1, c.state, c.x, c.y}), c.touching) << c.state << " " << c.x << "," << c.y;
    }
}

class TabletMultitouchTest : public ::testing::Test {
protected:
    TestDispatch dispatch;
    std::shared_ptr<FakeMultitouchLibrary> library = std::make_shared<FakeMultitouchLibrary>();
    // A fresh state for each test, not shared(), because the prefilter remembers whether a first
    // touch has come and would carry that from test to test.
    std::shared_ptr<TabletTrackpadThreadState> state = std::make_shared<TabletTrackpadThreadState>();
    std::shared_ptr<TabletMultitouch> reader =
        std::make_shared<TabletMultitouch>(library, state, dispatch.mainQueue(), dispatch.clock());
    std::vector<TabletTouchFrame> frames;
    int broken = 0;
    std::int32_t frameNumber = 0;

    void SetUp() override {
        reader->onFrame = [this](const TabletTouchFrame& f) { frames.push_back(f); };
        reader->onLayoutBroken = [this] { ++broken; };
    }

    // Delivers one frame from the framework's side and lets the main queue run.
    void deliver(std::vector<TabletRawContact> contacts) {
        // Records and callback get the same number and stamp, for example 3 and 0.03, so these
        // frames pass the layout check.
        ++frameNumber;
        FrameRecords records(frameNumber, frameNumber * 0.01);
        for (const auto& c : contacts) records.add(c);
        library->deliver(records.data(), records.count(), frameNumber * 0.01, frameNumber);
        dispatch.runUntilIdle();
    }
    static TabletRawContact at(int id, float x, float y) { return {id, 4, x, y, 0.5f, 0, 1}; }
};

TEST_F(TabletMultitouchTest, StartAndStop) {
    ASSERT_TRUE(reader->start());
    EXPECT_TRUE(reader->isRunning());
    EXPECT_TRUE(reader->start()) << "already running";
    EXPECT_EQ(library->starts, 1);

    // Shares the library and thread state with the first reader, so it is refused until that one
    // stops.
    auto other = std::make_shared<TabletMultitouch>(library, state, dispatch.mainQueue(), dispatch.clock());
    EXPECT_FALSE(other->start()) << "one reader at a time";

    deliver({at(1, 0.5f, 0.05f)});
    reader->stop();
    EXPECT_FALSE(library->callback);
    EXPECT_TRUE(reader->currentContacts().empty());
    EXPECT_TRUE(other->start());

    auto failing = std::make_shared<FakeMultitouchLibrary>();
    // The device start itself fails here, after the callback was registered, so start() has to
    // undo the registration.
    failing->startStatus = -1;
    TabletMultitouch refused(failing, std::make_shared<TabletTrackpadThreadState>(), dispatch.mainQueue(),
                             dispatch.clock());
    EXPECT_FALSE(refused.start());
    EXPECT_FALSE(failing->callback) << "the callback is unregistered again";
    TabletMultitouch missing(nullptr, std::make_shared<TabletTrackpadThreadState>(), dispatch.mainQueue(),
                             dispatch.clock());
    EXPECT_FALSE(missing.start());
}

TEST_F(TabletMultitouchTest, PrefilterForwardsOnlyEdgeTouchesWithoutAReason) {
    ASSERT_TRUE(reader->start());
    deliver({at(1, 0.5f, 0.6f)});  // the first touch ever flows
    deliver({});
    EXPECT_EQ(frames.size(), 2u);

    // The touch is judged where it begins: moving down to 0.1, inside the band, doesn't revive it,
    // and even its lift is dropped.
    deliver({at(2, 0.5f, 0.6f)});  // high up: dropped, until it lifts
    deliver({at(2, 0.5f, 0.1f)});
    deliver({});
    EXPECT_EQ(frames.size(), 2u);
    // Five frames were delivered so far, but the three dropped ones never reached the count.
    EXPECT_EQ(reader->verifiedFrames(), 2);

    // Starts at the height of startBand, so its later frame at 0.5 and its lift flow too: 2 + 3 =
    // 5.
    deliver({at(3, 0.5f, 0.12f)});  // in the bottom band
    deliver({at(3, 0.6f, 0.5f)});
    deliver({});
    EXPECT_EQ(frames.size(), 5u);

    deliver({at(4, 0.5f, 0.05f), at(5, 0.6f, 0.05f)});  // two fingers never start a swipe
    // One finger remains, yet the touch stays dropped because it began with two.
    deliver({at(4, 0.5f, 0.05f)});
    EXPECT_EQ(frames.size(), 5u);
    EXPECT_EQ(reader->currentContacts().size(), 1u) << "dropped frames still update the contacts";
}

// The five frames are two from the first touch and three from the second, whose last two come
// after the reason is gone. The third touch starts at 0.6 with no reason held and is dropped.
TEST_F(TabletMultitouchTest, ReasonsForwardEverythingAndTheTouchInProgressOutlivesThem) {
    ASSERT_TRUE(reader->start());
    deliver({at(1, 0.5f, 0.6f)});
    deliver({});
    reader->addForwardReason(TabletMultitouch::ForwardReason::drawing);
    deliver({at(2, 0.5f, 0.6f)});
    reader->removeForwardReason(TabletMultitouch::ForwardReason::drawing);
    deliver({at(2, 0.5f, 0.7f)});
    deliver({});
    deliver({at(3, 0.5f, 0.6f)});
    EXPECT_EQ(frames.size(), 5u);
}

TEST_F(TabletMultitouchTest, ABrokenLayoutStopsReadingForGood) {
    LogCapture log;
    ASSERT_TRUE(reader->start());
    FrameRecords records(9, 1.0);
    records.add(at(1, 0.5f, 0.5f));
    // The second record says frame 10 while the first record and the callback say 9, which breaks
    // the layout.
    records.add(at(2, 0.5f, 0.5f), 10, 1.0);
    library->deliver(records.data(), 2, 1.0, 9);
    dispatch.runUntilIdle();
    EXPECT_EQ(broken, 1);
    EXPECT_TRUE(reader->layoutBroken());
    EXPECT_FALSE(reader->isRunning());
    EXPECT_TRUE(log.contains("MultitouchSupport contact layout check failed (frame 9); trackpad reading stopped"));
    EXPECT_FALSE(reader->start());
    // stop() must not clear the broken state, or the next start would read records in a layout
    // already found wrong.
    reader->stop();
    EXPECT_FALSE(reader->start());
}

TEST_F(TabletMultitouchTest, FramesPostedBeforeStopAreDropped) {
    ASSERT_TRUE(reader->start());
    FrameRecords records(1, 0.0);
    records.add(at(1, 0.5f, 0.05f));
    // Delivered without the fixture's helper, which would run the main queue at once. The frame is
    // thus still queued when stop() is called.
    library->deliver(records.data(), 1, 0.0, 1);
    reader->stop();
    dispatch.runUntilIdle();
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(reader->verifiedFrames(), 0);
}

}  // namespace
}  // namespace kelvory
