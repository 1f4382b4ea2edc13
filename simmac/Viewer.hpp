#pragma once

#include <memory>
#include <string>

namespace kelvory::simmac {

class Machine;
class Server;

// The simulated Mac in a browser: a page on 127.0.0.1 that shows every screen as the screenshot
// draws it, live, and sends the person's pointer, wheel, keys and the tester's switches back as
// the `simmac` tool's own requests. Every request needs the random token of the URL (403
// without it): the page reads the screen and drives input, and any local user can reach the port.
//
// Pictures are drawn, compared and encoded only while a page is watching; each watcher gets the
// whole screen once, then only the tiles that changed, over server-sent events. With nothing
// changing nothing is sent.
class Viewer {
public:
    // Binds 127.0.0.1:`port` (0: a free port) and starts serving; throws RequestError when the
    // port can't be had. The machine is reached only on `server`'s thread.
    Viewer(Machine& machine, Server& server, int port);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // http://127.0.0.1:PORT/?token=TOKEN
    std::string url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page itself: one static HTML file, built into simmac.
extern const char* const kViewerPage;

}  // namespace kelvory::simmac
