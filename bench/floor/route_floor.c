/* bench_floor_route_c: the route floor in plain C, against which the
 * project's floor (route_floor.cpp) is checked. A window on the desktop bus
 * that takes a route text ("RC <device> <source> <dest> ..."), replies, and
 * sends the revertive text back to NEXUS synchronously: one recv() per
 * message, nothing allocated or formatted. Its connections are watched with
 * epoll; the reply to its own send is waited for in recv() ("recv") or in
 * epoll_wait() first ("epoll", the default).
 *
 *   bench_floor_route_c <desktop dir> <device> <nexus window, hex> [recv|epoll]
 */
#define _GNU_SOURCE /* accept4 */
#include <sys/epoll.h>

#include "bench/floor/floor_wire.c.h"

enum { REGISTER = 2193, POLL_REPLY = 2187, COMMAND = 2189 };

static int listen_at(const char* path) {
    struct sockaddr_un a = fw_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path);
    if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0) {
        perror(path);
        exit(1);
    }
    return fd;
}

/* The next decimal number in text after spaces; -1 when there is none. */
static int next_number(const char** text, const char* end) {
    const char* at = *text;
    while (at < end && *at == ' ') ++at;
    if (at == end || *at < '0' || *at > '9') return -1;
    int n = 0;
    while (at < end && *at >= '0' && *at <= '9') n = n * 10 + (*at++ - '0');
    *text = at;
    return n;
}

/* "RC <device> <source> <dest>": the source and destination; 0 when not a route. */
static int parse_route(const uint8_t* payload, size_t length, int* source, int* dest) {
    const char *at = (const char*)payload, *end = at + length;
    if (length < 3 || at[0] != 'R' || at[1] != 'C' || at[2] != ' ') return 0;
    at += 2;
    if (next_number(&at, end) < 0) return 0;
    *source = next_number(&at, end);
    *dest = next_number(&at, end);
    return *source >= 0 && *dest >= 0;
}

int main(int argc, char** argv) {
    enum fw_wait_mode wait = FW_WAIT_EPOLL;
    if ((argc != 4 && argc != 5) || (argc == 5 && !fw_parse_wait(argv[4], &wait))) {
        fprintf(stderr, "usage: %s <desktop dir> <device> <nexus window> [recv|epoll]\n", argv[0]);
        return 2;
    }
    const char* desktop = argv[1];
    const int device = atoi(argv[2]);
    const uint32_t nexus = (uint32_t)strtoul(argv[3], NULL, 16);
    const uint32_t self = 0xf4000000u | ((uint32_t)getpid() & 0xffffffu);
    char path[512];
    fw_window_path(path, sizeof path, desktop, self);
    const int listener = listen_at(path);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event e = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);

    fw_window_path(path, sizeof path, desktop, nexus);
    const struct fw_waiting bus = fw_waiting_on(fw_connect(path), wait);
    static uint8_t out[FW_HEADER + 64];
    fw_header(out, FW_SEND, self, nexus, REGISTER, 0, self, device);
    fw_send(&bus, out, FW_HEADER);

    static uint8_t in[FW_HEADER + FW_MAX_PAYLOAD];
    for (;;) {
        struct epoll_event ready;
        if (epoll_wait(epoll, &ready, 1, -1) != 1) continue;
        if (ready.data.fd == listener) {
            struct epoll_event c = {.events = EPOLLIN};
            c.data.fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            epoll_ctl(epoll, EPOLL_CTL_ADD, c.data.fd, &c);
            continue;
        }
        const int fd = ready.data.fd;
        /* epoll_wait() has found it readable. */
        const struct fw_waiting conn = {fd, -1};
        const size_t size = fw_read_frame(&conn, in);
        if (size == 0) {
            close(fd);
            continue;
        }
        const uint32_t length = fw_length(in);
        const uint32_t msg = (uint32_t)fw_get(in + 16, 4);
        int source = 0, dest = 0;
        const int route = msg == COMMAND && parse_route(in + FW_HEADER, length, &source, &dest);
        /* The reply: the same frame back, from the receiver, with the result. */
        const uint32_t from = (uint32_t)fw_get(in + 8, 4), to = (uint32_t)fw_get(in + 12, 4);
        in[4] = FW_REPLY;
        fw_put(in + 8, to, 4);
        fw_put(in + 12, from, 4);
        fw_put(in + 32, route ? 1 : 0, 8);
        if (send(fd, in, size, MSG_NOSIGNAL) != (ssize_t)size || !route) continue;
        const size_t text = fw_revertive_text((char*)out + FW_HEADER, device, dest, source);
        fw_header(out, FW_SEND, self, nexus, POLL_REPLY, (uint32_t)text, 0, 0);
        fw_send(&bus, out, FW_HEADER + text);
    }
}
