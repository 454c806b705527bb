/*
 * Writes outgoing frames without ever waiting for a peer to read them. Each frame goes through the
 * connection's outbox. A frame the socket only partly takes turns on EPOLLOUT watching until
 * flush() empties the outbox. A peer whose outbox overflows is dropped. writeTo() ties this to the
 * connection cache, so a cached connection that fails is replaced once by a fresh one.
 */
#include "platform/bus_backpressure.h"

namespace kora::bus {

bool Backpressure::write(const ConnectionPtr& connection, const wire::Header& header,
                         const uint8_t* payload) {
    // Sent and Queued both count as success; only Queued needs EPOLLOUT, so flush() runs when the
    // socket drains.
    switch (connection->outbox.writeFrame(connection->fd, header, payload)) {
        case Outbox::Write::Sent:
            return true;
        case Outbox::Write::Queued:
            connections_.watchOutput(*connection, true);
            return true;
        // drop() logs and closes, so the caller sees false on a connection that is already closed.
        case Outbox::Write::Overfull:
            connections_.drop(connection, "it does not read what is sent to it");
            return false;
        case Outbox::Write::Failed:
            break;
    }
    return false;
}

void Backpressure::flush(const ConnectionPtr& connection) {
    switch (connection->outbox.flush(connection->fd)) {
        case Outbox::Flush::Empty:
            // Nothing waits any more, so EPOLLOUT is turned off; a socket left watched for output
            // would report ready on every wait.
            return connections_.watchOutput(*connection, false);
        case Outbox::Flush::Waiting:
            return;
        case Outbox::Flush::Failed:
            return connections_.close(connection);
    }
}

ConnectionPtr Backpressure::writeTo(Hwnd window, const wire::Header& header, const uint8_t* payload,
                                    int connectTimeoutMs, int* error) {
    // At most two tries. A cached connection may have been closed by its peer since it was cached,
    // so one failure on it earns one retry. The close below removed it from the cache, so the
    // second connectionTo() connects anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fromCache = false;
        ConnectionPtr connection =
            connections_.connectionTo(window, connectTimeoutMs, &fromCache, error);
        if (!connection) return nullptr;
        if (write(connection, header, payload)) return connection;
        connections_.close(connection);
        // A failure on a fresh connection is not the stale-cache case, so it is not retried.
        if (!fromCache) break;
    }
    return nullptr;
}

}  // namespace kora::bus
