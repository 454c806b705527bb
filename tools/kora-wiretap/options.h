// Command line of kora-wiretap: the mode, then options.
#pragma once

#include <string>

#include "tools/kora-wiretap/decoder.h"

namespace wiretap {

enum class Mode { kDecode, kTcp, kPty };

// The line settings of a real serial device.
struct LineSettings {
    long speed = 9600;
    int dataBits = 8;
    char parity = 'n';  // n, o or e
    int stopBits = 1;
};

struct Options {
    Mode mode = Mode::kDecode;
    DecodeOptions decode;
    bool json = false;
    std::string file;    // decode: the input; empty or "-": standard input
    std::string listen;  // tcp: HOST:PORT the driver connects to
    std::string router;  // tcp: HOST:PORT of the router
    std::string link;    // pty: the path the driver opens
    std::string device;  // pty: the router's serial device
    LineSettings line;
    bool help = false;
};

// Fills `options`; on a bad command line returns false with `error` set.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace wiretap
