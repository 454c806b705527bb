// Pseudo-terminals and a COM directory for the serial library's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"

namespace kora::serial::test {

// A pseudo-terminal pair. The test keeps its own slave descriptor open so
// that the master never sees a hang-up when the library closes its port.
class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slaveName() const { return name_; }
    void closeMaster();

    // Writes every byte to the master (blocking).
    void write(const std::vector<std::uint8_t>& bytes);
    // Reads from the master until n bytes came or the time ran out.
    std::vector<std::uint8_t> read(std::size_t n, std::chrono::milliseconds timeout);

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// A temporary directory holding com<n> symlinks.
class ComDir {
  public:
    ComDir();
    ~ComDir();
    ComDir(const ComDir&) = delete;
    ComDir& operator=(const ComDir&) = delete;

    const std::string& path() const { return path_; }
    void link(int comNumber, const std::string& target);
    void addFile(int comNumber);  // a plain file, not a terminal

  private:
    std::string path_;
    std::vector<std::string> entries_;
};

// The terminal's settings as the kernel reports them (termios2).
struct LineState {
    std::uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    std::uint32_t ispeed = 0, ospeed = 0;
    std::uint8_t vmin = 0, vtime = 0;
};
LineState lineState(int fd);

// TIOCGEXCL: whether the terminal is in exclusive mode.
bool exclusive(int fd);

// Polls pred every millisecond until it holds; false when the time ran out.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Streams `bytes` as a router keeps sending: from a thread of its own, in
// 600-byte pieces 1 ms apart, each handed to send. Then, on the owner's
// thread, takes input on port 0 and reads it, as the owner's timers and
// notifications do, until as many bytes came or 10 s passed; gives what came.
std::vector<std::uint8_t> streamTakenByBothThreads(
    SerialLibrary& lib, const std::vector<std::uint8_t>& bytes,
    const std::function<void(const std::vector<std::uint8_t>&)>& send);

// 60000 bytes whose every one shows its place (0..250 over and over).
std::vector<std::uint8_t> countingStream();

// The window that asks for a line's notifications.
constexpr WindowHandle kWindow = 0x00012301;

// Every byte value once, `repeat` times over: a line must pass each unchanged.
inline std::vector<std::uint8_t> allByteValues(std::size_t repeat = 1) {
    std::vector<std::uint8_t> v;
    for (std::size_t r = 0; r < repeat; ++r)
        for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
}

}  // namespace kora::serial::test
