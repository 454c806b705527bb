/*
 * Starts a tool as a child process with its stdin, stdout and stderr on pipes, and reads its
 * output as whole lines through non-blocking reads. Callers wait for a line by prefix or by a part
 * of an error line, each bounded by kPatience, optionally running their own pump between reads.
 * The harness also reaps the child's exit status, kills a child still running when the ToolProcess
 * is destroyed, and removes a temporary directory with its files. record turns a bus message into
 * a Received value, and windowIn reads a window handle out of an output line.
 */
#include "tests/tools/nexus_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bus_files.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace nexus_test {

namespace {

// Only a guard against a hung child: no expectation is about speed.
constexpr auto kPatience = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

// Lets drain's read loop stop on an empty pipe instead of blocking.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Puts the given pipe ends on descriptors 0, 1 and 2, with the program path doubling as argv[0].
// The path is used as given, with no PATH search, and -1 means the spawn failed.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int in, int out,
            int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

TempDesktop::TempDesktop() {
    char pattern[] = "/tmp/kora-nexus-test-XXXXXX";
    // If mkdtemp fails, path_ stays empty.
    if (char* made = ::mkdtemp(pattern)) path_ = made;
}

// Unlinks every entry except . and .., then removes the directory itself.
TempDesktop::~TempDesktop() {
    if (DIR* dir = ::opendir(path_.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path_.c_str());
}

// Copy-data text is read no further than cbData, while any other payload is read as a
// null-terminated string. lParam is kept only when there is no payload.
Received record(kora::bus::Message& m) {
    Received r;
    r.from = m.from;
    r.to = m.to;
    r.msg = m.msg;
    r.wParam = m.wParam;
    r.payload = m.hasPayload();
    if (m.msg == kora::kMsgCopyData && m.hasPayload()) {
        r.dwData = m.copyData.dwData;
        r.cbData = m.copyData.cbData;
        const char* data = static_cast<const char*>(m.copyData.lpData);
        // Stops at the first zero byte within cbData: with cbData 5 and bytes "abc", zero, "x",
        // text is "abc".
        r.text.assign(data, strnlen(data, m.copyData.cbData));
    } else if (m.hasPayload()) {
        r.text = reinterpret_cast<const char*>(m.payload());
    } else {
        r.lParam = m.lParam;
    }
    return r;
}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 copies them onto 0, 1 and
    // 2, since those copies do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    // The parent closes the child's ends so that reads on output and error see end-of-file once
    // the child exits.
    pid_ = spawn(program, args, in[0], out[1], err[1]);
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << program;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_.fd = out[0];
    error_.fd = err[0];
    setNonBlocking(output_.fd);
    setNonBlocking(error_.fd);
}

ToolProcess::~ToolProcess() {
    // Kills and reaps only a child whose status has not been collected yet.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_.fd, error_.fd})
        if (fd >= 0) ::close(fd);
}

void ToolProcess::writeLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    // write may take part of the text, so the loop resumes from done until every byte, newline
    // included, is written.
    while (done < text.size()) {
        ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "cannot write to the child";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Closing stdin gives a child that reads input end-of-file. A second call does nothing.
void ToolProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

void ToolProcess::signal(int number) {
    ::kill(pid_, number);
}

// Text after the last newline waits in partial: reads of "ab\ncd" add "ab" to lines and leave "cd"
// pending.
void ToolProcess::drain(Stream& stream) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(stream.fd, chunk, sizeof chunk)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') {
                stream.lines.push_back(std::move(stream.partial));
                stream.partial.clear();
            } else {
                stream.partial += chunk[i];
            }
        }
    }
}

// stream.next carries over between calls, so each line is examined once. Lines skipped while
// seeking one match are never offered to a later wait.
bool ToolProcess::waitFor(Stream& stream, const std::function<bool(const std::string&)>& match,
                          const std::function<void()>& pump, std::string* found) {
    auto deadline = Clock::now() + kPatience;
    while (true) {
        drain(stream);
        while (stream.next < stream.lines.size()) {
            const std::string& line = stream.lines[stream.next++];
            if (match(line)) {
                if (found) *found = line;
                return true;
            }
        }
        if (Clock::now() > deadline) return false;
        if (pump) {
            pump();
        } else {
            // Without a pump, waits up to 20 ms for the stream to become readable before checking
            // again.
            pollfd entry{stream.fd, POLLIN, 0};
            ::poll(&entry, 1, 20);
        }
    }
}

std::string ToolProcess::waitForLine(std::string_view prefix, const std::function<void()>& pump) {
    std::string found;
    auto starts = [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
    // An empty string means no matching line arrived before the deadline.
    if (!waitFor(output_, starts, pump, &found)) return "";
    return found;
}

bool ToolProcess::waitForError(std::string_view part, const std::function<void()>& pump) {
    auto contains = [part](const std::string& line) {
        return line.find(part) != std::string::npos;
    };
    return waitFor(error_, contains, pump, nullptr);
}

int ToolProcess::waitExit() {
    auto deadline = Clock::now() + kPatience;
    while (status_ < 0 && Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A killed child reads as 128 plus the signal number: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Draining while waiting keeps a chatty child from blocking on a full pipe.
        drain(output_);
        drain(error_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain(output_);
    drain(error_);
    return status_;
}

int runToExit(const std::string& program, const std::vector<std::string>& args,
              std::string* output) {
    ToolProcess process(program, args);
    // Closed first so a tool that reads stdin sees end-of-file instead of waiting.
    process.closeInput();
    int status = process.waitExit();
    if (output)
        for (const std::string& line : process.outputLines()) *output += line + "\n";
    return status;
}

Hwnd windowIn(const std::string& line, std::string_view key) {
    std::string marker = std::string(key) + "=";
    std::size_t at = line.find(marker);
    if (at == std::string::npos) return 0;
    // Reads at most 8 characters after "key=". It returns 0 when the key is absent or parseHwnd
    // finds no handle.
    return kora::bus::parseHwnd(line.substr(at + marker.size(), 8)).value_or(0);
}

}  // namespace nexus_test
