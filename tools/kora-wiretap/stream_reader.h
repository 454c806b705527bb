// The bytes of one direction of one line, read into messages: a protocol
// cuts them, decodes each message, and bytes that make none are shown as
// such. A message may arrive in any number of pieces.
#pragma once

#include <functional>
#include <string>

#include "tools/kora-wiretap/wire_protocol.h"

namespace wiretap {

using MessageSink = std::function<void(Message&&)>;

// When and on which port slot bytes were seen.
struct Seen {
    std::string time;
    int port = 0;
};

class StreamReader {
  public:
    StreamReader(WireProtocol& protocol, std::string_view word, Direction direction,
                 MessageSink sink)
        : protocol_(protocol), word_(word), direction_(direction), sink_(std::move(sink)) {}

    // Bytes as they came off the line.
    void feed(ByteSpan bytes, const Seen& seen);
    // One whole transmission of the driver. With `nineShown` it is as the
    // trace line shows it: its first nine bytes, zeros after a shorter one.
    void transmission(ByteSpan bytes, const Seen& seen, bool nineShown);
    // The input ended: a message still waiting is shown as incomplete.
    void finish();

  private:
    // A message this long without an end is cut off and shown.
    static constexpr std::size_t kMaxPending = 1024;
    // Bytes of no message are shown in runs of at most this many.
    static constexpr std::size_t kMaxNoise = 64;

    void take(ByteSpan bytes, const Seen& seen);
    // Reads every message that is complete; with `padding`, zeros left over
    // after a message are the trace's padding.
    void drain(bool padding);
    void emit(std::size_t length, const std::string& note);
    void addNoise(std::size_t length);
    void flushNoise();

    WireProtocol& protocol_;
    std::string word_;
    Direction direction_;
    MessageSink sink_;
    Bytes pending_;
    Seen pendingSeen_;  // when the first waiting byte came
    Seen lastSeen_;
    Bytes noise_;
    Seen noiseSeen_;
};

}  // namespace wiretap
