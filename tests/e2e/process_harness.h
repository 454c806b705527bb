// Runs the driver and its peers as real child processes for the end-to-end
// tests: standard input is a pipe the test writes lines to, standard output
// and error are collected line by line by a reader thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// A safety net only: every wait ends as soon as its line has come.
inline constexpr std::chrono::seconds kDeadline{20};

// Asks pred again every 50 ms until it holds (true) or the deadline passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

using LineMatch = std::function<bool(const std::string&)>;

// A line that starts with prefix.
LineMatch startsWith(std::string prefix);
// A line that contains part.
LineMatch contains(std::string part);

// Given in a process's env, JOURNAL_STREAM names the pipe of its standard
// error ("device:inode"), as when systemd connects it to the journal.
inline constexpr const char* kJournalOnStderr = "JOURNAL_STREAM=<stderr pipe>";

class Process {
  public:
    // env holds NAME=value settings laid over the test's own environment; a
    // NAME without "=" removes that variable.
    Process(std::string program, std::vector<std::string> args,
            const std::vector<std::string>& env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    void writeLine(std::string_view line);
    void signal(int number);

    // The first standard output line at or after the cursor that matches;
    // the cursor then moves past it. nullopt when none came in time or the
    // output ended.
    std::optional<std::string> waitForLine(const LineMatch& match,
                                           std::chrono::milliseconds deadline = kDeadline);
    // Moves the cursor to the end of what has come so far.
    void skipSeenLines();
    // Whether a standard error line matches (any line since the start).
    bool waitForErrorLine(const LineMatch& match, std::chrono::milliseconds deadline = kDeadline);

    std::vector<std::string> outputLines() const;
    std::vector<std::string> errorLines() const;
    // Standard output lines that match, from the first line on.
    std::vector<std::string> outputMatching(const LineMatch& match) const;
    // When each standard output line that matches was read, from the first line on.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> outputTimes(const LineMatch& match) const;

    // The exit code; -1 when the process did not end within the deadline,
    // 128 + n when signal n ended it.
    int waitExit(std::chrono::milliseconds deadline = kDeadline);

  private:
    static constexpr std::chrono::milliseconds kStreamsAfterExit{5000};
    void awaitStreamsEnded(std::chrono::milliseconds deadline);

    struct Stream {
        int fd = -1;
        std::string partial;
        std::vector<std::string> lines;
        std::vector<Clock::time_point> times;  // when each line was read
        bool ended = false;
        void addLine(std::string line) {
            lines.push_back(std::move(line));
            times.push_back(Clock::now());
        }
    };
    void spawn(const std::vector<std::string>& env);
    void readAll();
    bool readChunk(Stream& stream);
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                   const std::function<bool()>& done);
    std::optional<int> reap(bool block);

    std::string program_;
    std::vector<std::string> args_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> exitCode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream output_;
    Stream error_;
    std::size_t cursor_ = 0;
    std::thread reader_;
};

// One key table per INI section, in the order written.
using ProfileSection = std::vector<std::pair<std::string, std::string>>;
using Profile = std::vector<std::pair<std::string, ProfileSection>>;

// A private installation for one test: desktop, KC_ROOT with its config,
// data and temp directories, and the directory of the COM port links.
class Installation {
  public:
    // system, when not empty, is KC_SYSTEM: the files then sit below
    // KC_ROOT/<system>.
    explicit Installation(std::string system = "");
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    const std::string& dir() const { return dir_; }
    std::string desktop() const { return dir_ + "/desktop"; }
    std::string comDir() const { return dir_ + "/com"; }
    std::string comPort(int n) const { return comDir() + "/com" + std::to_string(n); }
    std::string configDir() const;
    std::string dataDir() const;
    // The environment every process of the test gets.
    std::vector<std::string> environment() const;

    // Writes dev_NNN.ini with CR LF lines.
    void writeProfile(int device, const Profile& profile) const;
    // Writes a file in the config directory with CR LF lines.
    void writeConfigFile(const std::string& name, const std::vector<std::string>& lines) const;
    std::string datPath(int device) const;
    std::string lckPath(int device) const;

  private:
    std::string root() const;
    std::string dir_;
    std::string system_;
};

// The whole file, or nullopt when it cannot be read.
std::optional<std::vector<uint8_t>> readBytes(const std::string& path);
// The big-endian 16-bit tally entry of a destination (1-based) in a DAT file.
int datTally(const std::vector<uint8_t>& dat, int dest);

}  // namespace e2e
