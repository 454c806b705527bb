// Bytes a bus peer could send, arriving on a socket in pieces of any size
// and cut into frames by the frame reader (copied, or read where they lie
// when one came whole in one receive): each frame taken is the bytes it
// came from (the reserved header bytes aside), none is longer than a frame
// may be, and what is left is a frame not yet complete. The same bytes as a
// handle file read as the handle parser reads them.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/bus_files.h"
#include "platform/bus_stream.h"

using namespace kora;
using namespace kora::bus;

namespace {

// The two ends of one connection, kept for every input; the reader's end
// does not block.
struct Connection {
    int peer = -1, reader = -1;
    Connection() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
        peer = fds[0];
        reader = fds[1];
    }
};

// The frame as its bytes go over the wire, reserved bytes zero.
FUZZ_CHECK void checkFrame(const FrameReader::Frame& frame, const std::string& sent, size_t& at) {
    if (frame.payload.size() != frame.header.length || frame.header.length > wire::kMaxPayload)
        std::abort();
    uint8_t head[wire::kHeaderSize];
    wire::encodeHeader(frame.header, head);
    std::string expected = sent.substr(at, wire::kHeaderSize + frame.payload.size());
    expected[5] = expected[6] = expected[7] = 0;
    if (expected.size() != wire::kHeaderSize + frame.payload.size() ||
        std::memcmp(expected.data(), head, wire::kHeaderSize) != 0 ||
        (!frame.payload.empty() && std::memcmp(expected.data() + wire::kHeaderSize,
                                               frame.payload.data(), frame.payload.size()) != 0))
        std::abort();
    at += expected.size();
}

// Takes the frames complete so far; false once a header is bad.
bool takeFrames(FrameReader& reader, const std::string& sent, size_t& taken) {
    wire::HeaderError error = wire::HeaderError::kNone;
    while (const auto frame = reader.next(error)) checkFrame(*frame, sent, taken);
    return error == wire::HeaderError::kNone;
}

// Reads what waits on the line, through the entry point that hands a frame
// that came whole in one receive over where it lies, or the one that always
// copies; false once a header is bad.
bool readWaiting(FrameReader& reader, int fd, std::vector<uint8_t>& scratch, bool inPlace,
                 const std::string& sent, size_t& taken) {
    for (;;) {
        std::optional<FrameReader::WholeFrame> whole;
        const FrameReader::Read read =
            inPlace ? reader.readFrom(fd, scratch.data(), scratch.size(), whole)
                    : reader.readFrom(fd, scratch);
        if (read != FrameReader::Read::Data) return true;
        if (whole)
            checkFrame({whole->header, {whole->payload, whole->payload + whole->header.length}},
                       sent, taken);
        if (!takeFrames(reader, sent, taken)) return false;
    }
}

void checkHandleFile(const uint8_t* data, size_t size) {
    static const std::string desktop = fuzz::scratchPath("desktop");
    static const bool made = ensureDesktopDir(desktop, nullptr);
    if (!made) std::abort();
    fuzz::writeFile(desktop + "/nexus.hwnd", data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (nexusHwnd(desktop) != parseHwnd(text).value_or(0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Connection connection;
    fuzz::Input in(data, size);
    // The first byte: how much one receive takes (8 to 1024 bytes: a header
    // may come in five) and which way frames are read; the rest goes in
    // pieces whose length the byte before each gives.
    const uint8_t how = in.byte();
    std::vector<uint8_t> scratch(size_t{8} << (how % 8));
    const bool inPlace = how & 0x80;
    FrameReader reader;
    std::string sent;
    size_t taken = 0;
    bool good = true;
    while (good && !in.empty()) {
        const std::string piece = in.take(1 + in.byte() * 4);
        if (::send(connection.peer, piece.data(), piece.size(), 0) != ssize_t(piece.size()))
            std::abort();
        sent += piece;
        good = readWaiting(reader, connection.reader, scratch, inPlace, sent, taken);
    }
    // Nothing of this input is left on the line for the next.
    while (reader.readFrom(connection.reader, scratch) == FrameReader::Read::Data) {
    }
    if (good && reader.midFrame() != (taken < sent.size())) std::abort();
    if (size <= 64) checkHandleFile(data, size);
    return 0;
}
