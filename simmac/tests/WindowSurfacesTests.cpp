// Windows' shared pixel surfaces: what simmac accepts from an owner, what it composites, and
// that no client can make it read outside what it mapped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/dispatch/VirtualClock.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/ui/Renderer.hpp"
#include "simmac/DescriptorPassing.hpp"
#include "simmac/LocalMachine.hpp"

namespace kelvory::simmac {
namespace {

using nlohmann::json;

// Both have an alpha of ff in the top byte. Pixels decoded from a PNG are or-ed with 0xff000000
// before they are compared with these, so only the colour channels decide.
constexpr std::uint32_t red = 0xffff0000, blue = 0xff0000ff;

// A request with a descriptor beside it, as the in-process line hands it over.
std::expected<json, SimmacError> pass(MachineAccess& access, const json& request, int descriptor) {
    // Passing a descriptor is an interface apart from MachineAccess, so a connection without it
    // gives a refused error here instead of a null dereference.
    auto* passing = dynamic_cast<DescriptorPassing*>(&access);
    if (!passing) return std::unexpected(SimmacError{SimmacError::Kind::refused, "no descriptors here"});
    return passing->requestPassing(request, descriptor);
}

// A sealed memfd of `bytes`, mapped writable for the test to draw into.
struct Memory {
    int fd = -1;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    // The size is set before the seals, since F_SEAL_GROW would make ftruncate fail on the still
    // empty file. F_SEAL_SEAL then stops the set of seals from being changed. With `seals` 0 the
    // file stays resizable, which the refusal test needs.
    Memory(std::size_t size, unsigned seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) : bytes(size) {
        fd = ::memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        if (seals) {
            EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, seals), 0);
        }
        pixels = static_cast<std::uint32_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~Memory() {
        ::munmap(pixels, bytes);
        ::close(fd);
    }
    // Writes straight into the shared mapping and sends no request, so the machine learns of the
    // new pixels only through a later window.damage.
    void fill(std::uint32_t colour) { std::fill(pixels, pixels + bytes / 4, colour); }
};

// Two clients share one machine: app_ (pid 77) opens the 4 by 4 window that the tests attach
// surfaces to, and tool_ (pid 900) takes screenshots and plays the process that doesn't own it.
class WindowSurfacesTest : public ::testing::Test {
protected:
    WindowSurfacesTest() : local_(clock_) {
        local_.with([&](Machine& m) { m.loadProfile(Machine::readProfile("laptop-14")); });
        tool_ = local_.connect({.pid = 900, .name = "simmac"});
        app_ = local_.connect({.pid = 77, .name = "Example"});
        (void)app_->request({{"op", "hello"}, {"bundleIdentifier", "com.example"}, {"name", "Example"}});
        window_ = (*app_->request({{"op", "window.open"}, {"title", "Panel"}, {"style", json::array()},
                                   {"frame", {{"x", 100}, {"y", 100}, {"width", 4}, {"height", 4}}}}))["number"];
    }
    // The stride is in bytes: 4 pixels of 4 bytes make 16. Nothing is checked here, so the refusal
    // cases can build bad geometry with it too.
    json surfaceRequest(int width, int height, int stride, double scale = 1) {
        return {{"op", "window.surface"}, {"window", window_}, {"width", width}, {"height", height},
                {"stride", stride},       {"scale", scale}};
    }
    // Reads what the machine holds for the window, not the owner's memory. It is empty while the
    // window has no surface, which is how the tests see a refusal or a close.
    std::optional<std::uint32_t> pixel(int x, int y) {
        return local_.with([&](Machine& m) { return m.surfaces().pixel(window_, x, y); });
    }

    // The order matters: local_ is built from clock_, and members are destroyed in reverse, so the
    // connections go first, then the machine, then its clock.
    VirtualClock clock_;
    LocalMachine local_;
    std::unique_ptr<MachineAccess> tool_, app_;
    int window_ = 0;
};

TEST_F(WindowSurfacesTest, OnlyTheNamedRectanglesReachTheScreenAndTheScreenshotReadsThem) {
    Memory memory(4 * 4 * 4);
    memory.fill(red);
    ASSERT_TRUE(pass(*app_, surfaceRequest(4, 4, 16), memory.fd).has_value());
    EXPECT_EQ(pixel(3, 3), red) << "the whole surface counts when it is handed over";

    // The owner draws the next frame; until it names the damage the screen keeps the last one.
    memory.fill(blue);
    EXPECT_EQ(pixel(0, 0), red);
    // The first rectangle covers 4 pixels. The second starts at the last pixel and runs past the
    // edge, so clipping leaves only (3,3): 4 + 1 = 5.
    auto copied = app_->request({{"op", "window.damage"}, {"window", window_}, {"rects", {{0, 0, 2, 2}, {3, 3, 9, 9}}}});
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ((*copied)["pixels"], 5) << "clipped to the surface";
    EXPECT_EQ(pixel(0, 0), blue);
    EXPECT_EQ(pixel(1, 1), blue);
    EXPECT_EQ(pixel(2, 2), red);
    EXPECT_EQ(pixel(3, 3), blue);

    // A screenshot gets the composited pixels as a picture.
    auto contents = tool_->request({{"op", "screen.contents"}});
    ASSERT_TRUE(contents.has_value());
    // Pictures are keyed by the window's number as decimal text, each a PNG in base64.
    const std::string text = (*contents)["windows"][std::to_string(window_)];
    const auto bytes = base64Decoded(text);
    ASSERT_TRUE(bytes);
    const auto picture = ui::decodePNG(*bytes);
    ASSERT_TRUE(picture) << picture.error();
    ASSERT_EQ(picture->width, 4);
    EXPECT_EQ(picture->at(0, 0) | 0xff000000, blue);
    EXPECT_EQ(picture->at(2, 2) | 0xff000000, red);

    // Closing the window lets the surface go.
    ASSERT_TRUE(app_->request({{"op", "window.close"}, {"number", window_}}).has_value());
    EXPECT_FALSE(tool_->request({{"op", "screen.contents"}})->at("windows").contains(std::to_string(window_)));
    EXPECT_FALSE(pixel(0, 0));
}

TEST_F(WindowSurfacesTest, SurfacesThatCouldFaultOrLieAreRefused) {
    Memory sealed(64 * 64 * 4);
    Memory unsealed(64 * 64 * 4, 0);
    Memory small(16 * 4);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // Rows of 64 pixels need 256 bytes, so a stride of 128 is too short. 63 pixels need 252, so
    // 254 is long enough but not divisible by 4. A height of 2^40 would become 0 if cut to 32
    // bits, so it has to be refused before any narrowing.
    struct Case {
        const char* what;
        int fd;
        json request;
    } cases[] = {
        {"an unsealed file could shrink under the mapping", unsealed.fd, surfaceRequest(64, 64, 256)},
        {"a file smaller than its pixels", small.fd, surfaceRequest(64, 64, 256)},
        {"a row wider than its stride", sealed.fd, surfaceRequest(64, 64, 128)},
        {"a stride that is no whole number of pixels", sealed.fd, surfaceRequest(63, 64, 254)},
        {"a side beyond the largest", sealed.fd, surfaceRequest(20000, 1, 80000)},
        {"no pixels", sealed.fd, surfaceRequest(0, 64, 256)},
        {"a scale of zero", sealed.fd, surfaceRequest(64, 64, 256, 0)},
        {"a geometry past 32 bits", sealed.fd,
         {{"op", "window.surface"}, {"window", window_}, {"width", 64}, {"height", 1ll << 40}, {"stride", 256}, {"scale", 1}}},
        {"a pipe", pipeEnds[0], surfaceRequest(1, 1, 4)},
        {"another process's window", sealed.fd, json(nullptr)},
    };
    for (auto& c : cases) {
        auto* access = app_.get();
        json request = c.request;
        // A null request marks the ownership case: valid geometry and a sealed file, sent over the
        // tool's connection for the app's window.
        if (request.is_null()) {
            request = surfaceRequest(64, 64, 256);
            access = tool_.get();
        }
        auto reply = pass(*access, request, c.fd);
        EXPECT_FALSE(reply.has_value()) << c.what;
        // No case before this one was accepted, so any pixel here would mean a refused request had
        // still left a surface behind.
        EXPECT_FALSE(pixel(0, 0)) << c.what;
    }
    EXPECT_FALSE(app_->request(surfaceRequest(64, 64, 256)).has_value()) << "a surface request without a descriptor";
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);

    // The accepted surface's file can't be shrunk by its owner afterwards.
    ASSERT_TRUE(pass(*app_, surfaceRequest(64, 64, 256), sealed.fd).has_value());
    // The shrink seal belongs to the file, not to one descriptor, so it binds the owner as well.
    // Without it, reading mapped pages past the new end would raise SIGBUS.
    EXPECT_NE(::ftruncate(sealed.fd, 16), 0);

    // Damage that isn't a list of rectangles is refused; the surface stays.
    for (const auto& rects : {json("all"), json({{1, 2, 3}}), json({{0, 0, -1, 4}}), json({{0.5, 0, 1, 1}}),
                              json({{0, 0, 1ll << 40, 1}}), json(std::vector<json>(300, {0, 0, 1, 1}))})
        EXPECT_FALSE(app_->request({{"op", "window.damage"}, {"window", window_}, {"rects", rects}}).has_value()) << rects;
    // The last pixel still being readable shows the whole 64 by 64 surface outlived the refused
    // damage, including the list of 300 rectangles that are each valid alone.
    EXPECT_TRUE(pixel(63, 63).has_value());
}

TEST(WindowSurfacesLimit, HoweverManyWindowsAClientOpensTheServerHoldsAtMostSoManyPixels) {
    // The limit is in bytes: 49152, room for exactly three surfaces of 64 * 64 * 4 = 16384.
    WindowSurfaces surfaces(3 * 64 * 64 * 4);
    Memory memory(64 * 64 * 4);
    int accepted = 0;
    for (int window = 1; window <= 5; ++window) {
        try {
            // Each attach gets its own duplicate, because Memory closes the original itself. All
            // five share one file, yet each counts in full, so windows 4 and 5 are refused.
            surfaces.attach(window, ::fcntl(memory.fd, F_DUPFD_CLOEXEC, 0), {64, 64, 256, 1});
            ++accepted;
        } catch (const RequestError&) {
        }
    }
    EXPECT_EQ(accepted, 3);
    // A window's new surface replaces its old one within the limit.
    EXPECT_NO_THROW(surfaces.attach(2, ::fcntl(memory.fd, F_DUPFD_CLOEXEC, 0), {64, 64, 256, 1}));
    // Replacing window 2 left the total at three surfaces. Detaching window 1 gives back 16384
    // bytes, so window 4, refused in the loop, now fits.
    surfaces.detach(1);
    EXPECT_NO_THROW(surfaces.attach(4, ::fcntl(memory.fd, F_DUPFD_CLOEXEC, 0), {64, 64, 256, 1}));
}

}  // namespace
}  // namespace kelvory::simmac
