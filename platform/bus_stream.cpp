// A bus connection's outbox and frame reader.
#include "platform/bus_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace kora::bus {

Outbox::Write Outbox::writeFrame(int fd, const wire::Header& header, const uint8_t* payload) {
    uint8_t head[wire::kHeaderSize];
    wire::encodeHeader(header, head);
    std::size_t done = 0;
    // Only an empty outbox is written straight to the socket. Otherwise the whole frame goes in
    // behind the waiting bytes, which keeps the frames in order.
    if (bytes_.empty()) {
        // Header and payload leave in one sendmsg without being joined first. MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE.
        iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(payload), header.length}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = header.length ? 2 : 1;
        ssize_t written = -1;
        do written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        while (written < 0 && errno == EINTR);
        if (written < 0 && errno != EAGAIN) return Write::Failed;
        // EAGAIN counts as nothing written.
        done = written < 0 ? 0 : static_cast<std::size_t>(written);
    }
    if (done == sizeof head + header.length) return Write::Sent;
    // For example, a frame with 100 payload bytes of which kHeaderSize + 40 went out leaves
    // payload bytes 40 to 99 here.
    appendUnwritten(head, payload, header.length, done);
    // Only bytes not yet written count against the limit.
    if (bytes_.size() - sent_ > kOutboxLimit) return Write::Overfull;
    return Write::Queued;
}

// Head and payload from byte `done` on, to the end of the outbox.
void Outbox::appendUnwritten(const uint8_t* head, const uint8_t* payload, std::size_t length,
                             std::size_t done) {
    if (done < wire::kHeaderSize)
        bytes_.insert(bytes_.end(), head + done, head + wire::kHeaderSize);
    // This is the number of payload bytes already written; it is 0 while the header is unfinished.
    std::size_t fromPayload = done > wire::kHeaderSize ? done - wire::kHeaderSize : 0;
    if (length > fromPayload) bytes_.insert(bytes_.end(), payload + fromPayload, payload + length);
}

Outbox::Flush Outbox::flush(int fd) {
    while (sent_ < bytes_.size()) {
        ssize_t written = ::send(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            dropWritten();
            return Flush::Waiting;
        }
        if (written < 0) return Flush::Failed;
        sent_ += static_cast<std::size_t>(written);
    }
    bytes_.clear();
    sent_ = 0;
    return Flush::Empty;
}

// A peer that reads slowly but steadily must not make the outbox grow.
void Outbox::dropWritten() {
    // Erasing moves the rest of the buffer, so it happens only after at least one largest frame
    // has been written. Below that, the written bytes stay and sent_ keeps pointing past them.
    if (sent_ < wire::kHeaderSize + wire::kMaxPayload) return;
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent_));
    sent_ = 0;
}

FrameReader::Read FrameReader::readFrom(int fd, std::vector<uint8_t>& scratch) {
    std::size_t got = 0;
    Read read = receive(fd, scratch.data(), scratch.size(), got);
    if (read == Read::Data) input_.insert(input_.end(), scratch.data(), scratch.data() + got);
    return read;
}

FrameReader::Read FrameReader::readFrom(int fd, uint8_t* buffer, std::size_t size,
                                        std::optional<WholeFrame>& whole) {
    whole.reset();
    std::size_t got = 0;
    Read read = receive(fd, buffer, size, got);
    if (read != Read::Data) return read;
    // The fast path applies only with no bytes left over; otherwise these bytes continue a frame
    // already begun.
    if (input_.empty()) whole = wholeFrameIn(buffer, got);
    // Anything that is not a single whole frame is copied into the input for next().
    if (!whole) input_.insert(input_.end(), buffer, buffer + got);
    return read;
}

FrameReader::Read FrameReader::receive(int fd, uint8_t* buffer, std::size_t size,
                                       std::size_t& got) {
    ssize_t received = ::recv(fd, buffer, size, 0);
    if (received < 0 && (errno == EAGAIN || errno == EINTR)) return Read::NothingYet;
    // A 0 from recv, which is an orderly close, and any other error both end the connection.
    if (received <= 0) return Read::Ended;
    got = static_cast<std::size_t>(received);
    return Read::Data;
}

// Exactly one frame with a good header, or nothing.
std::optional<FrameReader::WholeFrame> FrameReader::wholeFrameIn(const uint8_t* bytes,
                                                                 std::size_t size) {
    WholeFrame frame;
    if (size < wire::kHeaderSize) return std::nullopt;
    if (wire::decodeHeader(bytes, frame.header) != wire::HeaderError::kNone) return std::nullopt;
    // Part of a frame, or more than one frame, is not taken here.
    if (size != wire::kHeaderSize + frame.header.length) return std::nullopt;
    frame.payload = bytes + wire::kHeaderSize;
    return frame;
}

// Each frame leaves the input before it is handled: a handler may read the
// same connection again from a nested send.
std::optional<FrameReader::Frame> FrameReader::next(wire::HeaderError& error) {
    error = wire::HeaderError::kNone;
    // The header is decoded first, to learn how long the frame is.
    if (input_.size() < wire::kHeaderSize) return std::nullopt;
    Frame frame;
    error = wire::decodeHeader(input_.data(), frame.header);
    // A bad header leaves the input untouched and the error set.
    if (error != wire::HeaderError::kNone) return std::nullopt;
    std::size_t frameSize = wire::kHeaderSize + frame.header.length;
    if (input_.size() < frameSize) return std::nullopt;
    frame.payload.assign(input_.begin() + wire::kHeaderSize, input_.begin() + frameSize);
    input_.erase(input_.begin(), input_.begin() + frameSize);
    return frame;
}

}  // namespace kora::bus
