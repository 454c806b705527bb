#include "protocols/framework.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "core/redundancy.h"
#include "core/revertives.h"

namespace kora {

namespace {

constexpr int kReadChunk = 256;     // bytes taken from the library per read
constexpr size_t kLoggedBytes = 9;  // the transmit line shows this many bytes

// The serial library's parity code for the profile's parity letter.
int32_t parityCode(char letter) {
    switch (letter) {
        case 'o':
            return 1;
        case 'e':
            return 2;
        case 'm':
            return 3;
        case 's':
            return 4;
        default:
            return 0;
    }
}

}  // namespace

PortFramework::PortFramework(SerialApi& serial, const ProtocolTable& protocols)
    : serial_(serial), protocols_(protocols) {}

const ProtocolEntry* PortFramework::protocolOf(uint8_t id) const {
    return id <= kProtocolCount ? protocols_[id] : nullptr;
}

const ProtocolEntry* PortFramework::protocolOfSlot(int s) const {
    return validSlot(s) ? protocolOf(driver_->state.slots[static_cast<size_t>(s)].protocolId)
                        : nullptr;
}

const IndexMap* PortFramework::activeIndexMap() const {
    return driver_->state.settings.indexMapping == 1 ? indexMap_ : nullptr;
}

void PortFramework::encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) {
    assert(driver_ != nullptr);
    const ProtocolEntry* p = protocolOf(protocolId);
    if (p != nullptr && p->route != nullptr) p->route(*this, source, dest);
}

// --- Opening and closing ---------------------------------------------------

void PortFramework::openAllPorts() {
    assert(driver_ != nullptr);
    for (int s = 1; s <= kPortSlots; ++s) {
        PortSlot& ps = slot(s);
        ps.portIndex = -1;
        if (ps.speed != 0) ps.inUse = 1;
        if (!ps.inUse) continue;
        ps.commFailed = 0;
        ps.pollDest = ps.minDest;
        ps.commEventCount = 0;
        openSlot(s);
        ps.rxPos = 0;
    }
}

void PortFramework::openSlot(int s) {
    PortSlot& ps = slot(s);
    int32_t result =
        serial_.comOpenPort(ps.comNumber, ps.speed, ps.dataBits, 0, parityCode(ps.parity));
    driver_->debugLog("COM%d %d", ps.comNumber, result);
    if (result < 0) {
        driver_->debugLog("Can't open serial port %d", ps.comNumber);
        ps.portIndex = -1;
        return;
    }
    ps.portIndex = result;
    // A protocol without a receive handler reads its replies itself.
    const ProtocolEntry* p = protocolOf(ps.protocolId);
    if (p == nullptr || p->receive != nullptr)
        serial_.comSetNotify(result, driver_->state.mainWindow, 1);
}

void PortFramework::closeAllPorts() {
    assert(driver_ != nullptr);
    for (int s = 1; s <= kPortSlots; ++s)
        if (slot(s).inUse) serial_.comClosePort(slot(s).portIndex);
}

// --- Transmit and comm state -----------------------------------------------

void PortFramework::portTransmit(int s, const uint8_t* bytes, size_t count) {
    if (!validSlot(s)) return;
    PortSlot& ps = slot(s);
    logTransmit(s, bytes, count);
    const auto n = static_cast<uint16_t>(std::min<size_t>(count, UINT16_MAX));
    if (serial_.comWrite(ps.portIndex, bytes, n) < 1)
        driver_->debugLog("Tx Error '0x%04x' on Port %d",
                          static_cast<unsigned>(serial_.comGetStatus(ps.portIndex)), s);
    countUnanswered(s);
}

// The line always shows nine bytes; a shorter message is padded with zeros
// in a copy so that nothing past its end is read.
void PortFramework::logTransmit(int s, const uint8_t* bytes, size_t count) {
    std::array<uint8_t, kLoggedBytes> b{};
    std::copy_n(bytes, std::min(count, kLoggedBytes), b.begin());
    driver_->debugLog("[Port %d - %d] Tx %02x %02x %02x %02x %02x %02x %02x %02x %02x", s,
                      slot(s).portIndex, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]);
}

void PortFramework::countUnanswered(int s) {
    PortSlot& ps = slot(s);
    ++ps.unanswered;
    if (ps.unanswered < driver_->state.settings.commErrorLimit) return;
    if (ps.commFailed != 1) {
        ps.commFailed = 1;
        reportCommFailure(*driver_, s);
    }
    commEvent(s);
}

void PortFramework::commEvent(int s) {
    if (!validSlot(s)) return;
    PortSlot& ps = slot(s);
    PanelModel& panel = driver_->env.panel;
    ++ps.commEventCount;
    panel.setText(kCtlPortErrors + s, formatText("%u", ps.commEventCount));
    if (ps.commFailed == 0) {
        panel.setText(kCtlPortStatus + s, "OK");
        driver_->statusLog(1, formatText("Comms ok on port %d", s).c_str());
        ps.unanswered = 0;
    } else if (ps.commFailed == 1) {
        panel.setText(kCtlPortStatus + s, "Fail");
        driver_->statusLog(1, formatText("Comms fail on port %d", s).c_str());
    }
}

void PortFramework::commRestore(int s) {
    if (!validSlot(s) || slot(s).commFailed != 1) return;
    slot(s).commFailed = 0;
    commEvent(s);
    reportCommRestored(*driver_);
}

// --- Receiving ---------------------------------------------------------------

void PortFramework::receiveDispatch(int32_t portIndex) {
    assert(driver_ != nullptr);
    int s = 0;
    for (int i = 1; i <= kPortSlots && s == 0; ++i)
        if (slot(i).portIndex == portIndex) s = i;
    std::array<uint8_t, kReadChunk> chunk{};
    for (;;) {
        int32_t n = serial_.comRead(portIndex, chunk.data(), kReadChunk);
        if (n <= 0) break;
        feedBytes(s, chunk.data(), std::min<int32_t>(n, kReadChunk));
    }
    serial_.comGetStatus(portIndex);  // clears the device's error flags
}

// The receive handler sees one byte at a time, whatever the read size was.
void PortFramework::feedBytes(int s, const uint8_t* bytes, int32_t count) {
    const ProtocolEntry* p = protocolOfSlot(s);
    if (p == nullptr || p->receive == nullptr) return;
    for (int32_t i = 0; i < count; ++i) p->receive(*this, s, bytes[i]);
}

void PortFramework::tallyUpdate(int /*slot*/, int32_t dest, int32_t source) {
    DeviceState& st = driver_->state;
    if (!st.destValid(dest) || dest > kMaxDest) return;
    if (!st.sourceValid(source)) source = -1;
    // With RevertiveDelay the router's latest report waits for timer 3, even
    // when it returns to the stored tally: the last value reported stands.
    if (st.settings.revertiveDelay != 0) {
        st.delayedTally[dest] = source;
    } else if (st.tally[dest] != source) {
        st.tally[dest] = source;
        revertiveReport(*driver_, dest, dest, kPollReply, 0);
    }
}

// --- Polling -----------------------------------------------------------------

void PortFramework::pollTick() {
    assert(driver_ != nullptr);
    DeviceState& st = driver_->state;
    for (int s = 1; s <= kPortSlots; ++s) {
        if (!slot(s).inUse) continue;
        pollSlot(s);
        if (st.initialPollCounter > 0) ++st.initialPollCounter;
    }
    // The counter is 0 once the first pass is over; only a running pass ends.
    if (st.initialPollCounter > 0 && st.initialPollCounter > st.servedDestCount) endFirstPollPass();
}

void PortFramework::pollSlot(int s) {
    PortSlot& ps = slot(s);
    showPollDest(s);
    const ProtocolEntry* p = protocolOf(ps.protocolId);
    if (p != nullptr && p->poll != nullptr) p->poll(*this, ps.pollDest);
    // A protocol without a poll encoder keeps its poll destination.
    if (p != nullptr && p->poll == nullptr) return;
    if (++ps.pollDest > ps.maxDest) ps.pollDest = ps.minDest;
    showPollDest(s);
}

void PortFramework::showPollDest(int s) {
    PanelModel& panel = driver_->env.panel;
    if (!panel.minimised) panel.setText(kCtlPortPollDest + s, formatText("%04d", slot(s).pollDest));
}

void PortFramework::endFirstPollPass() {
    DeviceState& st = driver_->state;
    driver_->env.host.stopTimer(kTimerPoll);
    driver_->env.host.startTimer(kTimerPoll, runnablePeriodMs(st.settings.tallyDelay));
    st.initialPollCounter = 0;
    if (st.settings.netUpdateOnStart != 0)
        revertiveReport(*driver_, 1, st.destCount, kPollReply, 0);
    st.commandsEnabled = 1;
    driver_->env.panel.setText(kCtlCommandCount,
                               formatText("%08ld", static_cast<long>(st.commandCounter)));
}

}  // namespace kora
