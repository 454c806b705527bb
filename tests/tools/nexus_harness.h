// Runs kora-nexus and kora-partner as real child processes on a private
// desktop directory, while the test plays the other side with a Bus of its
// own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bus.h"

namespace nexus_test {

using kora::Hwnd;

// A fresh desktop directory, removed with everything in it afterwards.
class TempDesktop {
  public:
    TempDesktop();
    ~TempDesktop();
    TempDesktop(const TempDesktop&) = delete;
    TempDesktop& operator=(const TempDesktop&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// What a window of the test received.
struct Received {
    Hwnd from = 0;
    Hwnd to = 0;
    uint32_t msg = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;  // for WM_COPYDATA: 0
    bool payload = false;
    std::string text;  // the payload up to its NUL; for WM_COPYDATA the data
    uint64_t dwData = 0;
    uint32_t cbData = 0;
};

// Copies what a window procedure got into a Received.
Received record(kora::bus::Message& m);

// A child process; standard input, output and error are pipes.
class ToolProcess {
  public:
    ToolProcess(const std::string& program, const std::vector<std::string>& args);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }
    void writeLine(std::string_view line);
    void closeInput();
    void signal(int number);

    // The next standard output line starting with prefix (earlier lines are
    // passed over), or "" when none came within a generous limit. pump runs
    // between reads, so the test's own bus answers the child meanwhile.
    std::string waitForLine(std::string_view prefix, const std::function<void()>& pump = {});
    // Whether a standard error line containing part came within the limit.
    bool waitForError(std::string_view part, const std::function<void()>& pump = {});
    // Every standard output line seen so far.
    std::vector<std::string> outputLines() const { return output_.lines; }

    // The exit status, or -1 when the child did not end within the limit.
    int waitExit();

  private:
    struct Stream {
        int fd = -1;
        std::string partial;
        std::vector<std::string> lines;
        std::size_t next = 0;
    };
    void drain(Stream& stream);
    bool waitFor(Stream& stream, const std::function<bool(const std::string&)>& match,
                 const std::function<void()>& pump, std::string* found);

    pid_t pid_ = -1;
    int input_ = -1;
    Stream output_;
    Stream error_;
    int status_ = -1;
};

// Runs the program to its end and gives its exit status and standard output.
int runToExit(const std::string& program, const std::vector<std::string>& args,
              std::string* output = nullptr);

// "0000abcd" after "<key>=" in a line, or 0.
Hwnd windowIn(const std::string& line, std::string_view key = "window");

}  // namespace nexus_test
