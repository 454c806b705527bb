// The router reached over TCP: a listening socket that serves one driver
// connection at a time, as a terminal server or a router with a network
// port does. A connection that closes is the line going down; the next one
// accepted brings it up again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/routersim/line.h"

namespace routersim {

// HOST:PORT of --listen: a host name, an IPv4 literal or an [IPv6] literal,
// and a port from 0 (any free port) to 65535. False for anything else.
bool parseListenAddress(const std::string& text, std::string& host, std::uint16_t& port);

class TcpLine final : public Line {
  public:
    TcpLine(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
    ~TcpLine() override;
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    bool open(std::string& error) override;
    // tcp:HOST:PORT with the port really bound.
    std::string name() const override;
    bool upAtStart() const override { return false; }

    int fd() const override { return connection_; }
    int waitFd() const override { return listener_; }

    ReadResult readAvailable(std::vector<std::uint8_t>& into) override;
    long writeSome(std::span<const std::uint8_t> bytes) override;
    // Accepts a waiting connection, if there is one.
    bool reopened() override;

  private:
    void dropConnection();

    std::string host_;
    std::uint16_t port_;
    int listener_ = -1;
    int connection_ = -1;
};

}  // namespace routersim
