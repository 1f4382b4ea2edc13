#include "simmac/Viewer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/RandomNonce.hpp"
#include "simmac/EventPipeline.hpp"
#include "simmac/Machine.hpp"
#include "simmac/ScreenFrames.hpp"
#include "simmac/Screenshot.hpp"
#include "simmac/Server.hpp"
#include "simmac/ViewerInput.hpp"

namespace kelvory::simmac {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Changes closer together than this share one picture.
constexpr auto framePeriod = 40ms;
// A page that falls this many messages behind starts over from the whole screen.
constexpr std::size_t maxPending = 24;
// Pages watching at once; a further one ends the oldest (a reloaded page leaves its old stream
// behind until a write to it fails, which an idle screen never makes).
constexpr std::size_t maxStreams = 4;
// How long a request from the page waits for the machine's thread.
constexpr auto machineWait = 20s;

bool sameText(const std::string& a, const std::string& b) {
    // Every byte is looked at, so the time taken tells nothing of where a guess went wrong.
    unsigned char differs = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return differs == 0;
}

// Events that only echo input to the processes; what they lead to shows in the views.
bool echoesInput(const std::string& event) {
    return event.starts_with("window.mouse") || event.starts_with("window.scroll") || event.starts_with("window.key") ||
           event.starts_with("multitouch.") || event == "statusitem.clicked" || event == "distributed.notification";
}

}  // namespace

struct Viewer::Impl {
    struct Stream {
        std::deque<std::string> pending;
        bool needsWhole = true;
        bool ended = false;
    };
    // What the framer takes from the machine's thread.
    struct Capture {
        json views;
        std::string key;
        std::optional<json> contents;
        double pointerX = 0, pointerY = 0;
        bool pointerHidden = false;
    };

    Impl(Machine& machine, Server& server) : machine(machine), server(server), token(randomHexNonce()) {
        std::error_code ignored;
        connection = machine.connect({static_cast<int>(::getpid()), std::filesystem::read_symlink("/proc/self/exe", ignored).string(),
                                      "simmac viewer"});
    }

    // ---- on the machine's thread
    void activity(const std::string& event) {
        if (capturing) return;  // the framer's own questions change nothing
        if (!event.empty() && !echoesInput(event)) ++events;
        if (watching.load(std::memory_order_relaxed) == 0) return;
        {
            std::lock_guard lock(mutex);
            dirty = true;
        }
        wake.notify_all();
    }

    json ask(const json& request) { return machine.handle(connection, request); }

    // Runs `work` on the machine's thread and waits for it; none when the server has stopped.
    template <class Result>
    std::optional<Result> onMachine(std::function<Result()> work) {
        auto promise = std::make_shared<std::promise<Result>>();
        auto result = promise->get_future();
        server.post([promise, work = std::move(work)] {
            try {
                promise->set_value(work());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + machineWait;
        while (result.wait_for(100ms) != std::future_status::ready) {
            if (stopping.load() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        }
        return result.get();
    }

    // ---- the framer's thread
    void frameLoop() {
        std::string lastKey;
        std::optional<std::pair<double, double>> lastPointer;
        std::optional<bool> lastHidden;
        json lastScreens;
        auto lastFrame = std::chrono::steady_clock::now() - framePeriod;
        for (;;) {
            bool wantsWhole = false;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping.load() || (dirty && !streams.empty()); });
                if (stopping) return;
                // Changes in quick succession wait for the period to end and go out together.
                if (wake.wait_until(lock, lastFrame + framePeriod, [&] { return stopping.load(); })) return;
                dirty = false;
                for (const auto& s : streams) wantsWhole |= s->needsWhole;
            }
            lastFrame = std::chrono::steady_clock::now();
            const bool firstPicture = !frames.hasPicture();
            std::optional<Capture> capture;
            try {
                capture = onMachine<Capture>([this, lastKey, firstPicture] {
                    capturing = true;
                    struct Reset {
                        bool& flag;
                        ~Reset() { flag = false; }
                    } reset{capturing};
                    Capture c;
                    c.views = screenViews([this](const json& request) { return ask(request); });
                    c.key = c.views.dump() + "|" + std::to_string(machine.pictureRequests()) + "|" + std::to_string(events);
                    if (c.key != lastKey || firstPicture) c.contents = ask({{"op", "screen.contents"}});
                    c.pointerX = machine.input().pointerX();
                    c.pointerY = machine.input().pointerY();
                    c.pointerHidden = machine.input().cursorHidden();
                    return c;
                });
            } catch (const std::exception& e) {
                std::fprintf(stderr, "simmac: the viewer couldn't read the screen: %s\n", e.what());
                continue;
            }
            if (!capture) continue;
            std::optional<ScreenFrames::Frame> frame;
            if (capture->contents) {
                auto state = capture->views;
                state["contents"] = std::move(*capture->contents);
                auto picture = drawScreen(state);
                if (!picture) {
                    std::fprintf(stderr, "simmac: the viewer couldn't draw the screen: %s\n", picture.error().c_str());
                } else {
                    frame = frames.next(std::move(*picture));
                    lastKey = capture->key;
                }
            }
            try {
                const std::pair pointer{capture->pointerX, capture->pointerY};
                const json screens = screensOf(capture->views);
                json update = json::object();
                if (frame && (!frame->patches.empty() || frame->whole)) update = message(*frame);
                if (pointer != lastPointer || !update.empty()) update["pointer"] = {pointer.first, pointer.second};
                if (capture->pointerHidden != lastHidden || (frame && frame->whole)) update["pointerHidden"] = capture->pointerHidden;
                if (screens != lastScreens || (frame && frame->whole)) update["screens"] = screens;
                lastPointer = pointer;
                lastHidden = capture->pointerHidden;
                lastScreens = screens;
                // A page that hasn't seen the screen gets it whole: this update when it is whole anyway.
                std::string whole;
                if (wantsWhole && frame && frame->whole) {
                    whole = "retry: 1000\n" + event(update);
                } else if (wantsWhole) {
                    if (auto all = frames.whole()) {
                        json first = message(*all);
                        first["pointer"] = {pointer.first, pointer.second};
                        first["pointerHidden"] = capture->pointerHidden;
                        first["screens"] = screens;
                        whole = "retry: 1000\n" + event(first);
                    }
                }
                publish(update.empty() ? std::string() : event(update), whole);
            } catch (const json::exception& e) {
                std::fprintf(stderr, "simmac: the viewer couldn't read the screens: %s\n", e.what());
            }
        }
    }

    // The screens' names, numbers and frames in global points (y down), for the page's switches.
    static json screensOf(const json& views) {
        json list = json::array();
        const auto& all = views.at("screens").at("screens");
        if (all.empty()) return list;
        const auto& main = all.at(0).at("frame");
        const double top = main.at("y").get<double>() + main.at("height").get<double>();
        for (const auto& s : all) {
            const auto& f = s.at("frame");
            list.push_back({{"name", s.value("name", "")},
                            {"displayID", s.value("displayID", 0)},
                            {"frame",
                             {f.at("x").get<double>(), top - f.at("y").get<double>() - f.at("height").get<double>(),
                              f.at("width").get<double>(), f.at("height").get<double>()}}});
        }
        return list;
    }

    static json message(const ScreenFrames::Frame& frame) {
        json patches = json::array();
        for (const auto& p : frame.patches) patches.push_back({p.x, p.y, p.width, p.height, p.pngBase64});
        return {{"width", frame.width}, {"height", frame.height}, {"origin", {frame.originX, frame.originY}},
                {"whole", frame.whole}, {"patches", patches}};
    }

    static std::string event(const json& update) { return "data: " + update.dump() + "\n\n"; }

    // Hands the update to every page that has the screen, and the whole screen to those that don't
    // (telling a page that lost its stream to come back within a second).
    void publish(const std::string& delta, const std::string& whole) {
        {
            std::lock_guard lock(mutex);
            for (auto& s : streams) {
                if (s->needsWhole) {
                    if (whole.empty()) continue;
                    s->pending.clear();
                    s->pending.push_back(whole);
                    s->needsWhole = false;
                } else if (!delta.empty()) {
                    if (s->pending.size() >= maxPending) {
                        // Too far behind: drop what waits and send the whole screen next time.
                        s->pending.clear();
                        s->needsWhole = true;
                        dirty = true;
                        continue;
                    }
                    s->pending.push_back(delta);
                }
            }
        }
        wake.notify_all();
    }

    // ---- the HTTP threads
    void serveEvents(httplib::Response& response) {
        auto stream = std::make_shared<Stream>();
        {
            std::lock_guard lock(mutex);
            if (streams.size() >= maxStreams) {
                streams.front()->ended = true;
                streams.pop_front();
            }
            streams.push_back(stream);
            watching = static_cast<int>(streams.size());
            dirty = true;
        }
        wake.notify_all();
        response.set_header("Cache-Control", "no-store");
        // Capitalised so the HTTP library doesn't compress the stream, which would hold events back
        // until its buffer fills; browsers compare MIME types without regard to case.
        response.set_chunked_content_provider(
            "Text/Event-Stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                std::string next;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return stopping.load() || stream->ended || !stream->pending.empty(); });
                    if (stopping || stream->ended) return false;
                    next = std::move(stream->pending.front());
                    stream->pending.pop_front();
                }
                return sink.write(next.data(), next.size());
            },
            [this, stream](bool) {
                std::lock_guard lock(mutex);
                streams.remove(stream);
                watching = static_cast<int>(streams.size());
            });
    }

    void serveInput(const httplib::Request& request, httplib::Response& response) {
        auto parsed = ViewerInput::requests(request.body);
        if (!parsed) {
            response.status = 400;
            response.set_content(json{{"ok", false}, {"error", parsed.error()}}.dump(), "application/json");
            return;
        }
        std::optional<json> reply;
        try {
            reply = onMachine<json>([this, requests = std::move(*parsed)] {
                json results = json::array();
                for (const auto& r : requests) {
                    try {
                        results.push_back(ask(r));
                    } catch (const RequestError& e) {
                        // The rest of the batch still goes in: a refused switch doesn't swallow keys.
                        results.push_back({{"error", e.what()}});
                    }
                }
                activity("");
                return json{{"ok", true}, {"results", results}};
            });
        } catch (const std::exception& e) {
            reply = json{{"ok", false}, {"error", std::string("simmac failed: ") + e.what()}};
        }
        if (!reply) {
            response.status = 503;
            reply = json{{"ok", false}, {"error", "the simulated Mac is not serving"}};
        }
        response.set_header("Cache-Control", "no-store");
        response.set_content(reply->dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }

    Machine& machine;
    Server& server;
    const std::string token;
    int connection = 0;
    int port = 0;
    httplib::Server http;
    std::thread listener, framer;
    std::atomic<bool> listenerEnded{false};

    // The machine's thread only.
    bool capturing = false;
    std::uint64_t events = 0;
    // The framer's thread only.
    ScreenFrames frames;

    std::mutex mutex;
    std::condition_variable wake;
    std::list<std::shared_ptr<Stream>> streams;
    bool dirty = false;
    std::atomic<int> watching{0};
    std::atomic<bool> stopping{false};
};

Viewer::Viewer(Machine& machine, Server& server, int port) : impl_(std::make_unique<Impl>(machine, server)) {
    auto& impl = *impl_;
    auto& http = impl.http;
    http.new_task_queue = [] { return new httplib::ThreadPool(8); };
    http.set_payload_max_length(ViewerInput::maxBodyBytes);
    // The library's own options let a second listener share the port; the page's port is one
    // simmac's alone (a restart may still bind it while old connections wait out TIME_WAIT).
    http.set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    http.set_pre_routing_handler([&impl](const httplib::Request& request, httplib::Response& response) {
        if (sameText(request.get_param_value("token"), impl.token)) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("403 Forbidden: open the address simmac printed, with its token.\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_content(kViewerPage, "text/html; charset=utf-8");
    });
    http.Get("/events", [&impl](const httplib::Request&, httplib::Response& response) { impl.serveEvents(response); });
    http.Post("/input", [&impl](const httplib::Request& request, httplib::Response& response) { impl.serveInput(request, response); });

    if (port == 0) {
        impl.port = http.bind_to_any_port("127.0.0.1");
        if (impl.port < 0) throw RequestError("cannot serve the viewer: no free port on 127.0.0.1");
    } else {
        if (port < 0 || port > 65535 || !http.bind_to_port("127.0.0.1", port))
            throw RequestError("cannot serve the viewer on 127.0.0.1:" + std::to_string(port) + " (is the port taken?)");
        impl.port = port;
    }
    server.setActivityObserver([&impl](const std::string& event) { impl.activity(event); });
    machine.addRequestHandler([&impl](const ClientInfo&, const std::string& op, const json&) -> std::optional<json> {
        if (op != "viewer.url") return std::nullopt;
        return json{{"url", "http://127.0.0.1:" + std::to_string(impl.port) + "/?token=" + impl.token}};
    });
    impl.listener = std::thread([&impl] {
        impl.http.listen_after_bind();
        impl.listenerEnded = true;
    });
    impl.framer = std::thread([&impl] { impl.frameLoop(); });
}

Viewer::~Viewer() {
    auto& impl = *impl_;
    impl.server.setActivityObserver(nullptr);
    {
        std::lock_guard lock(impl.mutex);
        impl.stopping = true;
    }
    impl.wake.notify_all();
    // The server's stop does nothing before its listener has begun, and a listener that begins after
    // it would accept for ever: a simmac told to quit right after it started would never end.
    while (!impl.http.is_running() && !impl.listenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl.http.stop();
    if (impl.listener.joinable()) impl.listener.join();
    if (impl.framer.joinable()) impl.framer.join();
}

std::string Viewer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token; }

}  // namespace kelvory::simmac
