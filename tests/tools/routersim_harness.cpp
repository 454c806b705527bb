/*
 * Starts the simulator binary as a child process with pipes on its stdin and stdout, reads its
 * READY line to learn the pty path, and opens that pty's slave in raw mode as the driver's side.
 * SimProcess keeps one line buffer, filled from the child's stdout in chunks of up to 4096 bytes.
 * nextLine, waitFor and dump therefore consume the same stream in order, and the constructor takes
 * the READY line before any of them runs. DriverEnd reads and writes raw bytes on the pty. Every
 * read first polls with a fixed patience, so a silent child yields an empty result and a failed
 * expectation instead of a hung test.
 */
#include "tests/tools/routersim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace routersim_test {

namespace {

// Only a guard against a hung child: no expectation is about speed.
constexpr int kPatienceMs = 20000;

// Builds an execv argument vector. The path is stored in the caller's `program` so its pointer
// stays valid after return, each argument points into the caller's `args`, and a null pointer ends
// the list; both strings must outlive the exec.
std::vector<char*> argvOf(const std::vector<std::string>& args, std::string& program) {
    program = KORA_ROUTERSIM_PATH;
    std::vector<char*> argv{program.data()};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// True only when poll reports an event within kPatienceMs; a timeout (0) or a poll error (-1) both
// give false.
bool waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, kPatienceMs) > 0;
}

}  // namespace

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Each byte becomes two uppercase hex digits and a space, so {0xFF, 0x02} gives "FF 02 " with a
// trailing space; `cell` holds those three characters plus the terminator.
std::string hexOf(const Bytes& bytes) {
    std::string text;
    char cell[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", byte);
        text += cell;
    }
    return text;
}

SimProcess::SimProcess(const std::vector<std::string>& args) {
    int input[2];
    int output[2];
    // O_CLOEXEC keeps these pipe ends out of the exec'd program; dup2 gives the child's stdin and
    // stdout copies without that flag, so only those two survive the exec.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    std::string program;
    std::vector<char*> argv = argvOf(args, program);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // execv returns only on failure; _exit(127) then ends the child without running the
        // parent's exit handlers or flushing its copied stdio buffers.
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The parent keeps only the write end of the child's stdin and the read end of its stdout;
    // having closed the other ends, a read sees end-of-file once the child exits.
    toChild_ = input[1];
    fromChild_ = output[0];
    // The first line must be "READY <path>", and substr(6) drops the six-character prefix. An
    // empty line from a timeout or early exit fails here and leaves ptyPath_ empty.
    const std::string ready = nextLine();
    if (ready.rfind("READY ", 0) == 0) {
        ptyPath_ = ready.substr(6);
    } else {
        ADD_FAILURE() << "no READY line, got '" << ready << "'";
    }
}

// SIGKILL followed by waitpid reaps the child so it does not linger. waitExit sets pid_ to -1
// after reaping, which skips this, as does a failed pipe.
SimProcess::~SimProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (toChild_ >= 0) ::close(toChild_);
    if (fromChild_ >= 0) ::close(fromChild_);
}

void SimProcess::command(std::string_view line) {
    std::string text(line);
    text += '\n';
    // A short write fails the assertion, which returns from this method only and not from the
    // calling test.
    ASSERT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void SimProcess::closeInput() {
    ::close(toChild_);
    // Setting -1 keeps the destructor from closing the descriptor a second time; the child sees
    // end-of-file on its stdin.
    toChild_ = -1;
}

// Returns false on timeout, on end of file (0) or on a read error, and nextLine turns that into an
// empty line.
bool SimProcess::fillBuffer() {
    if (!waitReadable(fromChild_)) return false;
    char chunk[4096];
    const ssize_t count = ::read(fromChild_, chunk, sizeof chunk);
    if (count <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

// Returns the text before the first newline and erases it together with the newline; bytes after
// it stay buffered for the next call. An empty line printed by the child looks the same to callers
// as a timeout.
std::string SimProcess::nextLine() {
    std::size_t end = 0;
    while ((end = buffered_.find('\n')) == std::string::npos) {
        if (!fillBuffer()) return {};
    }
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

// Lines that do not start with `prefix` are discarded and are lost to later calls; an empty line
// also ends the search, so a timeout stops it.
std::string SimProcess::waitFor(std::string_view prefix) {
    for (;;) {
        std::string line = nextLine();
        if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
}

// Sends "dump" or "dump <args>", then collects lines starting with DUMP until "DUMP end", which is
// left out; other event lines in between are skipped. For args "3" the command is "dump 3" and the
// result may be {"DUMP 3 5"}.
std::vector<std::string> SimProcess::dump(std::string_view args) {
    command(args.empty() ? std::string("dump") : "dump " + std::string(args));
    std::vector<std::string> lines;
    for (;;) {
        std::string line = waitFor("DUMP");
        if (line.empty() || line == "DUMP end") return lines;
        lines.push_back(line);
    }
}

// Checks with WNOHANG every 10 ms, about 2000 tries in all. A death by signal maps to 128 plus the
// signal number, so SIGKILL (9) gives 137.
int SimProcess::waitExit() {
    for (int waited = 0; waited < kPatienceMs; waited += 10) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        usleep(10'000);
    }
    return -1;
}

// The child's three standard streams go to /dev/null, so its messages do not mix with test output
// and any read of stdin sees end-of-file; the waitpid below has no patience limit.
int runToExit(const std::vector<std::string>& args) {
    std::string program;
    std::vector<char*> argv = argvOf(args, program);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

DriverEnd::DriverEnd(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and cfmakeraw below
    // turns off echo, line editing and CR/LF translation, so bytes pass unchanged both ways.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    termios settings{};
    tcgetattr(fd_, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
}

DriverEnd::~DriverEnd() {
    close();
}

void DriverEnd::close() {
    if (fd_ >= 0) ::close(fd_);
    // With fd_ at -1, a second call, including the destructor's, does nothing.
    fd_ = -1;
}

void DriverEnd::send(const Bytes& bytes) {
    // A failed or short write fails the assertion, which returns from send only.
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Loops because one read may return fewer bytes than asked. Each read asks only for what is still
// missing, at most 4096, so bytes past `count` stay in the pty for the next call; a timeout, end
// of file or error ends the loop early.
Bytes DriverEnd::read(std::size_t count) {
    Bytes bytes;
    while (bytes.size() < count && waitReadable(fd_)) {
        std::uint8_t chunk[4096];
        const std::size_t wanted = std::min(sizeof chunk, count - bytes.size());
        const ssize_t got = ::read(fd_, chunk, wanted);
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

// Reads one byte at a time so nothing past the suffix is taken. With suffix "\r\n" and pending
// "S:12,F\r\nS:", it returns "S:12,F\r\n" and leaves "S:" unread. An empty suffix returns no bytes
// at once, and a timeout returns whatever came so far.
Bytes DriverEnd::readUntil(const Bytes& suffix) {
    Bytes bytes;
    auto endsWithSuffix = [&] {
        return bytes.size() >= suffix.size() &&
               std::equal(suffix.begin(), suffix.end(), bytes.end() - suffix.size());
    };
    while (!endsWithSuffix()) {
        const Bytes one = read(1);
        if (one.empty()) break;
        bytes.push_back(one[0]);
    }
    return bytes;
}

}  // namespace routersim_test
