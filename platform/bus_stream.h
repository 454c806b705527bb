// The two directions of one bus connection as bytes on its socket: frames
// going out through a bounded outbox that the socket empties as the peer
// reads, and frames coming in, cut out of what the socket delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bus_frame.h"

namespace kora::bus {

// Four frames of the largest size may wait for a peer; a peer that leaves
// more than that unread is not reading.
inline constexpr std::size_t kOutboxLimit = 4 * (wire::kHeaderSize + wire::kMaxPayload);

// Bytes the socket has not taken yet. Nothing waits for a peer to read.
class Outbox {
  public:
    enum class Write {
        Sent,      // the socket took the whole frame
        Queued,    // the rest waits here: watch the socket for output
        Failed,    // the socket failed
        Overfull,  // more than kOutboxLimit waits: the peer does not read
    };
    // Writes the frame as far as the socket takes it now; the rest waits here.
    Write writeFrame(int fd, const wire::Header& header, const uint8_t* payload);

    enum class Flush {
        Empty,    // everything written: stop watching for output
        Waiting,  // the socket takes no more now
        Failed,   // the socket failed
    };
    // Writes what waits as far as the socket takes it.
    Flush flush(int fd);

  private:
    void appendUnwritten(const uint8_t* head, const uint8_t* payload, std::size_t length,
                         std::size_t done);
    void dropWritten();

    std::vector<uint8_t> bytes_;  // bytes the socket has not taken yet
    std::size_t sent_ = 0;        // of those, already written
};

// Complete frames out of the bytes a connection receives.
class FrameReader {
  public:
    enum class Read {
        Data,        // bytes arrived: take the frames
        NothingYet,  // nothing to read now
        Ended,       // the peer closed the connection, or it failed
    };
    // One receive into scratch, appended to the input.
    Read readFrom(int fd, std::vector<uint8_t>& scratch);

    // A frame that came whole in one receive, read where it lies: its
    // payload stays in the receive buffer until the next receive into it.
    struct WholeFrame {
        wire::Header header;
        const uint8_t* payload = nullptr;
    };
    // One receive into buffer. When no bytes were waiting and the receive
    // brought exactly one whole frame with a good header, that frame is in
    // `whole` and nothing is copied; any other bytes join the input, for
    // next() to cut and check.
    Read readFrom(int fd, uint8_t* buffer, std::size_t size, std::optional<WholeFrame>& whole);
    // Bytes of a frame not yet complete are waiting.
    bool midFrame() const { return !input_.empty(); }

    struct Frame {
        wire::Header header;
        std::vector<uint8_t> payload;
    };
    // The next complete frame, taken from the input; nothing when none is
    // complete yet or the header is bad (error says which).
    std::optional<Frame> next(wire::HeaderError& error);

  private:
    static Read receive(int fd, uint8_t* buffer, std::size_t size, std::size_t& got);
    static std::optional<WholeFrame> wholeFrameIn(const uint8_t* bytes, std::size_t size);

    std::vector<uint8_t> input_;  // bytes of frames not yet complete
};

}  // namespace kora::bus
