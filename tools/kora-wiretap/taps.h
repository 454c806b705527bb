// The two taps: a transparent proxy for a TCP port slot, and the same
// between a pseudo-terminal the driver opens and a real serial device.
// Decoded messages go to the decoder's sink; what happens to the lines goes
// to standard error. Each returns the program's exit status.
#pragma once

#include "tools/kora-wiretap/decoder.h"
#include "tools/kora-wiretap/options.h"

namespace wiretap {

int runTcpTap(const Options& options, Decoder& decoder);
int runPtyTap(const Options& options, Decoder& decoder);

// The device opened raw with the line settings, exclusively; -1 with
// `error` set when it cannot be.
int openSerialDevice(const std::string& path, const LineSettings& line, std::string& error);

}  // namespace wiretap
