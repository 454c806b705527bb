/*
 * Keeps the windows of one bus in a map from handle to listening socket, socket path and shared
 * window procedure, while handles are reserved in one registry for the whole process, guarded by a
 * mutex, so buses on different threads never share a handle. create reserves a handle, listens at
 * its path, and on a failed listen gives the handle back, trying another one when the address is
 * in use. destroy undoes these steps in reverse and returns the handle. desktopWindows reads the
 * desktop directory instead of the map, so it also lists socket files this bus does not own.
 */
#include "platform/bus_windows.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/bus_files.h"
#include "platform/bus_sockets.h"

namespace kora::bus {
namespace {

// Handles taken by the windows of this process. Several buses may live in one
// process (one per thread), so the reservation is process-wide.
class HandleRegistry {
  public:
    static HandleRegistry& instance() {
        static HandleRegistry registry;
        return registry;
    }
    // A free handle pid << 8 | n (n = 1..255) or 0 when all are taken.
    Hwnd reserve() {
        std::lock_guard lock(mutex_);
        // The pid fills the high bits and n the low eight; for pid 0x1234 the first handle is
        // 0x123401.
        Hwnd base = static_cast<Hwnd>(::getpid()) << 8;
        for (int tries = 0; tries < 255; ++tries) {
            // next_ keeps cycling through 1..255 across calls, so a handle just released is not
            // handed out again at once; 255 tries visit each n once.
            Hwnd candidate = base | (next_++ % 255 + 1);
            if (inUse_.insert(candidate).second) return candidate;
        }
        return 0;
    }
    void release(Hwnd window) {
        std::lock_guard lock(mutex_);
        inUse_.erase(window);
    }

  private:
    std::mutex mutex_;
    std::set<Hwnd> inUse_;
    unsigned next_ = 0;
};

bool isWindowFileName(const char* name, Hwnd* window) {
    std::string_view text(name);
    // Exactly eight characters then ".win", twelve in all.
    if (text.size() != 12 || text.substr(8) != ".win") return false;
    // Only lowercase hex is accepted, so uppercase digits, signs or spaces never reach parseHwnd.
    for (char c : text.substr(0, 8))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    auto parsed = parseHwnd(text.substr(0, 8));
    // Handle 0 is refused, since 0 means failure from create and reserve.
    if (!parsed || *parsed == 0) return false;
    *window = *parsed;
    return true;
}

}  // namespace

BusWindows::BusWindows(std::string desktop, const BusLog& log)
    : desktop_(std::move(desktop)), log_(log) {}

BusWindows::~BusWindows() {
    while (!windows_.empty()) destroy(windows_.begin()->first);
}

std::string BusWindows::pathOf(Hwnd window) const {
    return desktop_ + "/" + formatHwnd(window) + ".win";
}

Hwnd BusWindows::create(WindowProc proc, int timeoutMs) {
    for (int tries = 0; tries < 255; ++tries) {
        Hwnd window = HandleRegistry::instance().reserve();
        if (window == 0) break;
        const std::string path = pathOf(window);
        int fd = listenAt(path, timeoutMs);
        // A handle is released on every failed listen, including the one that is retried.
        if (fd < 0) HandleRegistry::instance().release(window);
        if (fd == -EADDRINUSE) continue;
        if (fd < 0) {
            log_("bus: cannot create window socket %s: %s", path.c_str(), std::strerror(-fd));
            return 0;
        }
        windows_[window] = {fd, path, std::make_shared<WindowProc>(std::move(proc))};
        return window;
    }
    log_("bus: no free window handle");
    return 0;
}

void BusWindows::destroy(Hwnd window) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return;
    ::close(it->second.fd);
    ::unlink(it->second.path.c_str());
    windows_.erase(it);
    HandleRegistry::instance().release(window);
}

const BusWindows::Window* BusWindows::find(Hwnd window) const {
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
}

std::vector<Hwnd> BusWindows::desktopWindows() const {
    std::vector<Hwnd> found;
    // A missing or unreadable desktop directory gives an empty list.
    DIR* dir = ::opendir(desktop_.c_str());
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        Hwnd window = 0;
        if (isWindowFileName(entry->d_name, &window)) found.push_back(window);
    }
    ::closedir(dir);
    // readdir returns entries in no set order.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace kora::bus
