/*
 * Runs the TCP tap: it listens for the driver and, for each driver connection, opens a separate
 * connection to the router and relays bytes between the two, with the decoder reading them.
 * serveDriver runs inside the accept loop itself, so the next driver is taken only after the relay
 * returns. After each connection the decoder is finished and the router's socket closed. Progress
 * and failures go to standard error, and the loop ends only when a stop is requested.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/kora-wiretap/relay.h"
#include "tools/kora-wiretap/taps.h"
#include "tools/routersim/tcp_line.h"

namespace wiretap {

namespace {

// Milliseconds each wait for a driver lasts before the stop request is checked again.
constexpr int kAcceptCheckMs = 250;

// A connection to the router, or -1 with `error` set.
int connectTo(const std::string& address, std::string& error) {
    std::string host;
    std::uint16_t port = 0;
    // The router's address is split into host and port with the same parser as the listening
    // address.
    routersim::parseListenAddress(address, host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // Each resolved address is tried in turn until one connects; `error` keeps the reason of the
    // last failed connect.
    for (const addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        const int on = 1;
        // Commands are short, so small writes are sent at once rather than held back by Nagle's
        // batching.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

// One driver connection, passed to a connection of its own to the router.
void serveDriver(const Options& options, int driverFd, Decoder& decoder) {
    std::string error;
    const int routerFd = connectTo(options.router, error);
    if (routerFd < 0) {
        std::fprintf(stderr, "kora-wiretap: router %s: %s; closing the driver's connection\n",
                     options.router.c_str(), error.c_str());
        // The driver's side is only shut down here; the descriptor is not closed in this function.
        shutdown(driverFd, SHUT_RDWR);
        return;
    }
    std::fprintf(stderr, "kora-wiretap: driver connected, router %s connected\n",
                 options.router.c_str());
    const Closed closed = relay(driverFd, routerFd, decoder);
    // Messages still waiting when the connection ended are shown as incomplete before the next
    // driver is served.
    decoder.finish();
    if (closed == Closed::kRouter) {
        std::fprintf(stderr, "kora-wiretap: the router closed; closing the driver's connection\n");
        shutdown(driverFd, SHUT_RDWR);
    } else if (closed == Closed::kDriver) {
        std::fprintf(stderr, "kora-wiretap: the driver closed; closing the router's connection\n");
    }
    // Whichever side ended the relay, the router connection opened for this driver is closed here.
    close(routerFd);
}

}  // namespace

int runTcpTap(const Options& options, Decoder& decoder) {
    std::string host, error;
    std::uint16_t port = 0;
    routersim::parseListenAddress(options.listen, host, port);
    routersim::TcpLine listener(host, port);
    if (!listener.open(error)) {
        std::fprintf(stderr, "kora-wiretap: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "kora-wiretap: listening on %s for the driver\n", listener.name().c_str());
    while (!stopRequested()) {
        // A wake-up without reopened() goes back to waiting, so the stop request is checked at
        // least every kAcceptCheckMs.
        if (!waitReadable(listener.waitFd(), kAcceptCheckMs) || !listener.reopened()) continue;
        serveDriver(options, listener.fd(), decoder);
    }
    return 0;
}

}  // namespace wiretap
