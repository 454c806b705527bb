// One line of input read: a line of the driver's wire trace (as it writes it
// to standard error or the journal, with or without the journal's priority,
// a time stamp or journalctl's prefix), a line of plain hex, or another line.
#pragma once

#include <string>
#include <string_view>

#include "tools/kora-wiretap/message.h"

namespace wiretap {

struct TraceLine {
    enum class Kind {
        kOther,         // not about the wire: passed over
        kTransmit,      // "[Port 1 - 0] Tx ff 02 ..."
        kReceive,       // "[Port 1] Rx 02 06 ..."
        kDumpBytes,     // "Bytes 00-0A : 02 07 ...", a message dumped in full
        kDumpRule,      // the rule of dashes around such a dump
        kReceivedByte,  // "(3) - 31 '1'", one received byte
        kHex,           // plain hex, maybe after "Tx"/">" or "Rx"/"<"
    };
    Kind kind = Kind::kOther;
    std::string time;
    int port = 0;
    // kHex: set when the line said which way its bytes went.
    bool directionGiven = false;
    Direction direction = Direction::kToRouter;
    Bytes bytes;
};

TraceLine readTraceLine(std::string_view line);

// The time of day in a line's prefix ("2026-12-13 17:00:01.250",
// "Dec 13 17:00:01"), empty when there is none.
std::string timeIn(std::string_view prefix);

}  // namespace wiretap
