// Runs the real kora-routersim as a child process and plays the driver's
// end of its pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace routersim_test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
std::string hexOf(const Bytes& bytes);

// Names the cases of a parameter table by their `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

// The simulator process: its stdin takes control lines, its stdout gives
// one event line per happening.
class SimProcess {
  public:
    // Starts the program with `args` and waits for its READY line.
    explicit SimProcess(const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& ptyPath() const { return ptyPath_; }
    pid_t pid() const { return pid_; }

    void command(std::string_view line);
    void closeInput();

    // The next event line; empty when none came in time (the caller's
    // expectation then fails instead of hanging the test).
    std::string nextLine();
    // Skips lines until one starts with `prefix`; returns it, or "" if none.
    std::string waitFor(std::string_view prefix);
    // Lines up to and including "DUMP end".
    std::vector<std::string> dump(std::string_view args = "");

    // Waits for the process to end; its exit status, or -1 if it did not.
    int waitExit();

  private:
    bool fillBuffer();

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffered_;
    std::string ptyPath_;
};

// Starts the program and returns its exit status (for bad command lines).
int runToExit(const std::vector<std::string>& args);

// The driver's end of the line: the pty slave, opened and made raw.
class DriverEnd {
  public:
    explicit DriverEnd(const std::string& path);
    ~DriverEnd();
    DriverEnd(const DriverEnd&) = delete;
    DriverEnd& operator=(const DriverEnd&) = delete;

    void send(const Bytes& bytes);
    void send(std::string_view text) { send(bytesOf(text)); }
    // Exactly `count` bytes, or fewer if the line stays quiet too long.
    Bytes read(std::size_t count);
    // Reads until the bytes read end with `suffix`; everything read.
    Bytes readUntil(const Bytes& suffix);
    void close();

  private:
    int fd_ = -1;
};

}  // namespace routersim_test
