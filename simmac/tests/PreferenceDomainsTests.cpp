/*
 * Checks how FilePreferenceDomains keeps each domain as a JSON file, using real files in a
 * temporary folder made for each test and removed after it. The tests also reach those files
 * directly through pathOf(), to plant contents or a FIFO before the class reads them.
 */
#include "simmac/PreferenceDomains.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace kelvory::simmac {
namespace {

namespace fs = std::filesystem;

class FilePreferenceDomainsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "simmac-domains-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so pattern holds the real folder
        // name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string pathOf(const std::string& domain) const { return folder_ + "/" + domain + ".json"; }

    std::string folder_;
};

TEST_F(FilePreferenceDomainsTest, KeysAreReadWrittenAndRemovedKeepingOthers) {
    FilePreferenceDomains domains(folder_);
    // The temporary stream is closed at the end of this statement, so the contents are in the file
    // before write() reads them.
    std::ofstream(pathOf("com.example.app")) << R"({"kept": 1})";
    domains.write("com.example.app", "NSStatusItem Preferred Position Item-0", 120.0);
    EXPECT_EQ(domains.number("com.example.app", "NSStatusItem Preferred Position Item-0"), 120.0);
    EXPECT_EQ(domains.number("com.example.app", "kept"), 1.0);
    domains.remove("com.example.app", "kept");
    EXPECT_EQ(domains.all("com.example.app"), (nlohmann::json{{"NSStatusItem Preferred Position Item-0", 120.0}}));
}

TEST_F(FilePreferenceDomainsTest, AFifoInPlaceOfADomainFileIsNotWaitedOn) {
    FilePreferenceDomains domains(folder_);
    const std::string path = pathOf("com.example.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until someone writes. Run on a second thread, a blocked
    // read turns into a failure after 20 seconds instead of hanging the whole test.
    auto reading = std::async(std::launch::async, [&] {
        auto value = domains.read("com.example.fifo", "key");
        domains.write("com.example.fifo", "key", true);
        return value;
    });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the reader stuck in open() go (as often as it gets stuck) before failing.
        do {
            // A non-blocking open for writing succeeds only while a reader has the FIFO open or is
            // waiting to; it lets that reader go, and closing it gives the reader end of file.
            // This must go on until the task is done, because the future's destructor waits for
            // it.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        } while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
        FAIL() << "reading the domain waited on the FIFO";
    }
    EXPECT_FALSE(reading.get());
    struct stat info {};
    // lstat looks at the entry itself and would not follow a link to a regular file elsewhere.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the write put a regular file in its place";
    EXPECT_EQ(domains.boolean("com.example.fifo", "key"), true);
}

}  // namespace
}  // namespace kelvory::simmac
