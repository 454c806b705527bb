// The simulated router: one crosspoint table, one protocol on one line (a
// pty, or TCP with --listen),
// control lines in, one event line per happening out.
#pragma once

#include <poll.h>

#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/routersim/control.h"
#include "tools/routersim/crosspoints.h"
#include "tools/routersim/line.h"
#include "tools/routersim/options.h"
#include "tools/routersim/router_protocol.h"

namespace routersim {

class Simulator final : public RouterEvents {
  public:
    explicit Simulator(const Options& options);
    ~Simulator() override;

    // Sets everything up, runs until quit, EOF on stdin or a signal;
    // returns the exit status.
    int run();

    void routed(int dest, int source, char level) override;
    void polled(int dest, char level) override;
    void rejected(std::string_view why, std::span<const std::uint8_t> frame) override;

  private:
    struct ControlInput {
        int fd;
        bool isClient;  // a socket connection: also gets the event lines
        LineSplitter splitter;
    };

    bool start(std::string& error);
    bool openFifo(std::string& error);
    bool openSocket(std::string& error);
    void waitAndHandle();
    std::vector<pollfd> pollSet() const;

    // The line.
    void readLine();
    void writeLine();
    void lineClosed();
    void checkReopened();
    void sendToLine(const Bytes& bytes);
    void sendUnlessSilent(const Bytes& bytes);
    void topUpFlood();

    // Control.
    void readControl(ControlInput& input);
    void acceptClient();
    void runControlLine(const std::string& line);
    void setCrosspoint(const ControlCommand& command);
    void dump(long dest);
    void sendNoise(long count, bool frames);
    void startFlood(long count);
    void sendCutMessage(long dest, long count);

    void emit(const std::string& line);
    std::string withLevel(std::string text, char level) const;

    const Options& options_;
    CrosspointTable table_;
    std::unique_ptr<RouterProtocol> protocol_;
    std::unique_ptr<Line> line_;
    std::mt19937 rng_;

    Bytes out_;
    std::size_t outPos_ = 0;
    bool lineDown_ = false;
    bool silent_ = false;
    bool running_ = true;

    long floodLeft_ = 0;
    long floodTotal_ = 0;
    long floodSequence_ = 0;

    std::list<ControlInput> inputs_;
    int listenFd_ = -1;
    bool fifoCreated_ = false;
    bool socketCreated_ = false;
};

}  // namespace routersim
