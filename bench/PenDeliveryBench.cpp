// From a trackpad frame entering the simulated Mac to the pen event Kelvory makes of it reaching
// applications: a real simmac and a copy of the build's Kelvory with drawing mode on, a 100 Hz
// hover stroke on the drawing frame's default place, and a listen-only tap at the end of the
// input stream standing in for the applications. The anchor, in the same run, is a bare device
// event from simmac to that tap while nothing draws. A key typed in the middle of the stroke is
// timed the same way. Run once on the built-in display and once on the DELL of the desktop
// profile. Goal: p99 under one 60 Hz frame (16 ms), the key within 20 ms.
// Usage: bench_pen_delivery [seconds of stroke] (default 5).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchMac.hpp"
#include "simmac/Connection.hpp"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t keyDownType = 10;
constexpr double strokeRate = 100;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// What the tap at the end of the input stream saw, in arrival order.
class Arrivals {
public:
    struct Arrival {
        Clock::time_point at;
        json event;
    };
    void add(const json& event) {
        std::lock_guard lock(mutex_);
        seen_.push_back({Clock::now(), event});
        changed_.notify_all();
    }
    // Waits for an arrival that `match` accepts, taking it and everything before it.
    template <class Match>
    std::optional<Arrival> take(Match match, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<Arrival> found;
        changed_.wait_for(lock, limit, [&] {
            while (!seen_.empty()) {
                Arrival next = std::move(seen_.front());
                seen_.pop_front();
                if (match(next.event)) {
                    found = std::move(next);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<Arrival> drain() {
        std::lock_guard lock(mutex_);
        std::vector<Arrival> all(seen_.begin(), seen_.end());
        seen_.clear();
        return all;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Arrival> seen_;
};

// A pen move Kelvory posted (a mouse move or drag carrying its marker), not its proximity events.
bool isPen(const json& event) {
    const auto type = event.value("type", 0u);
    return (type == 5 || type == 6) && event.contains("fields") && event["fields"].contains("42");
}
bool isKeyDown(const json& event) { return event.value("type", 0u) == keyDownType && !isPen(event); }

json hover(double x, double y) {
    return {{"op", "trackpad.frame"},
            {"contacts", {{{"id", 1}, {"state", 4}, {"x", x}, {"y", y}, {"size", 0.15}, {"pressure", 0}, {"density", 0.9}}}}};
}

struct Figures {
    std::vector<double> anchor, pen;
    std::optional<double> key;
    std::size_t frames = 0;
};

int runOne(const char* label, const char* profile, std::optional<std::pair<double, double>> pointer, double seconds) {
    bench::BenchMac mac("kelvory-pen");
    if (!mac.start({"--profile", profile})) return 1;
    auto& place = mac.place;
    (void)place.ask({{"op", "permission.set"}, {"executable", "*"}, {"name", "accessibility"}, {"value", true}});
    // No smoothing, so that each pen event lands where its frame put it and tells which frame it was.
    mac.writeDefault({"tablet.smoothing", "-float", "0"});
    if (!mac.launch()) return 1;
    const fs::path output = mac.output;
    auto ctl = [&](std::vector<std::string> words) { return mac.ctl(std::move(words)); };
    auto stop = [&] { mac.stop(); };
    // Menu Bar's first run opens Settings on its welcome once it has placed its buttons, and
    // Kelvory coming to the front would end drawing mode: it stays off here.
    ctl({"utility", "menubar", "off"});
    ctl({"settings", "close"});
    // Kelvory leaving the Dock as Settings closes is an application switch too: over before drawing.
    testing::eventually([&] {
        auto status = json::parse(ctl({"status", "--json"}).second, nullptr, false);
        return status.is_object() && status.value("dock", json::object()).value("mode", "") == "accessory (no Dock icon)";
    }, std::chrono::seconds(30));
    if (ctl({"utility", "tablet", "on"}).first != 0) return std::fputs("bench: the tablet didn't start\n", stderr), stop(), 1;

    auto connection = simmac::Connection::open(place.socket());
    if (!connection) return std::fputs("bench: couldn't connect to simmac\n", stderr), stop(), 1;
    auto& machine = **connection;
    Arrivals arrivals;
    auto subscription = machine.subscribe("tap.event", [&](const json& event) { arrivals.add(event.value("cgEvent", json::object())); });
    auto tap = machine.request({{"op", "tap.create"}, {"location", 2}, {"placement", 1}, {"options", 1}, {"mask", -1}});
    if (!tap || (*tap)["tap"].is_null()) return std::fputs("bench: no listening tap\n", stderr), stop(), 1;
    if (pointer) (void)machine.request({{"op", "input.pointer"}, {"x", pointer->first}, {"y", pointer->second}});

    Figures figures;
    // The anchor: a device event straight through to the tap, nothing drawing.
    for (int i = 0; i < 200; ++i) {
        arrivals.drain();
        const auto sent = Clock::now();
        (void)machine.request({{"op", "input.key"}, {"key", "f13"}});
        if (auto seen = arrivals.take(isKeyDown, std::chrono::seconds(2))) figures.anchor.push_back(milliseconds(seen->at - sent));
    }

    // The layout is checked on the first touch; then drawing starts on the screen under the pointer.
    testing::runToEnd({testing::simmacPath(), "touch", "tap", "0.5", "0.5"}, place.environment, output);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!testing::eventually([&] { return ctl({"tablet", "drawing", "start"}).first == 0; }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "bench: drawing mode didn't start: %s\n", ctl({"tablet", "drawing", "start"}).second.c_str());
        return stop(), 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    arrivals.drain();

    // Two frames at the stroke's ends, each waited for, tell where a frame's pen event lands.
    const double x0 = 0.2, x1 = 0.8, y0 = 0.35, y1 = 0.65;
    auto landing = [&](double x, double y) -> std::optional<double> {
        arrivals.drain();
        (void)machine.request(hover(x, y));
        auto seen = arrivals.take(isPen, std::chrono::seconds(2));
        if (!seen) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen->event["location"][0].get<double>();
    };
    // The pen's first event comes from where the pointer was: the calibration begins after it.
    (void)landing(x1, y1);
    const auto left = landing(x0, y0), right = landing(x1, y1);

    if (!left || !right || *left == *right) return std::fputs("bench: the pen events don't follow the frames\n", stderr), stop(), 1;
    (void)landing(x0, y0);
    arrivals.drain();

    // The stroke: frames at 100 Hz, each at its own place, sent without waiting for the last.
    const auto count = static_cast<std::size_t>(seconds * strokeRate);
    std::vector<Clock::time_point> sentAt;
    const auto start = Clock::now();
    std::optional<Clock::time_point> keySent;
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(1e6 * static_cast<double>(i) / strokeRate)));
        const double f = static_cast<double>(i + 1) / static_cast<double>(count);
        sentAt.push_back(Clock::now());
        (void)machine.request(hover(x0 + (x1 - x0) * f, y0 + (y1 - y0) * f));
        if (i == count / 2) {
            keySent = Clock::now();
            (void)machine.request({{"op", "input.key"}, {"key", "f13"}, {"phase", "down"}});
        }
    }
    // Drawing that ended during the stroke makes the figures meaningless: say why it ended.
    if (auto drawing = json::parse(ctl({"tablet", "status", "--json"}).second, nullptr, false); drawing.is_object()) {
        const auto mode = drawing.value("drawing mode", json::object());
        if (!mode.value("on", false)) std::fprintf(stderr, "bench: drawing ended during the stroke: %s\n", mode.dump().c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)machine.request({{"op", "trackpad.frame"}, {"contacts", json::array()}});
    (void)machine.request({{"op", "input.key"}, {"key", "f13"}, {"phase", "up"}});
    // A pen event's place tells its frame; a frame that moved the pen by less than a point may
    // make none, so frames are never matched by order alone.
    std::vector<std::pair<std::size_t, double>> worst;
    const auto arrived = arrivals.drain();
    for (const auto& arrival : arrived) {
        if (isPen(arrival.event)) {
            const double x = arrival.event["location"][0].get<double>();
            const double f = (x - *left) / (*right - *left);
            const auto frame = static_cast<long>(std::lround(f * static_cast<double>(count))) - 1;
            if (frame < 0 || frame >= static_cast<long>(count)) continue;
            const double late = milliseconds(arrival.at - sentAt[static_cast<std::size_t>(frame)]);
            figures.pen.push_back(late);
            worst.emplace_back(static_cast<std::size_t>(frame), late);
        } else if (keySent && !figures.key && isKeyDown(arrival.event)) {
            figures.key = milliseconds(arrival.at - *keySent);
        }
    }
    std::sort(worst.begin(), worst.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (worst.size() > 3) worst.resize(3);
    figures.frames = count;
    ctl({"tablet", "drawing", "stop"});
    stop();

    const double anchor50 = percentile(figures.anchor, 0.5), anchor99 = percentile(figures.anchor, 0.99);
    const double pen50 = percentile(figures.pen, 0.5), pen99 = percentile(figures.pen, 0.99);
    std::printf("%s: %zu frames, %zu pen events delivered\n", label, figures.frames, figures.pen.size());
    std::printf("  %-28s %9s %9s\n", "", "p50 ms", "p99 ms");
    std::printf("  %-28s %9.2f %9.2f\n", "anchor: device event to apps", anchor50, anchor99);
    std::printf("  %-28s %9.2f %9.2f   ratio %.2f / %.2f   goal p99 < 16 ms: %s\n", "frame in to pen event at apps", pen50,
                pen99, anchor50 > 0 ? pen50 / anchor50 : 0.0, anchor99 > 0 ? pen99 / anchor99 : 0.0,
                pen99 < 16 && figures.pen.size() * 10 >= figures.frames * 9 ? "met" : "NOT met");
    std::printf("  slowest frames:");
    for (const auto& [frame, late] : worst) std::printf(" #%zu %.1f ms", frame, late);
    std::printf("\n");
    if (figures.key) std::printf("  %-28s %9.2f             goal < 20 ms: %s\n", "key during the stroke", *figures.key, *figures.key < 20 ? "met" : "NOT met");
    else std::printf("  key during the stroke: never delivered\n");
    return 0;
}

}  // namespace
}  // namespace kelvory

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
    int failed = kelvory::runOne("built-in display (default profile)", "default", std::nullopt, seconds);
    failed |= kelvory::runOne("DELL U2723QE (desktop profile)", "desktop", std::pair{3800.0, 700.0}, seconds);
    return failed;
}
