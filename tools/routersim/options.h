// Command line of kora-routersim.
#pragma once

#include <optional>
#include <string>

#include "tools/routersim/router_protocol.h"

namespace routersim {

struct Options {
    const ProtocolInfo* protocol = nullptr;
    int dests = 16;
    int sources = 16;
    int minDest = 1;  // the driver's MinDest of the port slot: wire offset 0
    int levels = 1;
    int initialSource = 1;
    std::string link;    // symlink to place at the pty slave, e.g. $KC_COMDIR/com1
    std::string listen;  // HOST:PORT: serve over TCP instead of a pty
    std::string fifo;    // extra control input: a FIFO
    std::string socket;  // extra control input: a Unix stream socket
    std::optional<unsigned> seed;
    long flood = 0;
    bool silent = false;
    // TVHRCP: a change made elsewhere goes out as ".A" replies, not as the
    // ".U" updates of a real router.
    bool pushReplies = false;
    bool help = false;
};

// Fills `options`; on a bad command line returns false with `error` set.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

const char* usageText();

}  // namespace routersim
