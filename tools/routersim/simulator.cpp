/*
 * Runs the simulated router in one poll loop over a signal pipe, the router's line (pty or TCP), a
 * Unix listening socket and the control inputs (stdin, a FIFO, socket clients). Bytes from the
 * line go to the protocol, and its answers are queued in out_ and written as the line accepts
 * them. Control lines change the crosspoint table or send noise, cut messages and floods. The
 * simulator is also the protocol's RouterEvents observer, and every event becomes a text line on
 * stdout and on each socket client. waitAndHandle indexes the poll results by the order pollSet
 * builds.
 */
#include "tools/routersim/simulator.h"

#include "tools/routersim/pty_line.h"
#include "tools/routersim/tcp_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace routersim {

namespace {

// Flood messages are made as the line drains, never more than this ahead.
constexpr std::size_t kFloodAhead = 4096;
// How often a closed line is checked for the driver opening it again.
constexpr int kReopenCheckMs = 50;
// Bytes of a rejected frame that are shown; a longer frame ends with " ...".
constexpr std::size_t kMaxHexShown = 32;

// A signal only wakes the loop through this pipe; the loop ends the run.
int gSignalPipe[2] = {-1, -1};

// Does nothing but write one byte; errno is restored so the interrupted code sees its own value,
// and since the pipe is non-blocking a full pipe drops the byte instead of stalling the handler.
void onSignal(int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignals() {
    // The pipe must exist before any handler is installed, because the handler writes to it.
    if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // sa_flags stays 0, so a signal interrupts poll with EINTR, and the pipe byte then wakes the
    // next poll.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
    // A reader that went away (stdout, a socket client) must not end the router.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size() && i < kMaxHexShown; ++i) {
        // cell holds a space, two hex digits and the NUL; for example {0x2E, 0x41} gives "2E 41".
        std::snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += cell;
    }
    if (bytes.size() > kMaxHexShown) text += " ...";
    return text;
}

bool isFifo(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

// protocol_ is made from table_ and this, so the table has to be built first; a seed in the
// options makes noise repeatable, and without one random_device picks it.
Simulator::Simulator(const Options& options)
    : options_(options),
      table_(options.minDest, options.dests, options.sources, options.levels,
             options.initialSource),
      protocol_(options.protocol->make(table_, *this)),
      rng_(options.seed ? *options.seed : std::random_device{}()),
      silent_(options.silent) {
    if (options.pushReplies) protocol_->pushAsReplies();
}

// stdin is never closed, and the socket and FIFO files are unlinked only if this run created them.
Simulator::~Simulator() {
    for (ControlInput& input : inputs_) {
        if (input.fd != STDIN_FILENO) close(input.fd);
    }
    if (listenFd_ >= 0) close(listenFd_);
    if (socketCreated_) unlink(options_.socket.c_str());
    if (fifoCreated_) unlink(options_.fifo.c_str());
}

// Exits with 2 when setup fails and 0 after a normal end; a flood from the options is queued
// before the first poll.
int Simulator::run() {
    std::string error;
    if (!start(error)) {
        std::fprintf(stderr, "kora-routersim: %s\n", error.c_str());
        return 2;
    }
    emit("READY " + line_->name());
    if (options_.flood > 0) startFlood(options_.flood);
    while (running_) waitAndHandle();
    emit("BYE");
    return 0;
}

// The signal pipe comes first because pollSet always puts it at index 0; stdin is added last,
// after the FIFO.
bool Simulator::start(std::string& error) {
    if (!installSignals()) {
        error = "signal pipe: " + std::string(std::strerror(errno));
        return false;
    }
    if (!options_.listen.empty()) {
        std::string host;
        std::uint16_t port = 0;
        parseListenAddress(options_.listen, host, port);  // checked with the options
        line_ = std::make_unique<TcpLine>(host, port);
    } else {
        line_ = std::make_unique<PtyLine>(options_.link);
    }
    if (!line_->open(error)) return false;
    // A line that is not up at start is watched through waitFd until reopened reports it.
    lineDown_ = !line_->upAtStart();
    if (!options_.fifo.empty() && !openFifo(error)) return false;
    if (!options_.socket.empty() && !openSocket(error)) return false;
    inputs_.push_back(ControlInput{STDIN_FILENO, false, {}});
    return true;
}

bool Simulator::openFifo(std::string& error) {
    if (!isFifo(options_.fifo)) {
        // An existing FIFO is reused and is not removed at exit.
        if (mkfifo(options_.fifo.c_str(), 0600) != 0) {
            error = "mkfifo " + options_.fifo + ": " + std::strerror(errno);
            return false;
        }
        fifoCreated_ = true;
    }
    // Held open for writing too, so writers coming and going never give EOF.
    const int fd = ::open(options_.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + options_.fifo + ": " + std::strerror(errno);
        return false;
    }
    inputs_.push_back(ControlInput{fd, false, {}});
    return true;
}

bool Simulator::openSocket(std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as sun_path is refused.
    if (options_.socket.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + options_.socket;
        return false;
    }
    std::memcpy(address.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
    struct stat info {};
    // Only a socket is cleared; any other file at that path makes bind fail.
    if (lstat(options_.socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        unlink(options_.socket.c_str());  // left by an earlier run
    }
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 8) != 0) {
        error = "socket " + options_.socket + ": " + std::strerror(errno);
        return false;
    }
    socketCreated_ = true;
    return true;
}

// listenFd_ may be -1, which poll ignores, so the layout stays signal pipe, line, listener, then
// inputs in list order.
std::vector<pollfd> Simulator::pollSet() const {
    std::vector<pollfd> fds;
    fds.push_back({gSignalPipe[0], POLLIN, 0});
    short lineEvents = 0;
    if (!lineDown_) {
        lineEvents = POLLIN;
        // POLLOUT is asked only when there is queued output or flood left, so the loop does not
        // spin on a writable line.
        if (outPos_ < out_.size() || floodLeft_ > 0) lineEvents |= POLLOUT;
    }
    if (lineDown_)
        fds.push_back({line_->waitFd(), POLLIN, 0});
    else
        fds.push_back({line_->fd(), lineEvents, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (const ControlInput& input : inputs_) fds.push_back({input.fd, POLLIN, 0});
    return fds;
}

void Simulator::waitAndHandle() {
    topUpFlood();
    std::vector<pollfd> fds = pollSet();
    // While the line is down, the loop wakes every kReopenCheckMs to look for the driver;
    // otherwise it blocks until something happens.
    const int ready = poll(fds.data(), fds.size(), lineDown_ ? kReopenCheckMs : -1);
    if (ready < 0 && errno != EINTR) {
        std::fprintf(stderr, "kora-routersim: poll: %s\n", std::strerror(errno));
        running_ = false;
        return;
    }
    // The pipe is not drained, since the run ends here.
    if (fds[0].revents != 0) {
        running_ = false;  // SIGTERM, SIGINT or SIGHUP
        return;
    }
    if (lineDown_) {
        checkReopened();
    } else {
        // POLLHUP and POLLERR also lead to a read, so that readAvailable reports Closed and
        // lineClosed runs.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) readLine();
        if (fds[1].revents & POLLOUT) writeLine();
    }
    // Clients accepted here are appended past the fds of this round and are first polled next
    // round.
    if (fds[2].revents & POLLIN) acceptClient();
    // Inputs may be closed while handling; walk by the fds seen in this round.
    std::size_t index = 3;
    for (auto it = inputs_.begin(); it != inputs_.end() && running_; ++index) {
        ControlInput& input = *it++;
        if (index < fds.size() && fds[index].revents != 0) readControl(input);
    }
    inputs_.remove_if([](const ControlInput& input) { return input.fd < 0; });
}

// ---- the line -------------------------------------------------------------

void Simulator::readLine() {
    Bytes received;
    Line::ReadResult result = Line::ReadResult::Data;
    while (result == Line::ReadResult::Data) result = line_->readAvailable(received);
    if (!received.empty()) sendUnlessSilent(protocol_->receive(received));
    if (result == Line::ReadResult::Closed) lineClosed();
}

void Simulator::writeLine() {
    // A result of 0 (would block) or -1 stops the loop; the rest waits for POLLOUT.
    while (outPos_ < out_.size()) {
        const long written = line_->writeSome(std::span(out_).subspan(outPos_));
        if (written <= 0) break;
        outPos_ += static_cast<std::size_t>(written);
    }
    if (outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
        // "FLOOD done" is emitted only once every flood message has left the queue.
        if (floodTotal_ > 0 && floodLeft_ == 0) {
            emit("FLOOD done " + std::to_string(floodTotal_));
            floodTotal_ = 0;
        }
    }
}

// What the router sends while no one listens is lost, as on a real cable.
void Simulator::lineClosed() {
    // Dropping out_ also drops any flood backlog, while floodLeft_ resumes once the line is open
    // again.
    lineDown_ = true;
    out_.clear();
    outPos_ = 0;
    emit("LINE closed");
}

void Simulator::checkReopened() {
    if (!line_->reopened()) return;
    lineDown_ = false;
    emit("LINE open");
}

void Simulator::sendToLine(const Bytes& bytes) {
    if (lineDown_ || bytes.empty()) return;
    // Written at once where possible; whatever is left waits for POLLOUT.
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    writeLine();
}

void Simulator::sendUnlessSilent(const Bytes& bytes) {
    if (!silent_) sendToLine(bytes);
}

// Makes flood messages only as fast as the line drains, so control lines
// (quit above all) still run in the middle of a long flood.
void Simulator::topUpFlood() {
    // Nothing is generated while the line is down, so the flood count waits for it.
    if (lineDown_) return;
    const bool hadBacklog = outPos_ < out_.size();
    // Keeps the unsent backlog under kFloodAhead; destinations cycle from firstDest, so with 4
    // destinations starting at 1 they run 1, 2, 3, 4, 1.
    while (floodLeft_ > 0 && out_.size() - outPos_ < kFloodAhead) {
        const int dest = table_.firstDest() + static_cast<int>(floodSequence_ % table_.dests());
        // The next source up, so that every message is a change the driver reports.
        const int source = 1 + table_.source(dest, 0) % table_.sources();
        table_.connect(dest, source, 0);
        const Bytes message = protocol_->tallyMessage(dest);
        out_.insert(out_.end(), message.begin(), message.end());
        ++floodSequence_;
        --floodLeft_;
    }
    // With a backlog already queued, POLLOUT drives the write; otherwise nothing would ask for
    // POLLOUT before the next poll, so the write starts here.
    if (!hadBacklog && outPos_ < out_.size()) writeLine();
}

// ---- control --------------------------------------------------------------

void Simulator::readControl(ControlInput& input) {
    char chunk[4096];
    const ssize_t count = read(input.fd, chunk, sizeof chunk);
    // A count of 0 is end of file; the FIFO is held open for writing, so only stdin and socket
    // clients reach it.
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
        if (input.fd == STDIN_FILENO && options_.fifo.empty() && options_.socket.empty()) {
            running_ = false;  // stdin was the only way to steer it
        }
        if (input.fd != STDIN_FILENO) close(input.fd);
        input.fd = -1;
        return;
    }
    // Each input's splitter keeps a partial line until its end arrives in a later read.
    for (const LineSplitter::Line& line :
         input.splitter.feed(std::string_view(chunk, static_cast<std::size_t>(count)))) {
        // A quit earlier in this chunk stops the lines after it.
        if (!running_) break;
        if (line.overflowed) {
            emit("ERROR line too long");
        } else {
            runControlLine(line.text);
        }
    }
}

void Simulator::acceptClient() {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Clients are flagged so emit sends them every event line; an accept that fails is ignored.
    if (fd >= 0) inputs_.push_back(ControlInput{fd, true, {}});
}

void Simulator::runControlLine(const std::string& line) {
    const ControlCommand command = parseControl(line);
    switch (command.kind) {
        case ControlCommand::Kind::Empty:
            return;
        case ControlCommand::Kind::Invalid:
            return emit("ERROR " + command.error);
        case ControlCommand::Kind::Set:
            return setCrosspoint(command);
        case ControlCommand::Kind::Silent:
            silent_ = command.on;
            return emit(std::string("SILENT ") + (silent_ ? "on" : "off"));
        case ControlCommand::Kind::Noise:
            return sendNoise(command.count, command.frames);
        case ControlCommand::Kind::Flood:
            return startFlood(command.count);
        case ControlCommand::Kind::Cut:
            return sendCutMessage(command.dest, command.count);
        case ControlCommand::Kind::Dump:
            return dump(command.dest);
        case ControlCommand::Kind::Help:
            return emit(
                "HELP set <dest> <src> [<level>] | silent on|off | noise <count> "
                "[bytes|frames] | flood <count> | cut <dest> <count> | dump [<dest>] | quit");
        case ControlCommand::Kind::Quit:
            running_ = false;
            return;
    }
}

// Another control panel routes: the table changes and the router tells the
// line the way its protocol does.
void Simulator::setCrosspoint(const ControlCommand& command) {
    if (!table_.hasDest(command.dest)) {
        return emit("ERROR destination out of range: " + std::to_string(command.dest));
    }
    if (!table_.hasSource(command.source)) {
        return emit("ERROR source out of range: " + std::to_string(command.source));
    }
    // command.level is 0 for every level or a letter from 'A'; for example 'B' gives level 1.
    const int level = command.level == 0 ? -1 : command.level - 'A';
    if (command.level != 0 && !table_.hasLevel(level)) {
        return emit(std::string("ERROR no level ") + command.level);
    }
    const int dest = static_cast<int>(command.dest);
    for (int k = 0; k < table_.levels(); ++k) {
        if (level < 0 || k == level) table_.connect(dest, static_cast<int>(command.source), k);
    }
    std::string event = "SET " + std::to_string(dest) + " " + std::to_string(command.source);
    emit(command.level == 0 ? event : event + " " + command.level);
    // A protocol that reports changes only on the next poll returns no bytes, and sendToLine then
    // sends nothing.
    sendUnlessSilent(protocol_->changeReport(dest, level));
}

void Simulator::dump(long dest) {
    // 0 asks for every destination.
    if (dest != 0 && !table_.hasDest(dest)) {
        return emit("ERROR destination out of range: " + std::to_string(dest));
    }
    const int first = dest == 0 ? table_.firstDest() : static_cast<int>(dest);
    const int last = dest == 0 ? table_.lastDest() : static_cast<int>(dest);
    for (int d = first; d <= last; ++d) {
        std::string text = "DUMP " + std::to_string(d);
        for (int k = 0; k < table_.levels(); ++k) text += " " + std::to_string(table_.source(d, k));
        emit(text);
    }
    emit("DUMP end");
}

// Bytes mode keeps the low 8 bits of each draw; frames mode sends count whole malformed frames.
// Both bypass silent mode.
void Simulator::sendNoise(long count, bool frames) {
    Bytes noise;
    for (long i = 0; i < count; ++i) {
        if (frames) {
            const Bytes frame = protocol_->malformedFrame(rng_);
            noise.insert(noise.end(), frame.begin(), frame.end());
        } else {
            noise.push_back(static_cast<std::uint8_t>(rng_()));
        }
    }
    sendToLine(noise);
    emit("NOISE " + std::to_string(count) + (frames ? " frames" : " bytes"));
}

// The first bytes of a tally message and never the rest: a message the
// line cut short. Whatever the router sends next follows right after it.
void Simulator::sendCutMessage(long dest, long count) {
    if (!table_.hasDest(dest)) {
        return emit("ERROR destination out of range: " + std::to_string(dest));
    }
    const Bytes message = protocol_->tallyMessage(static_cast<int>(dest));
    // The cut must be shorter than the message: for a 12-byte message, 12 is refused and 5 sends
    // the first 5. A negative count becomes huge in the cast and is refused too.
    if (static_cast<std::size_t>(count) >= message.size()) {
        return emit("ERROR cut " + std::to_string(count) + " is not shorter than the message (" +
                    std::to_string(message.size()) + " bytes)");
    }
    sendToLine(Bytes(message.begin(), message.begin() + count));
    emit("CUT " + std::to_string(dest) + " " + std::to_string(count));
}

void Simulator::startFlood(long count) {
    // Adds to any flood already running; topUpFlood makes the messages as the line drains.
    floodLeft_ += count;
    floodTotal_ += count;
    emit("FLOOD start " + std::to_string(count));
}

// ---- events ---------------------------------------------------------------

void Simulator::routed(int dest, int source, char level) {
    emit(withLevel("ROUTE " + std::to_string(dest) + " " + std::to_string(source), level));
}

void Simulator::polled(int dest, char level) {
    emit(withLevel("POLL " + std::to_string(dest), level));
}

void Simulator::rejected(std::string_view why, std::span<const std::uint8_t> frame) {
    emit("BAD " + std::string(why) + ": " + hex(frame));
}

std::string Simulator::withLevel(std::string text, char level) const {
    // Protocols without levels pass kNoLevel, and their lines carry no letter.
    if (level != kNoLevel) text += std::string(" ") + level;
    return text;
}

// One line per event on stdout, flushed at once, and to every socket client.
void Simulator::emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    const std::string text = line + "\n";
    for (const ControlInput& input : inputs_) {
        if (input.isClient && input.fd >= 0) {
            // MSG_DONTWAIT keeps a slow client from stalling the loop, and a client whose buffer
            // is full misses the line; send errors are ignored, and a client is dropped only when
            // its read reaches end of file.
            [[maybe_unused]] ssize_t ignored =
                ::send(input.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
}

}  // namespace routersim
