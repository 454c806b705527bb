/* The desktop bus as the plain C floors speak it: the 40-byte frame header,
 * a connection to a window's socket, and one synchronous send (one send()
 * of header and payload, one recv() of the reply). No allocation and no
 * formatting per message. Shared by the .c floor programs only. */
#ifndef KORA_BENCH_FLOOR_WIRE_C_H
#define KORA_BENCH_FLOOR_WIRE_C_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { FW_HEADER = 40, FW_MAX_PAYLOAD = 1024 };
enum { FW_SEND = 1, FW_POST = 2, FW_REPLY = 3 };

static void fw_put(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = (uint8_t)(value >> (8 * i));
}

static uint64_t fw_get(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= (uint64_t)at[i] << (8 * i);
    return value;
}

static void fw_header(uint8_t* out, uint8_t kind, uint32_t from, uint32_t to, uint32_t msg,
                      uint32_t length, uint64_t wParam, int64_t lParam) {
    memset(out, 0, FW_HEADER);
    memcpy(out, "KDB1", 4);
    out[4] = kind;
    fw_put(out + 8, from, 4);
    fw_put(out + 12, to, 4);
    fw_put(out + 16, msg, 4);
    fw_put(out + 20, length, 4);
    fw_put(out + 24, wParam, 8);
    fw_put(out + 32, (uint64_t)lParam, 8);
}

static uint32_t fw_length(const uint8_t* frame) {
    return (uint32_t)fw_get(frame + 20, 4);
}

static void fw_window_path(char* out, size_t size, const char* desktop, uint32_t window) {
    snprintf(out, size, "%s/%08x.win", desktop, window);
}

static struct sockaddr_un fw_address(const char* path) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a.sun_path) {
        fprintf(stderr, "%s: path too long\n", path);
        exit(1);
    }
    memcpy(a.sun_path, path, strlen(path) + 1);
    return a;
}

static int fw_connect(const char* path) {
    struct sockaddr_un a = fw_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror(path);
        exit(1);
    }
    return fd;
}

/* How a floor waits for bytes: in the read itself (a blocking recv() or
 * read()), or in epoll_wait() and then the read. */
enum fw_wait_mode { FW_WAIT_READ, FW_WAIT_EPOLL };

/* "recv" or "epoll" into mode; 0 for anything else. */
static int fw_parse_wait(const char* text, enum fw_wait_mode* mode) {
    if (strcmp(text, "recv") == 0)
        *mode = FW_WAIT_READ;
    else if (strcmp(text, "epoll") == 0)
        *mode = FW_WAIT_EPOLL;
    else
        return 0;
    return 1;
}

/* One descriptor the floor reads, and its epoll set (-1: the read waits). */
struct fw_waiting {
    int fd;
    int epoll;
};

static struct fw_waiting fw_waiting_on(int fd, enum fw_wait_mode mode) {
    struct fw_waiting w = {fd, -1};
    if (mode != FW_WAIT_EPOLL) return w;
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event e = {.events = EPOLLIN, .data.fd = fd};
    if (w.epoll < 0 || epoll_ctl(w.epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
        perror("epoll");
        exit(1);
    }
    return w;
}

/* Returns once a read will not block (at once when the read itself waits). */
static void fw_until_readable(const struct fw_waiting* w) {
    struct epoll_event ready;
    if (w->epoll >= 0)
        while (epoll_wait(w->epoll, &ready, 1, -1) != 1) {
        }
}

/* Reads one whole frame into buffer (FW_HEADER + FW_MAX_PAYLOAD bytes): one
 * recv() when the peer wrote it in one piece, as the bus does. The peers of
 * the floors send one frame and wait, so the first recv() may ask for the
 * whole buffer. 0 at the end. */
static size_t fw_read_frame(const struct fw_waiting* in, uint8_t* buffer) {
    size_t got = 0, need = FW_HEADER;
    while (got < need) {
        size_t want = got < FW_HEADER ? FW_HEADER + FW_MAX_PAYLOAD - got : need - got;
        fw_until_readable(in);
        ssize_t n = recv(in->fd, buffer + got, want, 0);
        if (n <= 0) return 0;
        got += (size_t)n;
        if (got >= FW_HEADER) {
            uint32_t length = fw_length(buffer);
            if (length > FW_MAX_PAYLOAD) return 0;
            need = FW_HEADER + length;
        }
    }
    return got;
}

/* A synchronous send: the frame out in one call, the reply in. */
static void fw_send(const struct fw_waiting* link, const uint8_t* frame, size_t size) {
    static uint8_t reply[FW_HEADER + FW_MAX_PAYLOAD];
    if (send(link->fd, frame, size, MSG_NOSIGNAL) != (ssize_t)size ||
        fw_read_frame(link, reply) == 0)
        exit(1);
}

/* n in decimal, at least three digits, as "%03d" writes it; the end. */
static char* fw_decimal3(char* out, int n) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (count < 3) digits[count++] = '0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

/* "RR %03d %03d %03d" and its NUL into out; the length with the NUL. */
static size_t fw_revertive_text(char* out, int device, int dest, int source) {
    char* at = out;
    *at++ = 'R';
    *at++ = 'R';
    *at++ = ' ';
    at = fw_decimal3(at, device);
    *at++ = ' ';
    at = fw_decimal3(at, dest);
    *at++ = ' ';
    at = fw_decimal3(at, source);
    *at++ = '\0';
    return (size_t)(at - out);
}

#endif
