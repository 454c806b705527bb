/*
 * Turns a driver trace, plain hex or tap bytes into decoded messages by handing bytes to a pair of
 * StreamReaders per port slot, one for each direction. The first use of a slot builds the pair on
 * one WireProtocol made from the options. readLine sorts each line by kind: transmit lines go
 * through transmitted, which prefers a full dump seen just before; receive lines and one-byte
 * lines feed the from-router reader; hex lines feed slot 0. Several lines share state through
 * lastPort_, dump_, dumpDone_ and byteLinesSeen_, so lines must arrive in trace order. finish ends
 * every slot's readers once input is over.
 */
#include "tools/kora-wiretap/decoder.h"

#include <algorithm>

namespace wiretap {

Decoder::PortStreams& Decoder::streams(int port) {
    // operator[] inserts an empty pointer for a port not seen before, so the slot is built on
    // first use. The map holds pointers, so a PortStreams never moves once built.
    std::unique_ptr<PortStreams>& slot = ports_[port];
    if (!slot) {
        auto protocol = options_.protocol->make(options_.settings);
        // The reference is taken before the unique_ptr is moved into the slot. Moving a unique_ptr
        // keeps the object where it is, so both readers are built on the same protocol object.
        WireProtocol& p = *protocol;
        const std::string_view word = options_.protocol->word;
        slot.reset(new PortStreams{std::move(protocol),
                                   StreamReader(p, word, Direction::kToRouter, sink_),
                                   StreamReader(p, word, Direction::kFromRouter, sink_)});
    }
    return *slot;
}

void Decoder::readLine(std::string_view text) {
    const TraceLine line = readTraceLine(text);
    const Seen seen{line.time, line.port};
    switch (line.kind) {
        case TraceLine::Kind::kTransmit:
            // Remembered so that the port-less byte lines that follow are counted to this slot.
            lastPort_ = line.port;
            if (wanted(line.port)) transmitted(line);
            break;
        case TraceLine::Kind::kReceive:
            lastPort_ = line.port;
            // When byte lines already fed these bytes, the Rx line only repeats them and is
            // skipped. The flag is reset either way, so the next Rx line without byte lines is
            // fed.
            if (wanted(line.port) && !byteLinesSeen_)
                streams(line.port).fromRouter.feed(line.bytes, seen);
            byteLinesSeen_ = false;
            break;
        case TraceLine::Kind::kDumpBytes:
        case TraceLine::Kind::kDumpRule:
            dumped(line);
            break;
        case TraceLine::Kind::kReceivedByte:
            byteLinesSeen_ = true;
            // Before any Tx or Rx line, lastPort_ is 0, and wanted(0) holds only when every slot
            // is wanted.
            if (wanted(lastPort_))
                streams(lastPort_).fromRouter.feed(line.bytes, Seen{line.time, lastPort_});
            break;
        case TraceLine::Kind::kHex: {
            const Direction direction =
                line.directionGiven ? line.direction : options_.plainDirection;
            // Hex lines carry no port: they always go to slot 0 and are never filtered by --port.
            streams(0).of(direction).feed(line.bytes, seen);
            break;
        }
        case TraceLine::Kind::kOther:
            break;
    }
}

// The trace line shows a transmission's first nine bytes; a full dump of
// the same message just before it shows all of them.
void Decoder::transmitted(const TraceLine& line) {
    // Only the bytes both have are compared. For example, a trace line of 9 bytes matching the
    // first 9 of a 20-byte dump sends all 20.
    const std::size_t shown = std::min(line.bytes.size(), dump_.size());
    // A dump still open, with no closing rule yet, is never used.
    const bool dumpFits = dumpDone_ && shown > 0 &&
                          std::equal(line.bytes.begin(), line.bytes.begin() + shown, dump_.begin());
    const Bytes& bytes = dumpFits ? dump_ : line.bytes;
    constexpr std::size_t kBytesShown = 9;
    // The last flag is true when no dump matched and exactly nine bytes were shown, so the message
    // may be longer than what the line shows.
    streams(line.port).toRouter.transmission(bytes, Seen{line.time, line.port},
                                             !dumpFits && line.bytes.size() == kBytesShown);
    // The dump is used once or dropped, never kept for a later transmission.
    dump_.clear();
    dumpDone_ = false;
}

// A dump runs from one rule to the next, sixteen bytes a line.
void Decoder::dumped(const TraceLine& line) {
    if (line.kind == TraceLine::Kind::kDumpRule) {
        // Rules toggle. A first rule, seen with nothing collected, leaves dumpDone_ false. The
        // rule after some bytes sets it true. A rule after a finished dump clears it and starts
        // over.
        dumpDone_ = !dumpDone_ && !dump_.empty();
        if (!dumpDone_) dump_.clear();
        return;
    }
    // Bytes after a finished dump begin a new dump.
    if (dumpDone_) {
        dump_.clear();
        dumpDone_ = false;
    }
    constexpr std::size_t kLongestDump = 4096;
    // A line that would take the dump past 4096 bytes is not appended.
    if (dump_.size() + line.bytes.size() <= kLongestDump)
        dump_.insert(dump_.end(), line.bytes.begin(), line.bytes.end());
}

void Decoder::passed(Direction direction, ByteSpan bytes, const std::string& time) {
    // Tap bytes always go to slot 0, stamped with the caller's time.
    streams(0).of(direction).feed(bytes, Seen{time, 0});
}

void Decoder::finish() {
    for (auto& [port, streams] : ports_) {
        streams->toRouter.finish();
        streams->fromRouter.finish();
    }
}

}  // namespace wiretap
