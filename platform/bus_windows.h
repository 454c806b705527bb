// The windows a bus owns: a handle each, unique in the process, a socket
// listening at <desktop>/<handle>.win and the window procedure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/hwnd.h"
#include "platform/bus.h"
#include "platform/bus_log.h"

namespace kora::bus {

class BusWindows {
  public:
    struct Window {
        int fd = -1;  // the listening socket
        std::string path;
        std::shared_ptr<WindowProc> proc;  // survives the window's end while it runs
    };

    BusWindows(std::string desktop, const BusLog& log);
    ~BusWindows();
    BusWindows(const BusWindows&) = delete;
    BusWindows& operator=(const BusWindows&) = delete;

    const std::string& desktop() const { return desktop_; }
    std::string pathOf(Hwnd window) const;

    // A new window with its socket listening, or 0 (reported). A stale
    // socket file is tested with a connect that waits at most timeoutMs.
    Hwnd create(WindowProc proc, int timeoutMs);
    // Closes and removes the window's socket and frees its handle.
    void destroy(Hwnd window);
    const Window* find(Hwnd window) const;
    bool owns(Hwnd window) const { return windows_.count(window) > 0; }

    // Every window whose socket file is in the desktop directory, sorted.
    std::vector<Hwnd> desktopWindows() const;

  private:
    std::string desktop_;
    const BusLog& log_;
    std::map<Hwnd, Window> windows_;
};

}  // namespace kora::bus
