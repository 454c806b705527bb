// TVHRCP (protocol 1, also the profile word NTP): ASCII lines that begin with
// '.' and end with CR. A route is one set command per level, a poll an
// interrogate on level A; the router answers ".A" with level/destination/source
// entries. Numbers on the wire are the control-system numbers in decimal.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/framework.h"

namespace kora {

namespace {

constexpr uint8_t kCr = 0x0D;
constexpr int kRingSize = 256;      // the slot's receive buffer, used as a ring
constexpr size_t kMaxFrame = 254;   // longer frames are dropped
constexpr size_t kMaxEntries = 12;  // entries of one reply that are looked at
constexpr size_t kMaxEntry = 11;    // characters of one entry

void transmitText(PortFramework& ports, int32_t dest, const std::string& text) {
    ports.portTransmit(ports.slotOfDest(dest), reinterpret_cast<const uint8_t*>(text.data()),
                       text.size());
}

void routeEncoder(PortFramework& ports, int32_t source, int32_t dest) {
    const int32_t levels = ports.state().settings.tvhrcpLevels;
    for (int32_t k = 1; k <= levels; ++k)
        transmitText(ports, dest, formatText(".S%c%d,%d%c", 64 + k, dest, source, kCr));
}

void pollEncoder(PortFramework& ports, int32_t dest) {
    transmitText(ports, dest, formatText(".IA%d,-%c", dest, kCr));
}

// Reads one entry "<letter><dest>,<source>" into a tally update. The level
// letter plays no further part: every level updates the one tally table.
void parseEntry(PortFramework& ports, int slot, const std::string& entry) {
    if (entry.empty() || entry[0] < 'A' || entry[0] > 'Z') return;
    int dest = 0, source = 0;
    // An entry without both numbers names no tally.
    if (std::sscanf(entry.c_str() + 1, "%d,%d", &dest, &source) != 2) return;
    if (!ports.state().destValid(dest)) {
        ports.commEvent(slot);
        return;
    }
    ports.tallyUpdate(slot, dest, source);
}

// Splits the text after ".A" into entries. Each entry runs from one character
// after the previous end mark up to the first non-digit after its ','; the
// character at the end mark is a separator, whatever it is.
std::vector<std::string> splitEntries(const std::string& frame) {
    std::vector<std::string> entries;
    size_t b = 1;
    for (;;) {
        size_t comma = b;
        while (comma < frame.size() && frame[comma] != ',' && frame[comma] != '\r') ++comma;
        if (comma >= frame.size() || frame[comma] == '\r') break;
        size_t e = comma + 1;
        while (e < frame.size() && frame[e] >= '0' && frame[e] <= '9') ++e;
        if (e >= frame.size()) break;
        entries.push_back(frame.substr(b + 1, e - b - 1));
        if (frame[e] == '\r') break;
        b = e;
    }
    return entries;
}

void parseFrame(PortFramework& ports, int slot, const std::string& frame) {
    if (frame.size() < 2 || frame[0] != '.' || frame[1] != 'A') return;
    std::vector<std::string> entries = splitEntries(frame);
    if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
    // An entry too long for the entry store is passed over like one without a
    // level letter; within 11 characters no number can overflow.
    for (const std::string& entry : entries)
        if (entry.size() <= kMaxEntry) parseEntry(ports, slot, entry);
}

// The frame from the first '.' of the ring up to and including the next CR;
// empty when the ring holds no '.'. The whole ring is searched (and cleared
// after a frame): a frame whose '.' landed in the last byte is not lost.
std::string takeFrame(const PortSlot& ps) {
    int start = -1;
    for (int i = 0; i < kRingSize && start < 0; ++i)
        if (ps.rxBuffer[static_cast<size_t>(i)] == '.') start = i;
    if (start < 0) return {};
    std::string frame;
    for (int n = 0, i = start; n < kRingSize; ++n, i = (i + 1) % kRingSize) {
        frame.push_back(static_cast<char>(ps.rxBuffer[static_cast<size_t>(i)]));
        if (ps.rxBuffer[static_cast<size_t>(i)] == kCr) break;
    }
    return frame;
}

void receiveHandler(PortFramework& ports, int slot, uint8_t byte) {
    PortSlot& ps = ports.slot(slot);
    if (ps.rxPos < 0 || ps.rxPos >= kRingSize) ps.rxPos = 0;
    ps.rxBuffer[static_cast<size_t>(ps.rxPos)] = byte;
    ps.rxPos = (ps.rxPos + 1) % kRingSize;
    if (byte != kCr) return;
    ports.commRestore(slot);
    std::string frame = takeFrame(ps);
    if (frame.empty()) return;
    if (frame.size() <= kMaxFrame) parseFrame(ports, slot, frame);
    std::memset(ps.rxBuffer.data(), 0, kRingSize);
    ps.rxPos = 0;
    ps.unanswered = 0;
}

}  // namespace

const ProtocolEntry kTvhrcpProtocol{1, "TVHRCP", &routeEncoder, &receiveHandler, &pollEncoder};

}  // namespace kora
