/*
 * Checks where the control socket lives and how a path becomes a Unix-domain socket address. The
 * path tests depend on HOME, so their fixture points it at a fresh folder and puts it back
 * afterwards; HOME belongs to the whole process, so nothing else may rely on it meanwhile. The
 * address tests look first at the returned structure alone, then hand it to real bind and connect
 * calls.
 */
#include "control/ControlSocket.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvory {
namespace {

// A temporary folder, and HOME pointed into it for the test's duration.
class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvory-h9-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string folder_;
    // Empty when HOME was not set at all, so that TearDown can unset it again instead of leaving
    // an empty string.
    std::optional<std::string> savedHome_;
};

TEST_F(TemporaryHome, SocketLivesInTheApplicationSupportFolder) {
    EXPECT_EQ(controlFolderURL(), folder_ + "/Library/Application Support/com.pomerind.kelvory/control");
    EXPECT_EQ(controlSocketPath(), folder_ + "/Library/Application Support/com.pomerind.kelvory/control/kelvory.sock");
}

TEST(ControlSocketAddressTest, PathLimitCountsUTF8Bytes) {
    struct Case {
        std::string path;
        bool hasAddress;
    };
    std::string twoByteChars;
    // U+00E9 takes two bytes in UTF-8, so 51 of them make 102 bytes, and a leading slash brings
    // the path to 103.
    for (int i = 0; i < 51; ++i) twoByteChars += "\u00e9";
    const Case cases[] = {
        {"/" + std::string(102, 'a'), true},    // 103 bytes
        {"/" + std::string(103, 'a'), false},   // 104 bytes
        {"/" + twoByteChars, true},              // 103 bytes, 52 characters
        {"/a" + twoByteChars, false},            // 104 bytes
        {"", false},                             // would name an abstract socket
        {std::string("/tmp/a\0b", 8), false},    // a zero byte would cut the path
        {"relative.sock", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controlSocketAddress(c.path).has_value(), c.hasAddress) << c.path.size() << " bytes";
    }
}

TEST(ControlSocketAddressTest, HoldsThePathThenZeros) {
    const std::string path = "/" + std::string(102, 'p');
    const auto address = controlSocketAddress(path);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->address.sun_family, AF_UNIX);
    // The length covers the whole structure, not just the used part of the path, which is why the
    // bytes after the path must be zero.
    EXPECT_EQ(address->length, sizeof(sockaddr_un));
    EXPECT_EQ(std::memcmp(address->address.sun_path, path.data(), path.size()), 0);
    for (std::size_t i = path.size(); i < sizeof(address->address.sun_path); ++i) {
        EXPECT_EQ(address->address.sun_path[i], '\0') << i;
    }
}

TEST_F(TemporaryHome, BindAndConnectWithTheFullLength) {
    const std::string path = folder_ + "/k.sock";
    const auto address = controlSocketAddress(path);
    ASSERT_TRUE(address);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0)
        << std::strerror(errno);
    // A backlog of one lets the connect below finish without an accept, so a single thread can
    // play both sides.
    ASSERT_EQ(::listen(server, 1), 0);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address->address), address->length), 0)
        << std::strerror(errno);
    ::close(client);
    ::close(server);
}

}  // namespace
}  // namespace kelvory
