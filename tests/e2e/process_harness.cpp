/*
 * Runs a program as a child process with its standard input, output and error on pipes, and
 * collects the output and error streams for the tests. A reader thread polls both read ends,
 * splits the bytes into timestamped lines and records each stream's end, all under one mutex.
 * Waiting calls sleep on a condition variable until a line matches, the stream ends or the
 * deadline passes. Exit is found by polling waitpid. Installation builds a temporary directory
 * tree with CR LF config files and removes it when destroyed, and readBytes and datTally read DAT
 * files back.
 */
#include "tests/e2e/process_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace e2e {

// compare clips the count to the line's length, so a line shorter than prefix never matches, and
// an empty prefix matches every line.
LineMatch startsWith(std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0;
    };
}

LineMatch contains(std::string part) {
    return [part = std::move(part)](const std::string& line) {
        return line.find(part) != std::string::npos;
    };
}

namespace {

// The test's environment with the given settings laid over it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    // The map keeps one value per name, so an override replaces an inherited variable instead of
    // duplicating it, and the result comes out sorted by name; environ entries without '=' are
    // dropped.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        // Split at the first '=' only, so a value may itself contain '='.
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& entry : overrides) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos)
            vars.erase(entry);
        else
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::vector<std::string> merged;
    for (const auto& [name, value] : vars) merged.push_back(name + "=" + value);
    return merged;
}

// The pointers are only valid while texts is neither resized nor destroyed; spawn keeps both alive
// until execve. The trailing nullptr ends the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// kJournalOnStderr becomes the device and inode of the standard error pipe.
std::vector<std::string> withStderrOf(std::vector<std::string> env, int stderrFd) {
    // If fstat fails the placeholder is left as given, and it is then set like any other
    // NAME=value entry.
    struct stat st {};
    for (std::string& entry : env)
        if (entry == kJournalOnStderr && ::fstat(stderrFd, &st) == 0)
            entry = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return env;
}

// A write to a child that has ended must fail, not end the test.
void ignoreBrokenPipes() {
    // A function-local static is initialised once, even when several Process objects start on
    // different threads.
    static const bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// For example, a child ended by SIGKILL (9) gives 137, and execve failing in the child gives 127.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Process::Process(std::string program, std::vector<std::string> args,
                 const std::vector<std::string>& env)
    : program_(std::move(program)), args_(std::move(args)) {
    // Set before spawning, so a later writeLine to an ended child gets a write error instead of a
    // SIGPIPE that would end the test.
    ignoreBrokenPipes();
    spawn(env);
    // The reader starts only after spawn has set the descriptors it polls; if fork failed there is
    // no thread.
    if (started()) reader_ = std::thread([this] { readAll(); });
}

// The order matters: the child is killed and reaped, its input is closed, and the reader is joined
// before the read ends it polls are closed. The join returns once both streams hit end of file,
// which happens when every writer has closed them.
Process::~Process() {
    if (started() && !exitCode_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (input_ >= 0) ::close(input_);
    if (reader_.joinable()) reader_.join();
    if (output_.fd >= 0) ::close(output_.fd);
    if (error_.fd >= 0) ::close(error_.fd);
}

void Process::spawn(const std::vector<std::string>& env) {
    // O_CLOEXEC keeps these ends out of the program that is run; dup2 onto 0, 1 and 2 gives the
    // child copies without that flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argvTexts{program_};
    argvTexts.insert(argvTexts.end(), args_.begin(), args_.end());
    // The placeholder is replaced first, while it is still an override, using the write end the
    // child will see as its standard error.
    std::vector<std::string> envTexts = mergedEnvironment(withStderrOf(env, err[1]));
    std::vector<char*> argv = pointersTo(argvTexts);
    std::vector<char*> envp = pointersTo(envTexts);

    // Everything execve needs is built before fork, so the child only calls dup2, execve and
    // _exit.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_.fd = out[0];
    error_.fd = err[0];
}

// Reads both streams until both have ended.
void Process::readAll() {
    // An ended stream gets fd -1 so poll skips it. The loop returns once both have ended, or when
    // poll fails with anything but EINTR.
    while (true) {
        pollfd fds[2] = {{output_.fd, POLLIN, 0}, {error_.fd, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            if (output_.ended) fds[0].fd = -1;
            if (error_.ended) fds[1].fd = -1;
            if (output_.ended && error_.ended) return;
        }
        // After an EINTR the revents stay 0, so the loop simply polls again. A hang-up sets
        // revents too, and the read of 0 bytes then ends the stream.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) readChunk(output_);
        if (fds[1].revents != 0) readChunk(error_);
    }
}

// Text without a newline waits in partial. For example, chunk "ab\ncd" adds "ab" and keeps "cd"; a
// later "e\n" adds "cde". At end of file or on a read error, what is left becomes the last line.
// Returns whether bytes were read.
bool Process::readChunk(Stream& stream) {
    char buffer[4096];
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
        if (!stream.partial.empty()) stream.addLine(stream.partial);
        stream.partial.clear();
        stream.ended = true;
    } else {
        stream.partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = stream.partial.find('\n')) != std::string::npos) {
            stream.addLine(stream.partial.substr(0, newline));
            stream.partial.erase(0, newline + 1);
        }
    }
    changed_.notify_all();
    return n > 0;
}

// Loops over short writes. On a write error, such as a child that has ended, the rest of the line
// is dropped without notice.
void Process::writeLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(input_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Process::signal(int number) {
    // Only signals while no exit code is known, so a pid that has already been reaped is not
    // signalled.
    if (started() && !exitCode_) ::kill(pid_, number);
}

bool Process::waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds deadline,
                        const std::function<bool()>& done) {
    // wait_for checks done under the lock first and returns done's last value; later wake-ups come
    // from readChunk's notify_all.
    return changed_.wait_for(lock, deadline, done);
}

std::optional<std::string> Process::waitForLine(const LineMatch& match,
                                                std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The cursor also moves past lines that do not match, so no later call looks at them again. A
    // timeout, or output that ended without a match, leaves found empty.
    waitUntil(lock, deadline, [&] {
        for (; cursor_ < output_.lines.size(); ++cursor_) {
            if (match(output_.lines[cursor_])) {
                found = output_.lines[cursor_++];
                return true;
            }
        }
        return output_.ended;
    });
    return found;
}

void Process::skipSeenLines() {
    std::lock_guard lock(mutex_);
    cursor_ = output_.lines.size();
}

bool Process::waitForErrorLine(const LineMatch& match, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    bool found = false;
    // There is no cursor here: every wake-up rescans all error lines from the start, so a line
    // that matched before matches again.
    waitUntil(lock, deadline, [&] {
        for (const std::string& line : error_.lines)
            if (match(line)) found = true;
        return found || error_.ended;
    });
    return found;
}

std::vector<std::string> Process::outputLines() const {
    std::lock_guard lock(mutex_);
    return output_.lines;
}

std::vector<std::string> Process::errorLines() const {
    std::lock_guard lock(mutex_);
    return error_.lines;
}

std::vector<Process::Clock::time_point> Process::outputTimes(const LineMatch& match) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    // lines and times stay index-aligned because addLine always pushes to both.
    for (std::size_t i = 0; i < output_.lines.size(); ++i)
        if (match(output_.lines[i])) times.push_back(output_.times[i]);
    return times;
}

std::vector<std::string> Process::outputMatching(const LineMatch& match) const {
    std::vector<std::string> matching;
    // Works on a copy, so match runs without the mutex held.
    for (const std::string& line : outputLines())
        if (match(line)) matching.push_back(line);
    return matching;
}

std::optional<int> Process::reap(bool block) {
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG, waitpid returns 0 while the child runs, which leaves exitCode_ unset; a
        // code found earlier is returned unchanged.
        r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) exitCode_ = exitCodeOf(status);
    return exitCode_;
}

int Process::waitExit(std::chrono::milliseconds deadline) {
    if (!started()) return -1;
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Polls every 10 ms so the deadline holds. After the child exits, waits at most
    // kStreamsAfterExit for the streams, and returns the code even if they have not ended.
    while (!exitCode_ && !reap(false)) {
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    awaitStreamsEnded(kStreamsAfterExit);
    return *exitCode_;
}

// A child reaped may still have output in its pipes that the reader has not
// taken; its streams end once they are drained (or a child of its own that
// holds them lets go, hence the bound).
void Process::awaitStreamsEnded(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    waitUntil(lock, deadline, [&] { return output_.ended && error_.ended; });
}

// --- Installation ---

Installation::Installation(std::string system) : system_(std::move(system)) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kora-e2e.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's own buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The desktop directory is not created here.
    for (const std::string& sub : {configDir(), dataDir(), root() + "/temp", comDir()})
        std::filesystem::create_directories(sub);
}

Installation::~Installation() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ignored);
}

std::string Installation::root() const {
    // For example, system "sys" gives dir/root/sys, while KC_ROOT stays dir/root.
    return system_.empty() ? dir_ + "/root" : dir_ + "/root/" + system_;
}

std::string Installation::configDir() const {
    return root() + "/config/system";
}
std::string Installation::dataDir() const {
    return root() + "/data";
}

std::vector<std::string> Installation::environment() const {
    std::vector<std::string> env{"KORA_DESKTOP=" + desktop(), "KC_ROOT=" + dir_ + "/root",
                                 "KC_COMDIR=" + comDir()};
    // A bare "KC_SYSTEM" has no '=', so mergedEnvironment removes any inherited KC_SYSTEM.
    env.push_back(system_.empty() ? "KC_SYSTEM" : "KC_SYSTEM=" + system_);
    // The suite's QT_QPA_PLATFORM is for its widget tests: the driver runs headless
    // here unless a test asks for its window.
    env.push_back("KORA_HEADLESS=1");
    return env;
}

static std::string deviceFile(int device, const char* extension) {
    char name[32];
    // Device 5 gives "dev_005.ini".
    std::snprintf(name, sizeof name, "dev_%03d.%s", device, extension);
    return name;
}

void Installation::writeConfigFile(const std::string& name,
                                   const std::vector<std::string>& lines) const {
    // Binary mode keeps "\r\n" as written, and an existing file is truncated. If the file cannot
    // be opened, nothing is written and no error is reported.
    std::ofstream file(configDir() + "/" + name, std::ios::binary);
    for (const std::string& line : lines) file << line << "\r\n";
}

void Installation::writeProfile(int device, const Profile& profile) const {
    std::vector<std::string> lines;
    // Sections and keys are written in vector order; duplicates are written as they are.
    for (const auto& [section, keys] : profile) {
        lines.push_back("[" + section + "]");
        for (const auto& [key, value] : keys) lines.push_back(key + "=" + value);
    }
    writeConfigFile(deviceFile(device, "ini"), lines);
}

std::string Installation::datPath(int device) const {
    return dataDir() + "/" + deviceFile(device, "dat");
}

std::string Installation::lckPath(int device) const {
    return dataDir() + "/" + deviceFile(device, "lck");
}

std::optional<std::vector<uint8_t>> readBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    // An empty file gives an empty vector, not nullopt.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
}

int datTally(const std::vector<uint8_t>& dat, int dest) {
    // Two bytes per destination: dest 3 reads bytes 4 and 5, giving dat[4] * 256 + dat[5]. A pair
    // past the end gives -1, and dest 0 wraps to a huge offset and gives -1 as well.
    const std::size_t at = static_cast<std::size_t>(dest - 1) * 2;
    if (at + 1 >= dat.size()) return -1;
    return dat[at] << 8 | dat[at + 1];
}

}  // namespace e2e
