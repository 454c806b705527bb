// The router's end of its link to the driver: a pseudo-terminal (PtyLine) or
// a TCP listener that serves one connection at a time (TcpLine).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace routersim {

class Line {
  public:
    virtual ~Line() = default;

    // Sets the line up; false with error set when it cannot be.
    virtual bool open(std::string& error) = 0;
    // What the READY line names: the pty slave, or tcp:HOST:PORT.
    virtual std::string name() const = 0;
    // Whether a driver can be talking on it from the start.
    virtual bool upAtStart() const { return true; }

    // The descriptor to watch while the line is up; -1 when there is none.
    virtual int fd() const = 0;
    // The descriptor that becomes readable when the line may come up again;
    // -1 when only checking reopened() now and then tells.
    virtual int waitFd() const { return -1; }

    enum class ReadResult { Data, Nothing, Closed };
    // Appends what the line holds; Closed once the driver's end went away.
    virtual ReadResult readAvailable(std::vector<std::uint8_t>& into) = 0;
    // Writes what the line takes now; -1 when the driver's end went away.
    virtual long writeSome(std::span<const std::uint8_t> bytes) = 0;
    // After Closed: true once the driver is there again.
    virtual bool reopened() = 0;
};

}  // namespace routersim
