/* bench_floor_tally_c: the tally floor in plain C, against which the
 * project's floor (tally_floor.cpp) is checked. One thread reads a PROBEL
 * router's pty and, for each 6-byte tally message (FF 03 M D S K), makes one
 * synchronous send of the revertive text to NEXUS: one send() and one recv()
 * per message, one read() per burst, nothing allocated or formatted. It
 * waits in the reads ("recv") or in epoll_wait() first ("epoll", the default).
 *
 *   bench_floor_tally_c <com path> <desktop dir> <device> [recv|epoll]
 */
#include <fcntl.h>
#include <termios.h>

#include "bench/floor/floor_wire.c.h"

enum { REGISTER = 2193, POLL_REPLY = 2187, MESSAGE = 6 };

static uint32_t read_nexus_window(const char* desktop) {
    char path[512], text[32] = {0};
    snprintf(path, sizeof path, "%s/nexus.hwnd", desktop);
    FILE* in = fopen(path, "r");
    if (in == NULL || fgets(text, sizeof text, in) == NULL) {
        perror(path);
        exit(1);
    }
    fclose(in);
    return (uint32_t)strtoul(text, NULL, 16);
}

int main(int argc, char** argv) {
    enum fw_wait_mode wait = FW_WAIT_EPOLL;
    if ((argc != 4 && argc != 5) || (argc == 5 && !fw_parse_wait(argv[4], &wait))) {
        fprintf(stderr, "usage: %s <com path> <desktop dir> <device> [recv|epoll]\n", argv[0]);
        return 2;
    }
    int port = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios t;
    if (tcgetattr(port, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(port, TCSANOW, &t);
    }
    const int device = atoi(argv[3]);
    const uint32_t nexus = read_nexus_window(argv[2]);
    char path[512];
    fw_window_path(path, sizeof path, argv[2], nexus);
    const struct fw_waiting bus = fw_waiting_on(fw_connect(path), wait);
    const struct fw_waiting line = fw_waiting_on(port, wait);
    const uint32_t self = 0xf3000000u | ((uint32_t)getpid() & 0xffffffu);

    static uint8_t frame[FW_HEADER + 64];
    fw_header(frame, FW_SEND, self, nexus, REGISTER, 0, self, device);
    fw_send(&bus, frame, FW_HEADER);

    uint8_t held[8192];
    size_t count = 0;
    for (;;) {
        fw_until_readable(&line);
        ssize_t n = read(port, held + count, sizeof held - count);
        if (n <= 0) return 0;
        count += (size_t)n;
        size_t at = 0;
        while (count - at >= MESSAGE) {
            const uint8_t* m = held + at;
            if (m[0] != 0xFF || m[1] != 0x03) {
                ++at;
                continue;
            }
            const int dest = ((m[2] >> 4) & 7) * 128 + m[3] + 1;
            const int source = (m[2] & 7) * 128 + m[4] + 1;
            const size_t length = fw_revertive_text((char*)frame + FW_HEADER, device, dest, source);
            fw_header(frame, FW_SEND, self, nexus, POLL_REPLY, (uint32_t)length, 0, 0);
            fw_send(&bus, frame, FW_HEADER + length);
            at += MESSAGE;
        }
        memmove(held, held + at, count - at);
        count -= at;
    }
}
