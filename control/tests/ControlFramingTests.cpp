/*
 * Checks the framing of control messages, in which a four-byte big-endian length comes before the
 * body. The first tests work on byte strings alone, covering header encoding, length limits and
 * truncated input. The fixture tests then send whole, oversized or cut-off frames through a socket
 * pair and check which wire error the reader or writer reports. The last ones use bare descriptors
 * and pipes to pin down errno results and behaviour away from sockets.
 */
#include "control/ControlFraming.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <expected>
#include <optional>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvory {

// GoogleTest finds this by argument-dependent lookup, so it stays outside the anonymous namespace
// below. Failed comparisons then print the error's text instead of raw bytes.
void PrintTo(const ControlWireError& error, std::ostream* out) { *out << error.description(); }

namespace {

using Kind = ControlWireError::Kind;

// The error of a result, none when it succeeded.
template <class T, class E>
std::optional<E> failure(const std::expected<T, E>& result) {
    // Calling error() on a successful result is undefined, so success becomes an empty optional,
    // which never equals an error and simply fails the comparison. E is deduced, so this also
    // serves results whose error is compared with plain errno values.
    if (result) return std::nullopt;
    return result.error();
}

std::string header(std::uint32_t length) {
    // Built from iterators because a header usually contains zero bytes, which would cut short a
    // string made from a C pointer.
    const auto bytes = controlFrameHeader(length);
    return std::string(bytes.begin(), bytes.end());
}

// A connected pair of stream sockets, closed at the end of the test.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    void TearDown() override {
        for (int& fd : fds_) closeEnd(fd);
    }
    static void closeEnd(int& fd) {
        if (fd >= 0) ::close(fd);
        // Resetting through the reference lets a test close one end early; TearDown then skips it
        // instead of closing a descriptor number that may have been reused.
        fd = -1;
    }
    int& reader() { return fds_[0]; }
    int& writer() { return fds_[1]; }
    // Sends raw bytes without adding a header, so tests can craft broken frames. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void send(std::string_view bytes) { ASSERT_TRUE(writeAll(bytes, writer())); }

    int fds_[2] = {-1, -1};
};

TEST(ControlWireErrorTest, TextForms) {
    EXPECT_EQ(ControlWireError::tooLarge(70000).description(), "tooLarge(70000)");
    EXPECT_EQ(ControlWireError::system(54).description(), "system(54)");
    EXPECT_EQ(ControlWireError::closed().description(), "closed");
    EXPECT_EQ(ControlWireError::timedOut().description(), "timedOut");
    EXPECT_EQ(ControlWireError::malformed().description(), "malformed");
}

TEST(ControlFrameTest, HeaderIsBigEndian) {
    EXPECT_EQ(header(0), std::string("\0\0\0\0", 4));
    // 65536 is 0x00010000, hence 00 01 00 00. The explicit length of 4 keeps the zero bytes in the
    // expected string.
    EXPECT_EQ(header(65536), std::string("\0\1\0\0", 4));
    EXPECT_EQ(header(0x01020304), "\x01\x02\x03\x04");
    EXPECT_EQ(header(0xFFFFFFFF), "\xFF\xFF\xFF\xFF");
    // Every byte here has its top bit set, so sign extension while rebuilding the length would
    // show up.
    const auto bytes = controlFrameHeader(0xA1B2C3D4);
    EXPECT_EQ(controlFrameLength(bytes), 0xA1B2C3D4u);
    EXPECT_EQ(controlFrame("{}").value_or(""), header(2) + "{}");
}

struct BodyCase {
    std::string bytes;
    std::uint32_t limit;
    std::variant<std::string, ControlWireError> expected;
};

TEST(ControlFrameTest, BodyFromBytesHonoursTheLimit) {
    // The limit is inclusive: 65536 passes and 65537 doesn't. The two oversized replies carry no
    // body yet give tooLarge rather than closed, so the length is judged before the body is looked
    // for. Bytes past the stated length are ignored ("abcdef" with length 3 gives "abc"), while a
    // short header or body counts as closed.
    const BodyCase cases[] = {
        {header(65536) + std::string(65536, 'x'), kControlRequestLimit, std::string(65536, 'x')},
        {header(65537) + std::string(65537, 'x'), kControlRequestLimit, ControlWireError::tooLarge(65537)},
        {header(67108865), kControlReplyLimit, ControlWireError::tooLarge(67108865)},
        {header(0xFFFFFFFF), kControlReplyLimit, ControlWireError::tooLarge(0xFFFFFFFF)},
        {header(0), kControlRequestLimit, std::string()},
        {header(3) + "abcdef", kControlRequestLimit, std::string("abc")},
        {std::string("\0\0", 2), kControlRequestLimit, ControlWireError::closed()},
        {header(5) + "abc", kControlRequestLimit, ControlWireError::closed()},
    };
    for (const auto& c : cases) {
        const auto body = controlFrameBody(c.bytes, c.limit);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(body) << body.error().description();
            EXPECT_EQ(*body, *text);
        } else {
            ASSERT_FALSE(body);
            EXPECT_EQ(body.error(), std::get<ControlWireError>(c.expected));
        }
    }
}

TEST_F(SocketPair, MessageRoundTripsAtTheLimit) {
    const std::string body(kControlRequestLimit, 'b');
    // Writes from a second thread because the frame may not fit in the socket's buffer, and a
    // write with nobody reading could then block forever.
    std::thread writing([&] { EXPECT_TRUE(writeControlMessage(body, writer())); });
    const auto read = readControlMessage(reader(), kControlRequestLimit);
    writing.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, body);
}

TEST_F(SocketPair, OverTheLimitStopsAfterTheHeader) {
    send(header(65537) + "!");
    const auto read = readControlMessage(reader(), kControlRequestLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ControlWireError::tooLarge(65537));
    // Not a byte of the body was taken.
    EXPECT_EQ(readExactly(1, reader()).value_or(""), "!");
}

TEST_F(SocketPair, ReplyOverSixtyFourMebibytesIsRefused) {
    // Only the header is sent and the writer stays open, so the refusal has to come from the
    // length alone; waiting for a body would hang.
    send(header(kControlReplyLimit + 1));
    const auto reply = receiveReply(reader());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ControlWireError::tooLarge(kControlReplyLimit + 1));
}

TEST_F(SocketPair, EmptyBodyIsMalformed) {
    // The framing itself accepts a zero length and yields an empty body. The error comes from
    // decoding that body as a request.
    send(header(0));
    const auto request = receiveRequest(reader());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), ControlWireError::malformed());
}

TEST_F(SocketPair, UndecodableRecordsAreMalformed) {
    // Both bodies are well-formed JSON in valid frames, so the failure lies in turning them into
    // records.
    const std::string body = R"({"version":1,"arguments":["status"]})";
    ASSERT_TRUE(writeControlMessage(body, writer()));
    EXPECT_EQ(failure(receiveRequest(reader())), ControlWireError::malformed());

    ASSERT_TRUE(writeControlMessage(R"({"ok":true})", writer()));
    EXPECT_EQ(failure(receiveReply(reader())), ControlWireError::malformed());
}

TEST_F(SocketPair, RecordsTravelInFrames) {
    const ControlRequest request{1, {"help", "utility"}, false};
    ASSERT_TRUE(writeControlMessage(request.encoded().value(), writer()));
    const auto received = receiveRequest(reader());
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, request);

    ControlReply reply = ControlReply::success(ControlValue::object({{"saved", "/tmp/x.png"}}));
    reply.attachment = std::vector<std::uint8_t>{1, 2, 3};
    ASSERT_TRUE(writeControlMessage(reply.encoded().value(), writer()));
    const auto back = receiveReply(reader());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
}

TEST_F(SocketPair, PeerClosingInsideTheHeaderIsClosed) {
    send(std::string("\0\0", 2));
    // The close is what ends the read: with two of four header bytes sent and the writer still
    // open, the reader would go on waiting.
    closeEnd(writer());
    const auto read = readControlMessage(reader(), kControlRequestLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ControlWireError::closed());
}

TEST_F(SocketPair, PeerClosingInsideTheBodyIsClosed) {
    // The header promises ten bytes and three arrive before the close.
    send(header(10) + "abc");
    closeEnd(writer());
    EXPECT_EQ(failure(readControlMessage(reader(), kControlRequestLimit)),
              ControlWireError::closed());
}

TEST_F(SocketPair, ExpiredReceiveTimeoutIsTimedOut) {
    // The writer stays open and silent, so only the receive timeout can end this read, and it must
    // not be reported as closed.
    ASSERT_TRUE(setControlSocketTimeouts(reader(), 0.001, 0.001));
    const auto read = readControlMessage(reader(), kControlRequestLimit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ControlWireError::timedOut());
}

TEST_F(SocketPair, WouldBlockIsTimedOutForReadsAndWrites) {
    ASSERT_EQ(::fcntl(reader(), F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(failure(readExactly(4, reader())), ControlWireError::timedOut());

    ASSERT_EQ(::fcntl(writer(), F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(1 << 20, 'x');
    // Starts out as a success, which lets the loop begin. Nobody reads, so the socket buffer fills
    // and a write fails well before the 64 MiB the loop could send.
    ControlWireResult<void> written;
    for (int i = 0; i < 64 && written; ++i) written = writeAll(chunk, writer());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ControlWireError::timedOut());
}

TEST_F(SocketPair, WritingToAVanishedPeerIsEPIPEWithoutASignal) {
    closeEnd(reader());
    // A SIGPIPE would end this test process.
    const auto written = writeControlMessage("{}", writer());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ControlWireError::system(EPIPE));
}

TEST(ControlFramingTest, BadDescriptorIsASystemError) {
    EXPECT_EQ(failure(readExactly(1, -1)), ControlWireError::system(EBADF));
    EXPECT_EQ(failure(writeAll("x", -1)), ControlWireError::system(EBADF));
}

TEST(ControlFramingTest, ZeroBytesNeedNoDescriptor) {
    // With nothing to transfer, the invalid descriptor is never reported; the same -1 gives EBADF
    // as soon as one byte is asked for.
    EXPECT_EQ(readExactly(0, -1).value_or("?"), "");
    EXPECT_TRUE(writeAll("", -1));
}

TEST(ControlFramingTest, WorksOverAPipeToo) {
    int fds[2];
    // Socket-only calls such as send() fail on a pipe with ENOTSOCK, so reading and writing must
    // not depend on them. The nine bytes of this frame fit in the pipe's buffer, so one thread can
    // write and then read.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_TRUE(writeControlMessage("hello", fds[1]));
    EXPECT_EQ(readControlMessage(fds[0], 16).value_or("?"), "hello");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ControlFramingTest, TimeoutsRefuseNonsense) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Either argument can be the bad one: negative and NaN values are both rejected with EINVAL.
    EXPECT_EQ(failure(setControlSocketTimeouts(fds[0], -1, 10)), EINVAL);
    EXPECT_EQ(failure(setControlSocketTimeouts(fds[0], 10, std::nan(""))), EINVAL);
    EXPECT_TRUE(setControlSocketTimeouts(fds[0], 10, 60));
    // 1e300 is accepted although no integer seconds field can hold it. Converting such a double
    // directly is undefined in C++, so it has to be bounded first.
    EXPECT_TRUE(setControlSocketTimeouts(fds[0], 1e300, 0));
    ::close(fds[0]);
    ::close(fds[1]);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The values are valid here, so the error comes from the descriptor: a pipe has no socket
    // options.
    EXPECT_EQ(failure(setControlSocketTimeouts(pipeFds[0], 10, 10)), ENOTSOCK);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
}  // namespace kelvory
