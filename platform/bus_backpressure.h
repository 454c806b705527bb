// Nothing waits for a peer to read: a frame that does not fit into the
// socket waits in the connection's outbox and is written as the socket takes
// it (the connection is watched for output meanwhile), and a peer that leaves
// more than kOutboxLimit unread is dropped.
#pragma once

#include <cstdint>

#include "platform/bus_connections.h"
#include "platform/bus_frame.h"

namespace kora::bus {

class Backpressure {
  public:
    explicit Backpressure(Connections& connections) : connections_(connections) {}

    // Writes the frame as far as the socket takes it now; the rest waits in
    // the outbox. False when the connection failed or was dropped for it.
    bool write(const ConnectionPtr& connection, const wire::Header& header, const uint8_t* payload);
    // The socket takes output again: writes what waits.
    void flush(const ConnectionPtr& connection);
    // Writes the frame to the window on the cached connection, or on a new
    // one when there is none or its peer has closed it since. The connection
    // it went out on; nullptr when none took it, with -errno in *error when
    // no connection could be made.
    ConnectionPtr writeTo(Hwnd window, const wire::Header& header, const uint8_t* payload,
                          int connectTimeoutMs, int* error);

  private:
    Connections& connections_;
};

}  // namespace kora::bus
