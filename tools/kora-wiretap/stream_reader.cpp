/*
 * Turns the bytes of one line direction into messages: take appends each piece to pending_, drain
 * asks the protocol where each message ends, and emit decodes it and hands it to the sink. Bytes
 * that make no message gather in noise_ and are shown as one kNotAFrame message. Every emit
 * flushes the noise first, so the sink gets messages in the order their bytes came.
 */
#include "tools/kora-wiretap/stream_reader.h"

#include <algorithm>

#include "tools/kora-wiretap/framing.h"

namespace wiretap {

namespace {

bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// The first waiting byte's time is set only when nothing waits, so a message split over several
// pieces keeps the time of its first piece; lastSeen_ always follows the newest piece.
void StreamReader::take(ByteSpan bytes, const Seen& seen) {
    if (pending_.empty()) pendingSeen_ = seen;
    lastSeen_ = seen;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void StreamReader::feed(ByteSpan bytes, const Seen& seen) {
    take(bytes, seen);
    drain(false);
    // After drain only an unfinished message is left waiting; once it passes kMaxPending bytes it
    // is shown rather than left to grow.
    if (pending_.size() > kMaxPending) emit(pending_.size(), "too long, cut off");
    flushNoise();
}

void StreamReader::transmission(ByteSpan bytes, const Seen& seen, bool nineShown) {
    // A transmission stands alone, so bytes still waiting from before cannot be finished by it and
    // are shown as incomplete first.
    if (!pending_.empty()) emit(pending_.size(), kIncomplete);
    take(bytes, seen);
    drain(nineShown);
    if (!pending_.empty()) {
        emit(pending_.size(),
             nineShown ? "cut: the trace shows a transmission's first nine bytes" : kIncomplete);
    }
    flushNoise();
}

void StreamReader::finish() {
    if (!pending_.empty()) emit(pending_.size(), kIncomplete);
    flushNoise();
}

void StreamReader::drain(bool padding) {
    bool readOne = false;
    while (!pending_.empty()) {
        // Padding is dropped only after a message was read, so a transmission that is all zeros
        // still reaches the protocol; a five-byte message shown as nine bytes leaves four zeros,
        // dropped here.
        if (padding && readOne && allZero(pending_)) {
            pending_.clear();
            return;
        }
        const Cut cut = protocol_.cut(direction_, pending_);
        // Clamped to what is waiting, so a cut longer than pending_ cannot read past its end.
        const std::size_t length = std::min(cut.length, pending_.size());
        if (cut.kind == Cut::Kind::kMore) return;
        if (length == 0) {  // a protocol that cuts nothing would stall the line
            addNoise(1);
            continue;
        }
        if (cut.kind == Cut::Kind::kNoise) {
            addNoise(length);
        } else if (cut.kind == Cut::Kind::kSkip) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
        } else {
            emit(length, cut.kind == Cut::Kind::kCutShort ? kIncomplete : "");
            readOne = true;
        }
        // The bytes left cannot be traced to a piece, so they take the newest piece's time.
        pendingSeen_ = lastSeen_;
    }
}

void StreamReader::emit(std::size_t length, const std::string& note) {
    flushNoise();
    Message message;
    message.time = pendingSeen_.time;
    message.port = pendingSeen_.port;
    message.direction = direction_;
    message.protocol = word_;
    message.bytes.assign(pending_.begin(), pending_.begin() + static_cast<long>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
    protocol_.decode(direction_, message.bytes, message);
    // The reader's note comes first and the protocol's follows after "; ".
    if (!note.empty()) message.note = message.note.empty() ? note : note + "; " + message.note;
    sink_(std::move(message));
    pendingSeen_ = lastSeen_;
}

void StreamReader::addNoise(std::size_t length) {
    // A run of noise takes the time of its first byte.
    if (noise_.empty()) noiseSeen_ = pendingSeen_;
    noise_.insert(noise_.end(), pending_.begin(), pending_.begin() + static_cast<long>(length));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(length));
    if (noise_.size() >= kMaxNoise) flushNoise();
}

void StreamReader::flushNoise() {
    if (noise_.empty()) return;
    Message message;
    message.time = noiseSeen_.time;
    message.port = noiseSeen_.port;
    message.direction = direction_;
    message.protocol = word_;
    message.kind = kNotAFrame;
    message.bytes = std::move(noise_);
    // The moved-from vector is cleared so that it is surely empty for the next run.
    noise_.clear();
    sink_(std::move(message));
}

}  // namespace wiretap
