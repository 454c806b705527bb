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

/* Reads one whole frame into buffer (FW_HEADER + FW_MAX_PAYLOAD bytes): one
 * recv() when the peer wrote it in one piece, as the bus does. The peers of
 * the floors send one frame and wait, so the first recv() may ask for the
 * whole buffer. 0 at the end. */
static size_t fw_read_frame(int fd, uint8_t* buffer) {
    size_t got = 0, need = FW_HEADER;
    while (got < need) {
        size_t want = got < FW_HEADER ? FW_HEADER + FW_MAX_PAYLOAD - got : need - got;
        ssize_t n = recv(fd, buffer + got, want, 0);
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
static void fw_send(int fd, const uint8_t* frame, size_t size) {
    static uint8_t reply[FW_HEADER + FW_MAX_PAYLOAD];
    if (send(fd, frame, size, MSG_NOSIGNAL) != (ssize_t)size || fw_read_frame(fd, reply) == 0)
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
