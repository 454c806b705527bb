// Reads a router line in one protocol from what a field engineer has: the
// driver's wire trace or plain hex, line by line, or the bytes of a tap as
// they pass. Each port slot of a trace is read apart from the others.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "tools/kora-wiretap/stream_reader.h"
#include "tools/kora-wiretap/trace_line.h"

namespace wiretap {

struct DecodeOptions {
    const ProtocolInfo* protocol = nullptr;
    Settings settings;
    // Plain hex that does not say which way it went.
    Direction plainDirection = Direction::kToRouter;
    // Only this port slot of a trace; 0: every slot.
    int port = 0;
};

class Decoder {
  public:
    Decoder(DecodeOptions options, MessageSink sink)
        : options_(std::move(options)), sink_(std::move(sink)) {}

    void readLine(std::string_view line);
    // Bytes that passed a tap.
    void passed(Direction direction, ByteSpan bytes, const std::string& time);
    // The input ended: messages still waiting are shown as incomplete.
    void finish();

  private:
    struct PortStreams {
        std::unique_ptr<WireProtocol> protocol;
        StreamReader toRouter;
        StreamReader fromRouter;
        StreamReader& of(Direction d) { return d == Direction::kToRouter ? toRouter : fromRouter; }
    };

    PortStreams& streams(int port);
    bool wanted(int port) const { return options_.port == 0 || port == options_.port; }
    void transmitted(const TraceLine& line);
    void dumped(const TraceLine& line);

    DecodeOptions options_;
    MessageSink sink_;
    std::map<int, std::unique_ptr<PortStreams>> ports_;
    int lastPort_ = 0;
    // A message the driver dumped in full before transmitting it.
    Bytes dump_;
    bool dumpDone_ = false;
    // Received bytes came one a line: the frame's own Rx line repeats them.
    bool byteLinesSeen_ = false;
};

}  // namespace wiretap
