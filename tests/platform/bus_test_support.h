// Shared pieces of the bus tests: a private desktop directory, a log
// recorder, a peer that runs a bus in its own thread, and raw socket helpers.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus.h"
#include "platform/bus_files.h"
#include "platform/bus_frame.h"

namespace kora::bus::testing {

// Handles the tests make up for raw sockets start with f0: far above any
// pid << 8 | n (pids stay below 2^22), so no bus window can take them.

// A fresh desktop directory, removed with everything in it afterwards.
class TempDesktop {
  public:
    TempDesktop() {
        char pattern[] = "/tmp/kora-bus-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDesktop() {
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
            }
            ::closedir(dir);
        }
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string windowFile(Hwnd window) const { return file(formatHwnd(window) + ".win"); }

  private:
    std::string path_;
};

// Collects log records from any thread.
class LogRecorder {
  public:
    LogSink sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    bool contains(const std::string& part) const {
        std::lock_guard lock(mutex_);
        for (auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (auto& line : lines_) text += line + "\n";
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A bus with one window, run by its own thread until destroyed.
class PeerThread {
  public:
    using Proc = std::function<int64_t(Bus&, Message&)>;

    PeerThread(const std::string& desktop, Proc proc, LogSink log = {}) {
        std::promise<Hwnd> created;
        auto window = created.get_future();
        thread_ = std::thread(
            [this, desktop, proc = std::move(proc), log = std::move(log), &created]() mutable {
                Bus bus(desktop, std::move(log));
                Hwnd own = bus.createWindow([&bus, &proc](Message& m) { return proc(bus, m); });
                created.set_value(own);
                while (!stop_) bus.runOnce(20);
            });
        window_ = window.get();
    }
    ~PeerThread() {
        stop_ = true;
        thread_.join();
    }
    Hwnd window() const { return window_; }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    Hwnd window_ = 0;
};

// Runs the bus until done() holds or the time limit passes (a safety net
// against a hang, not a measurement).
inline bool runUntil(Bus& bus, const std::function<bool()>& done, int limitMs = 5000) {
    for (int waited = 0; !done() && waited < limitMs; waited += 10) bus.runOnce(10);
    return done();
}

// Waits until done() holds, for something another thread does (bounded, so a
// fault fails the test instead of hanging it).
inline bool eventually(const std::function<bool()>& done, int limitMs = 5000) {
    for (int waited = 0; !done() && waited < limitMs; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

inline bool fdReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

inline int rawConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int rawListen(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly size bytes, waiting at most timeoutMs for each part; fewer on
// end of file, error or time-out.
inline std::vector<uint8_t> readBytes(int fd, std::size_t size, int timeoutMs = 5000) {
    std::vector<uint8_t> bytes(size);
    std::size_t done = 0;
    while (done < size && fdReadable(fd, timeoutMs)) {
        ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// True when the peer closed the connection (end of file or reset).
inline bool peerClosed(int fd, int timeoutMs = 5000) {
    uint8_t byte;
    if (!fdReadable(fd, timeoutMs)) return false;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

inline std::vector<uint8_t> frame(const wire::Header& header,
                                  const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> bytes(wire::kHeaderSize);
    wire::Header copy = header;
    copy.length = static_cast<uint32_t>(payload.size());
    wire::encodeHeader(copy, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace kora::bus::testing
