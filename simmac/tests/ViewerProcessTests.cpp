// The viewer page of a real `simmac serve`: nothing without the URL's token, the tool's requests
// from what the page posts, and, in a real headless Chromium driven over WebDriver, Kelvory's
// menu bar shown and used with the pointer and the keys.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cairo.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/testing/KelvoryProcessTest.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using kelvory::testing::eventually;
using kelvory::testing::TestChild;
using kelvory::testing::simmacPath;
using namespace std::chrono_literals;

namespace {

struct Address {
    // Port 0 means no address; callers check for it before connecting.
    int port = 0;
    std::string token;
};

std::optional<Address> addressIn(const std::string& url) {
    std::smatch m;
    // Accepts only the loopback address, a decimal port and a token of 32 lower-case hex digits.
    // The trailing \s* takes up the line break that ends a command's output.
    static const std::regex shape(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})\s*$)");
    if (!std::regex_match(url, m, shape)) return std::nullopt;
    return Address{std::stoi(m[1]), m[2]};
}

int freePort() {
    // Binds to port 0, for which the system picks a free port, and reads the choice back with
    // getsockname. The socket is closed before returning so that the process given the port can
    // bind it. Gives 0 when binding fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Headless Chromium driven through chromedriver's WebDriver endpoint. Ending it ends the session
// (Chromium quits) and then chromedriver.
class Browser {
public:
    // Starts chromedriver, waits until it is ready, then asks it for a Chromium session. Failures
    // come back as text instead of failing the test, so the caller can skip where no browser is
    // available. On an early return the half-built Browser is destroyed and takes the driver with
    // it.
    static std::expected<std::unique_ptr<Browser>, std::string> start(const fs::path& folder, const std::vector<std::string>& environment) {
        const std::string chromium = "/usr/lib/chromium/chromium", driver = "/usr/bin/chromedriver";
        if (!fs::exists(chromium) || !fs::exists(driver)) return std::unexpected("Chromium or chromedriver isn't installed (scripts/setup installs them)");
        // The constructor is private, which make_unique can't reach.
        auto browser = std::unique_ptr<Browser>(new Browser);
        browser->port_ = freePort();
        browser->driver_ = std::make_unique<TestChild>(std::vector<std::string>{driver, "--port=" + std::to_string(browser->port_)},
                                                       environment, folder / "chromedriver.log");
        browser->client_ = std::make_unique<httplib::Client>("127.0.0.1", browser->port_);
        browser->client_->set_read_timeout(60, 0);
        // Polled while the driver starts: until it listens, command gives null, which counts as
        // not ready.
        auto ready = [&] {
            const auto status = browser->command("GET", "/status");
            return status.is_object() && status["value"].is_object() && status["value"].value("ready", false);
        };
        if (!eventually(ready, 30s))
            return std::unexpected("chromedriver didn't start: " + kelvory::testing::fileContents(folder / "chromedriver.log"));
        // The user data folder lies in the test's own folder, so no other Chromium profile is read
        // or changed. Pointer actions use viewport coordinates, so whatever a test clicks has to
        // fit in this window.
        const json options = {{"binary", chromium},
                              {"args",
                               {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1800,1200",
                                "--user-data-dir=" + (folder / "chromium").string()}}};
        const auto session = browser->command("POST", "/session", {{"capabilities", {{"alwaysMatch", {{"goog:chromeOptions", options}}}}}});
        // session_ stays empty when the reply holds no session, and the destructor then has
        // nothing to delete.
        if (session.is_object() && session["value"].is_object()) browser->session_ = session["value"].value("sessionId", "");
        if (browser->session_.empty()) return std::unexpected("Chromium didn't start: " + session.dump());
        return browser;
    }
    ~Browser() {
        // Runs before the members are destroyed, so the client and the driver are still there to
        // carry the request.
        if (!session_.empty()) command("DELETE", "/session/" + session_);
    }

    bool open(const std::string& url) { return !isError(command("POST", path("/url"), {{"url", url}})); }
    // A script's result (its body runs as a function; `arguments` are `args`); null on an error.
    json script(const std::string& body, const json& args = json::array()) {
        auto reply = command("POST", path("/execute/sync"), {{"script", body}, {"args", args}});
        // A script that itself returns null looks the same as one that failed.
        return isError(reply) ? json(nullptr) : reply["value"];
    }
    // One sequence of input actions, then everything let go.
    bool act(const json& sources) {
        // The result is kept before the release, which is sent even after a failure. Otherwise a
        // button or key left down would carry over into the next sequence.
        const bool done = !isError(command("POST", path("/actions"), {{"actions", sources}}));
        command("DELETE", path("/actions"));
        return done;
    }
    // Takes whole viewport pixels, as onPage gives them; global points have to be converted first.
    bool click(int x, int y) {
        return act(json::array({{{"type", "pointer"},
                                 {"id", "mouse"},
                                 {"parameters", {{"pointerType", "mouse"}}},
                                 {"actions",
                                  {{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", 0}},
                                   {{"type", "pointerDown"}, {"button", 0}},
                                   {{"type", "pointerUp"}, {"button", 0}}}}}}));
    }
    bool type(const std::vector<std::string>& keys) {
        json actions = json::array();
        for (const auto& key : keys) {
            actions.push_back({{"type", "keyDown"}, {"value", key}});
            actions.push_back({{"type", "keyUp"}, {"value", key}});
        }
        return act(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}));
    }

private:
    Browser() = default;
    std::string path(const std::string& rest) const { return "/session/" + session_ + rest; }
    static bool isError(const json& reply) {
        // Null stands for a failed connection or an unreadable body, so it counts as an error.
        // WebDriver reports its own errors as an object with an "error" member inside "value".
        return !reply.is_object() || (reply["value"].is_object() && reply["value"].contains("error"));
    }
    // Any method other than GET and DELETE is posted, and only then is the body sent. WebDriver
    // expects a JSON object even where there is nothing to say, hence the empty default.
    json command(const std::string& method, const std::string& at, const json& body = json::object()) {
        httplib::Result result = method == "GET"      ? client_->Get(at)
                                 : method == "DELETE" ? client_->Delete(at)
                                                      : client_->Post(at, body.dump(), "application/json");
        if (!result) return nullptr;
        // Parses without exceptions; unreadable text becomes a discarded value, which is turned
        // into null here.
        auto reply = json::parse(result->body, nullptr, false);
        return reply.is_discarded() ? json(nullptr) : reply;
    }

    int port_ = 0;
    // Declared before client_, so the client is gone before the driver process it talks to.
    std::unique_ptr<TestChild> driver_;
    std::unique_ptr<httplib::Client> client_;
    std::string session_;
};

struct ViewerProcessTest : kelvory::testing::KelvoryProcessTest {
    ViewerProcessTest() : KelvoryProcessTest("kelvory-viewer") {}
    static constexpr const char* houseButton = "kelvory.buttons";
    // A Settings page with a text field from the start: the Menu Bar page's first house's name.
    static constexpr const char* settingsPage = "menubar";
    static constexpr const char* fieldTitle = "Name of house 1";

    void TearDown() override {
        // The browser goes first, while the page it shows is still being served; then Kelvory, and
        // the base class clears up last.
        browser.reset();
        quitKelvory();
        KelvoryProcessTest::TearDown();
    }

    // The running simmac's viewer, as `simmac viewer url` tells it.
    Address viewer() {
        const auto [exit, url] = tool({"viewer", "url"});
        EXPECT_EQ(exit, 0) << url;
        const auto address = addressIn(url);
        EXPECT_TRUE(address.has_value()) << "not a viewer address: " << url;
        // On failure the caller gets port 0, and the tests that go on to connect assert against
        // that.
        return address.value_or(Address{});
    }
    // A status item's frame in global points (y down from the top of the menu-bar screen).
    std::optional<std::array<double, 4>> itemFrame(const std::string& autosaveName) {
        // Gives nothing when a request fails, no item has the name, or the item has no frame at
        // the moment, so callers poll it until it has a value.
        auto screens = place.ask({{"op", "screens"}});
        auto bar = place.ask({{"op", "statusbar"}});
        if (!screens || !bar) return std::nullopt;
        const auto& main = (*screens)["screens"][0]["frame"];
        // Screens and items are measured with y going up, so the top is the screen's y plus its
        // height. An item 37 high at y 945 on a screen 982 high from 0 comes out at 982 - 945 - 37
        // = 0.
        const double top = main["y"].get<double>() + main["height"].get<double>();
        for (const auto& item : (*bar)["items"])
            if (item.value("autosaveName", "") == autosaveName && item["frame"].is_object()) {
                const auto& f = item["frame"];
                return std::array{f["x"].get<double>(), top - f["y"].get<double>() - f["height"].get<double>(), f["width"].get<double>(),
                                  f["height"].get<double>()};
            }
        return std::nullopt;
    }
    // Where a global point lies in the browser's viewport, through the page's canvas.
    std::optional<std::pair<int, int>> onPage(double x, double y) {
        // The page's origin is the global point at the canvas's top left corner. With the canvas
        // at 10 in the viewport and an origin of 0, the global x 300 lies at 310. This counts one
        // viewport pixel for each point.
        const auto at = browser->script(
            "const box = document.getElementById('screen').getBoundingClientRect();"
            "return [box.left, box.top, origin[0], origin[1]];");
        if (!at.is_array() || at.size() != 4) return std::nullopt;
        return std::pair{static_cast<int>(std::lround(at[0].get<double>() + x - at[2].get<double>())),
                         static_cast<int>(std::lround(at[1].get<double>() + y - at[3].get<double>()))};
    }

    std::unique_ptr<Browser> browser;
};

TEST_F(ViewerProcessTest, ServesNothingWithoutItsTokenAndTakesTheToolsInputWithIt) {
    ASSERT_NO_FATAL_FAILURE(startSimmac());
    const auto address = viewer();
    ASSERT_GT(address.port, 0);
    httplib::Client http("127.0.0.1", address.port);
    http.set_read_timeout(30, 0);
    const std::string input = R"([{"kind":"pointer","x":300,"y":200}])";
    struct Case {
        const char* method;
        std::string path;
    };
    // Besides missing and empty tokens, this tries one of the right length, the real one with a
    // character added and the real one cut to 31. An unknown path also gets 403, not 404.
    const std::vector<Case> refused = {
        {"GET", "/"}, {"GET", "/?token="}, {"GET", "/?token=" + std::string(32, '0')}, {"GET", "/?token=" + address.token + "0"},
        {"GET", "/events"}, {"POST", "/input"}, {"POST", "/input?token=" + address.token.substr(0, 31)}, {"GET", "/nothing"},
    };
    for (const auto& c : refused) {
        auto result = std::string(c.method) == "GET" ? http.Get(c.path) : http.Post(c.path, input, "application/json");
        ASSERT_TRUE(result) << c.path;
        EXPECT_EQ(result->status, 403) << c.method << " " << c.path;
        EXPECT_EQ(result->body.find("<canvas"), std::string::npos);
    }
    // The refused posts carried a move to 300, 200, so an x still at 0 shows that none was carried
    // out.
    EXPECT_EQ(place.ask({{"op", "pointer.location"}}).value_or(json())["x"], 0) << "refused input reached the machine";

    auto page = http.Get("/?token=" + address.token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas"), std::string::npos);

    // The page's input goes in as the tool's; a batch with one bad input goes in not at all.
    auto bad = http.Post("/input?token=" + address.token, R"([{"kind":"pointer","x":10,"y":10},{"kind":"pointer"}])", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    auto moved = http.Post("/input?token=" + address.token, input, "application/json");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 200) << moved->body;
    const auto pointer = place.ask({{"op", "pointer.location"}});
    ASSERT_TRUE(pointer.has_value());
    EXPECT_EQ((*pointer)["x"], 300);
    EXPECT_EQ((*pointer)["y"], 200);
}

// What a page reads from /events, parsed, as it comes.
class EventStream {
public:
    EventStream(int port, const std::string& token) : client_("127.0.0.1", port) {
        // A stream with no changes sends nothing, so the read may have to wait far longer than an
        // ordinary request.
        client_.set_read_timeout(300, 0);
        // The Get call blocks for as long as the stream lasts, so it needs a thread of its own.
        // The token is copied because the thread outlives the constructor's argument.
        reader_ = std::thread([this, token] {
            std::string buffer;
            client_.Get("/events?token=" + token, [&](const char* data, std::size_t length) {
                // Chunks don't follow event borders: one may hold half an event or several. The
                // loop takes out each complete event, which ends in a blank line, and leaves the
                // rest for the next chunk.
                buffer.append(data, length);
                for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                    // An event's lines are fields ("retry: ...", "data: ..."); the update is its data.
                    const auto event = "\n" + buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    // The line break put in front of the event lets this one search find a data
                    // line even when it comes first. Events without data are passed over.
                    const auto data = event.find("\ndata: ");
                    if (data == std::string::npos) continue;
                    std::lock_guard lock(mutex_);
                    // The 7 is the length of "\ndata: ", and the search for the end starts one
                    // further on so as not to find that same line break. When data is the last
                    // line, find gives npos and substr stops at the end of the text. Unreadable
                    // JSON becomes a discarded value, since an exception here would end the whole
                    // test process.
                    updates_.push_back(json::parse(event.substr(data + 7, event.find('\n', data + 1) - data - 7), nullptr, false));
                }
                // Returning false would end the request.
                return true;
            });
        });
    }
    ~EventStream() {
        // Stopping the client makes the blocked Get return; without it join would wait for the
        // stream, and a thread never joined would end the program.
        client_.stop();
        reader_.join();
    }
    std::vector<json> updates() {
        // Hands out a copy made under the lock, so callers can index it while the reader goes on
        // adding.
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    httplib::Client client_;
    std::mutex mutex_;
    std::vector<json> updates_;
    std::thread reader_;
};

// A watching page gets the screen whole once, then only the tiles a change touched, and then,
// with nothing changing, nothing at all.
TEST_F(ViewerProcessTest, AWatchingPageGetsTheScreenOnceThenOnlyWhatChanged) {
    ASSERT_NO_FATAL_FAILURE(startSimmac({"--profile", "laptop-14"}));
    const auto address = viewer();
    ASSERT_GT(address.port, 0);
    auto stream = std::make_unique<EventStream>(address.port, address.token);
    // The first update arrives by itself on connecting; nothing on the screen has to change for
    // it.
    ASSERT_TRUE(eventually([&] { return !stream->updates().empty(); }, patience)) << "no picture came";
    const auto first = stream->updates().front();
    EXPECT_EQ(first.value("whole", false), true) << first.dump().substr(0, 200);
    EXPECT_EQ(first.value("width", 0), 1512);
    ASSERT_EQ(first["patches"].size(), 1u);

    // ClipKeeper's counter leaves the menu bar: the tiles of the bar's strip change, nothing below.
    const auto before = stream->updates().size();
    ASSERT_EQ(tool({"statusitem", "hide", "counter", "--owner", "com.example.clipkeeper"}).first, 0);
    ASSERT_TRUE(eventually([&] { return stream->updates().size() > before; }, patience)) << "the change never came";
    // before is the count ahead of the hide, so this index is the first update that came after it.
    const auto change = stream->updates()[before];
    EXPECT_EQ(change.value("whole", true), false);
    ASSERT_FALSE(change.value("patches", json::array()).empty()) << change.dump().substr(0, 200);
    for (const auto& patch : change["patches"]) {
        // The patch's second number is checked as its top edge and the third as its width, so the
        // change has to start near the top and be narrower than the 1512 wide screen.
        EXPECT_LT(patch[1].get<int>(), 64) << "a patch below the menu bar: " << patch.dump().substr(0, 60);
        EXPECT_LT(patch[2].get<int>(), 1512) << "the whole bar's width went";
    }
    // Then quiet: a second passes with nothing sent.
    std::size_t seen = 0;
    auto quietSince = std::chrono::steady_clock::now();
    // The first poll finds a new count and starts the second again, so success takes a full second
    // of real time in which the count stays the same.
    EXPECT_TRUE(eventually([&] {
        const auto now = stream->updates().size();
        if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quietSince > 1s;
    }, patience)) << "the stream never went quiet";
}

// The port asked for is the page's; a second simmac asking for the same one says so and ends.
TEST_F(ViewerProcessTest, ServesOnThePortAskedForAndEndsWhenItIsTaken) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    ASSERT_NO_FATAL_FAILURE(startSimmac({"--viewer-port", std::to_string(port)}));
    EXPECT_EQ(viewer().port, port);
    // The second simmac gets a socket of its own, which leaves the port as the only thing the two
    // compete for.
    const auto [exit, said] = run({simmacPath(), "serve", "--socket", (root / "second.sock").string(), "--viewer-port", std::to_string(port)});
    EXPECT_EQ(exit, 1);
    EXPECT_NE(said.find("cannot serve the viewer on 127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(root / "second.sock")) << "the second simmac left its socket behind";
    // 65536 is one above the highest port there is. This is turned down as an argument, with exit
    // 64 instead of the 1 given for a port in use.
    EXPECT_EQ(run({simmacPath(), "serve", "--viewer-port", "65536"}).first, 64);
}

TEST_F(ViewerProcessTest, ANoViewerSimmacSaysSo) {
    ASSERT_NO_FATAL_FAILURE(startSimmac({"--no-viewer"}));
    const auto [exit, said] = tool({"viewer", "url"}, false);
    EXPECT_EQ(exit, 1);
    EXPECT_NE(said.find("serves no viewer"), std::string::npos) << said;
}

// A person at the browser: sees Kelvory's house button where the menu bar puts it, opens Keep
// Awake's menu with the pointer, closes it with Escape, and types into a Settings page's field.
TEST_F(ViewerProcessTest, APersonSeesAndUsesKelvoryInTheBrowser) {
    ASSERT_NO_FATAL_FAILURE(startSimmac());
    ASSERT_NO_FATAL_FAILURE(allowControl());
    ASSERT_NO_FATAL_FAILURE(startKelvory());
    const auto address = viewer();
    auto started = Browser::start(root, environment);
    // A machine without a working Chromium skips the test; TearDown still ends Kelvory.
    if (!started) GTEST_SKIP() << started.error();
    browser = std::move(*started);

    ASSERT_TRUE(browser->open("http://127.0.0.1:" + std::to_string(address.port) + "/?token=" + address.token));
    // open returning doesn't mean the canvas has been drawn. The page counts its frames in a data
    // attribute, which reads as 0 until it is set.
    ASSERT_TRUE(eventually([&] { return browser->script("return Number(document.body.dataset.frames || 0);") >= 1; }, patience))
        << "the page never showed the screen";

    // The house button's pixels on the page are the screenshot's.
    std::optional<std::array<double, 4>> house;
    // Assigns inside the condition, so house holds the frame from the poll that succeeded.
    ASSERT_TRUE(eventually([&] { return (house = itemFrame(houseButton)).has_value(); }, patience));
    const auto shot = root / "shot.png";
    // Kept outside the lambda so that the messages below can report the last attempt.
    std::size_t same = 0, total = 0, colours = 0;
    const bool matches = eventually(
        [&] {
            // The screenshot and the page are read one after the other and may show different
            // moments, so both are taken again until one attempt agrees in full.
            if (tool({"screenshot", "--out", shot.string()}).first != 0) return false;
            // Rounding up and taking one off the size keeps to pixels that lie wholly inside the
            // frame. For an x of 1000.5 and a width of 30, the columns are 1001 to 1029.
            const auto x = static_cast<int>(std::ceil((*house)[0])), y = static_cast<int>(std::ceil((*house)[1]));
            const int w = static_cast<int>((*house)[2]) - 1, h = static_cast<int>((*house)[3]) - 1;
            // Subtracting the origin turns global points into canvas pixels. getImageData gives
            // four bytes for each pixel, row by row, and Array.from makes them a plain array that
            // survives the trip as JSON.
            const auto shown = browser->script(
                "const [x, y, w, h] = arguments;"
                "const data = document.getElementById('screen').getContext('2d').getImageData(x - origin[0], y - origin[1], w, h).data;"
                "return Array.from(data);",
                {x, y, w, h});
            cairo_surface_t* image = cairo_image_surface_create_from_png(shot.c_str());
            // Cairo gives an error surface instead of null when the file can't be read, and that
            // one has to be destroyed too.
            if (!shown.is_array() || cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
                cairo_surface_destroy(image);
                return false;
            }
            // Cairo wants pending drawing finished before the pixels are read directly.
            cairo_surface_flush(image);
            const int stride = cairo_image_surface_get_stride(image);
            const unsigned char* data = cairo_image_surface_get_data(image);
            std::set<std::uint32_t> seen;
            same = total = 0;
            for (int row = 0; row < h; ++row)
                for (int column = 0; column < w; ++column) {
                    // Cairo keeps a pixel as one 32-bit number with red in bits 16 to 23, while
                    // the canvas lists red, green, blue and alpha as separate values. Copying the
                    // bytes avoids reading them through a pointer of another type.
                    std::uint32_t pixel;
                    std::memcpy(&pixel, data + (y + row) * stride + (x + column) * 4, 4);
                    // With a width of 29, row 1 and column 2 give (29 + 2) * 4 = 124.
                    const std::size_t at = static_cast<std::size_t>((row * w + column) * 4);
                    const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
                    seen.insert(pixel);
                    ++total;
                    // A channel may be off by 2 at most; alpha isn't compared.
                    if (std::abs(shown[at].get<int>() - r) <= 2 && std::abs(shown[at + 1].get<int>() - g) <= 2 &&
                        std::abs(shown[at + 2].get<int>() - b) <= 2)
                        ++same;
                }
            cairo_surface_destroy(image);
            colours = seen.size();
            // An empty area would match trivially, so at least one pixel is required.
            return total > 0 && same == total;
        },
        patience);
    EXPECT_TRUE(matches) << same << " of " << total << " pixels of the house button match the screenshot";
    // Two blank areas would match as well; more than two colours show that something is drawn
    // there.
    EXPECT_GT(colours, 2u) << "the house button's place shows no button";

    // Keep Awake's cup, clicked on the page, opens its menu on the Mac; Escape typed there closes it.
    std::optional<std::array<double, 4>> cup;
    ASSERT_TRUE(eventually([&] { return (cup = itemFrame("kelvory.keepawake")).has_value(); }, patience));
    // Aims at the middle of the item.
    const auto cupOnPage = onPage((*cup)[0] + (*cup)[2] / 2, (*cup)[1] + (*cup)[3] / 2);
    ASSERT_TRUE(cupOnPage.has_value());
    ASSERT_TRUE(browser->click(cupOnPage->first, cupOnPage->second));
    // A menu that belongs to another process counts as none, so both waits below are about
    // Kelvory's own menu.
    auto openMenu = [&] {
        auto shown = place.ask({{"op", "menu.show"}});
        return shown && shown->is_object() && shown->value("owner", 0) == kelvory->pid() ? *shown : json(nullptr);
    };
    ASSERT_TRUE(eventually([&] { return openMenu().is_object(); }, patience)) << "Keep Awake's menu never opened";
    const auto [shownExit, shownMenu] = tool({"menu", "show"});
    EXPECT_EQ(shownExit, 0);
    EXPECT_NE(shownMenu.find("Start Session"), std::string::npos) << shownMenu;
    ASSERT_TRUE(browser->type({"\uE00C"}));  // Escape
    EXPECT_TRUE(eventually([&] { return openMenu().is_null(); }, patience)) << "Escape on the page didn't close the menu";

    // A double click and a right click on the desktop, and the right Command key alone, come in
    // as the hardware's: click states 1 then 2, the right button, the right Command key's code and flag.
    const auto desktop = onPage(700, 900);
    ASSERT_TRUE(desktop.has_value());
    // All presses go in one sequence, which keeps the pointer in place and the first two close
    // enough to count as a double click.
    json clicks = json::array({{{"type", "pointerMove"}, {"x", desktop->first}, {"y", desktop->second}, {"origin", "viewport"}, {"duration", 0}}});
    // WebDriver numbers the left button 0 and the right button 2.
    for (int button : {0, 0, 2}) {
        clicks.push_back({{"type", "pointerDown"}, {"button", button}});
        clicks.push_back({{"type", "pointerUp"}, {"button", button}});
    }
    ASSERT_TRUE(browser->act(json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", clicks}}})));
    ASSERT_TRUE(browser->type({"\uE053"}));  // the right Command key
    // Looks through the last 60 events for one of the given type with the given value in a field.
    // Missing members take defaults that match nothing asked for here, and a flag of 0 leaves the
    // flags unchecked.
    auto logged = [&](int type, const char* field, std::int64_t value, std::uint64_t flag = 0) {
        const auto events = place.ask({{"op", "events"}, {"last", 60}});
        if (!events) return false;
        for (const auto& e : *events) {
            const auto& event = e.value("cgEvent", json::object());
            if (event.value("type", -1) == type && event.value("fields", json::object()).value(field, json(-1)) == value &&
                (event.value("flags", std::uint64_t{0}) & flag) == flag)
                return true;
        }
        return false;
    };
    // The second press is told from the first by its click state, 2 instead of 1.
    EXPECT_TRUE(eventually([&] { return logged(1, "1", 2); }, patience)) << "no second press of a double click";
    EXPECT_TRUE(eventually([&] { return logged(3, "3", 1); }, patience)) << "no right click";
    EXPECT_TRUE(eventually([&] { return logged(12, "9", 54, 0x10); }, patience)) << "no right Command key";

    // Typing on the page goes into the focused field of a Settings page.
    ASSERT_EQ(ctl({"settings", "open", settingsPage}).first, 0);
    auto field = control(fieldTitle, "AXTextField");
    ASSERT_TRUE(field.has_value()) << kelvoryControls().dump();
    const auto [fx, fy] = middle((*field)["frame"]);
    const auto fieldOnPage = onPage(fx, fy);
    ASSERT_TRUE(fieldOnPage.has_value());
    // The click gives the field the focus; the keys that follow are sent to the page, not to the
    // field by name.
    ASSERT_TRUE(browser->click(fieldOnPage->first, fieldOnPage->second));
    ASSERT_TRUE(browser->type({"k", "e", "l", "v", "o"}));
    EXPECT_TRUE(eventually([&] {
        // Looked up afresh at each poll, since the control found earlier keeps its old value. Only
        // the end is compared because the field may already hold text.
        auto now = control(fieldTitle, "AXTextField");
        return now && now->value("value", "").ends_with("kelvo");
    }, patience)) << control(fieldTitle, "AXTextField").value_or(json()).dump();

    // The strip: a media key, and a tester's switch, each as the tool sends it.
    auto clickOnStrip = [&](const std::string& selector) {
        // The box is already in viewport coordinates, so onPage isn't needed. A selector that
        // matches nothing makes the script fail, and the null it gives turns into false.
        const auto box = browser->script(
            "const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];",
            {selector});
        return box.is_array() && browser->click(static_cast<int>(std::lround(box[0].get<double>())), static_cast<int>(std::lround(box[1].get<double>())));
    };
    ASSERT_TRUE(clickOnStrip("[data-key='media:volume-up']"));
    EXPECT_TRUE(eventually([&] {
        // The events hold presses and releases alike. 0x0A << 8 is 2560, and comparing the whole
        // of data1 with it picks out the press of this one key.
        const auto events = place.ask({{"op", "events"}, {"last", 20}});
        if (events)
            for (const auto& e : *events)
                if (e["cgEvent"].value("type", -1) == 14 && e["cgEvent"].value("data1", -1) == (0x0A << 8)) return true;  // volume up, pressed
        return false;
    }, patience)) << "the strip's volume key never came";
    // The button is found by the exact text of its attribute, so the order and spacing of that
    // JSON have to match the page's.
    ASSERT_TRUE(clickOnStrip(R"(button[data-send='{"kind":"trust","on":true}'])"));
    EXPECT_TRUE(eventually([&] {
        return place.ask({{"op", "permission.get"}, {"executable", executable}}).value_or(json())["accessibility"] == true;
    }, patience)) << "Trust on didn't trust Kelvory";

    // Without the token the browser gets nothing but the refusal.
    ASSERT_TRUE(browser->open("http://127.0.0.1:" + std::to_string(address.port) + "/"));
    // The refusal's text names its status, which makes it visible in the page's body.
    EXPECT_NE(browser->script("return document.body.innerText;").get<std::string>().find("403"), std::string::npos);
}

}  // namespace
