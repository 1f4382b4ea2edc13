#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fan-control/tests/TempFolder.hpp"
#include "fan-helper/daemon/ExecutableWatcher.hpp"
#include "platform/dispatch/SystemDispatch.hpp"
#include "platform/dispatch/TestDispatch.hpp"
#include "platform/oslog/LogCapture.hpp"
#include "platform/testing/ProcessTesting.hpp"

namespace kelvory {
namespace {

using namespace std::chrono_literals;

struct WatchedFile {
    testing::TempFolder folder;
    std::string path = folder / "KelvoryFanHelper";
    std::atomic<int> replaced = 0;
    WatchedFile() { std::ofstream(path) << "build 1"; }
    std::shared_ptr<ExecutableWatcher> watcher(DispatchEnvironment& dispatch) {
        return ExecutableWatcher::make(dispatch, path, [this](const std::string&) { ++replaced; });
    }
};

TEST(ExecutableWatcher, AFileLinkedBackIsNotAReplacementButATouchIs) {
    WatchedFile file;
    LogCapture capture;
    auto watcher = file.watcher(SystemDispatch::shared());
    watcher->start();
    ASSERT_TRUE(testing::eventually([&] { return capture.contains("watching the helper's executable"); }));

    // Removed and the very same file linked back: one unreadable line, then readable again.
    const std::string kept = file.folder / "kept";
    ASSERT_EQ(::link(file.path.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::unlink(file.path.c_str()), 0);
    // The file event usually tells first; on a loaded machine the periodic check may beat it.
    ASSERT_TRUE(testing::eventually([&] { return capture.contains("can't read the helper's executable ("); }));
    ASSERT_EQ(::link(kept.c_str(), file.path.c_str()), 0);
    ASSERT_TRUE(testing::eventually([&] { return capture.contains("the helper's executable reads again, unchanged"); }));
    EXPECT_EQ(file.replaced.load(), 0);
    EXPECT_EQ(watcher->stateText(), "current");

    // Touched: a new modification time counts as another file.
    const timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), times, 0), 0);
    ASSERT_TRUE(testing::eventually([&] { return file.replaced.load() == 1; }));
    EXPECT_TRUE(capture.contains("executable replaced (file event; was inode ") ||
                capture.contains("executable replaced (timer; was inode "));
    EXPECT_TRUE(watcher->checkNow("client connected"));
    EXPECT_EQ(file.replaced.load(), 1);
}

TEST(ExecutableWatcher, WaitsUntilTwoReadsASecondApartAgree) {
    WatchedFile file;
    TestDispatch dispatch;
    auto watcher = file.watcher(dispatch);
    const auto start = dispatch.clock().uptime();
    EXPECT_TRUE(watcher->waitUntilStable(5));
    EXPECT_EQ(toSeconds(dispatch.clock().uptime() - start), 1.0);

    // A file that changes between every read never settles.
    TestDispatch changing;
    auto restless = file.watcher(changing);
    int round = 0;
    const auto begin = changing.clock().uptime();
    // Twice a virtual second the file grows, so no two reads a second apart agree.
    auto timer = TimerSource::repeating(changing.makeSerialQueue("writer"), 0.5, 0, [&] {
        std::ofstream(file.path) << std::string(static_cast<std::size_t>(++round), 'x');
    });
    EXPECT_FALSE(restless->waitUntilStable(5));
    EXPECT_GE(toSeconds(changing.clock().uptime() - begin), 5.0);
    timer->cancel();
}

}  // namespace
}  // namespace kelvory
