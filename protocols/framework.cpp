#include "protocols/framework.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdarg>
#include <string>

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

PortFramework::PortFramework(SerialApi& serial, const ProtocolList& protocols) : serial_(serial) {
    size_t limit = 1;
    for (const ProtocolInfo& info : protocols) limit = std::max<size_t>(limit, info.id + 1u);
    protocols_.resize(limit);
    for (const ProtocolInfo& info : protocols) {
        if (info.id == kNoProtocol) continue;
        Listed& listed = protocols_[info.id];
        if (info.make) listed.module = info.make();
        listed.traits = info.traits;
        listed.inList = true;
        // The last word is the protocol's full name ("NTP", then "TVHRCP").
        if (!info.words.empty()) listed.word = info.words.back();
    }
}

const PortFramework::Listed* PortFramework::listed(uint8_t id) const {
    return id < protocols_.size() ? &protocols_[id] : nullptr;
}

bool PortFramework::speaks(uint8_t id) const {
    const Listed* l = listed(id);
    return l != nullptr && l->inList;
}

ProtocolModule* PortFramework::module(uint8_t id) const {
    const Listed* l = listed(id);
    return l != nullptr ? l->module.get() : nullptr;
}

ProtocolModule* PortFramework::moduleOfSlot(int s) const {
    return validSlot(s) ? module(state_->slots[static_cast<size_t>(s)].protocolId) : nullptr;
}

const IndexMap* PortFramework::activeIndexMap() const {
    return state_->settings.indexMapping == 1 ? indexMap_ : nullptr;
}

EncodeOutcome PortFramework::encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) {
    assert(events_ != nullptr);
    ProtocolModule* m = module(protocolId);
    EncodeOutcome outcome =
        m != nullptr ? m->route(*this, source, dest) : EncodeOutcome::refused("no route encoder");
    const Listed* l = listed(protocolId);
    outcome.protocol = l != nullptr && !l->word.empty()
                           ? l->word
                           : format("protocol %u", static_cast<unsigned>(protocolId));
    return outcome;
}

void PortFramework::startProtocols() {
    assert(events_ != nullptr);
    for (Listed& l : protocols_)
        if (l.module) l.module->start(*this);
}

bool PortFramework::protocolTimer(int timerId) {
    assert(events_ != nullptr);
    if (timerId == 0) return false;  // 0 names no timer
    bool owned = false;
    for (Listed& l : protocols_) {
        if (!l.module) continue;
        const std::array<int, 2>& timers = l.traits.ownTimers;
        if (std::find(timers.begin(), timers.end(), timerId) == timers.end()) continue;
        l.module->timer(*this, timerId);
        owned = true;
    }
    return owned;
}

// --- Opening and closing ---------------------------------------------------

void PortFramework::openAllPorts() {
    assert(events_ != nullptr);
    for (int s = 1; s <= kPortSlots; ++s) {
        PortSlot& ps = slot(s);
        ps.portIndex = -1;
        if (ps.speed != 0) ps.inUse = 1;
        if (!ps.inUse) continue;
        ps.commFailed = 0;
        ps.pollDest = ps.minDest;
        ps.commEventCount = 0;
        reportBeyondWire(s);
        openSlot(s);
    }
}

// Destinations the slot's wire cannot poll are named once: the slot's state
// says nothing of them.
void PortFramework::reportBeyondWire(int s) {
    const PortSlot& ps = slot(s);
    const Listed* l = listed(ps.protocolId);
    if (l == nullptr || !l->inList) return;
    const std::string text =
        beyondWireText(s, l->word, ps, l->traits.reach, state_->settings.options);
    if (!text.empty()) events_->destinationsBeyondWire(s, text);
}

// A device that is not there yet (a USB adapter that enumerates late) is
// waited for: meanwhile the slot fails as on a silent line, and it works as
// soon as the device opens.
void PortFramework::openSlot(int s) {
    PortSlot& ps = slot(s);
    int32_t result =
        serial_.comOpenPortOrWait(ps.comNumber, ps.speed, ps.dataBits, 0, parityCode(ps.parity));
    debugLog("COM%d %d", ps.comNumber, result);
    if (result < 0) {
        events_->portNotOpened(s, serial_.portProblem(ps.comNumber - 1));
        ps.portIndex = -1;
        return;
    }
    ps.portIndex = result;
    if (const std::string problem = serial_.portProblem(result); !problem.empty())
        events_->portAwaitingDevice(s, problem);
    serial_.comSetNotify(result, state_->mainWindow, 1);
}

void PortFramework::closeAllPorts() {
    assert(events_ != nullptr);
    for (int s = 1; s <= kPortSlots; ++s)
        if (slot(s).inUse) serial_.comClosePort(slot(s).portIndex);
}

// --- Transmit and comm state -----------------------------------------------

EncodeOutcome PortFramework::transmit(int s, const uint8_t* bytes, size_t count) {
    if (!validSlot(s)) return noPortSlot();
    PortSlot& ps = slot(s);
    logTransmit(s, bytes, count);
    const auto n = static_cast<uint16_t>(std::min<size_t>(count, UINT16_MAX));
    // Nothing written is a failure, whatever the library says of it.
    const bool written = n != 0 && serial_.comWrite(ps.portIndex, bytes, n) >= 1;
    if (!written)
        debugLog("Tx Error '0x%04x' on Port %d",
                 static_cast<unsigned>(serial_.comGetStatus(ps.portIndex)), s);
    countUnanswered(s);
    if (written) return EncodeOutcome::sent();
    return EncodeOutcome::writeFailed(ps.portIndex < 0 ? format("port %d is not open", s)
                                                       : format("write failed on port %d", s));
}

// The line always shows nine bytes; a shorter message is padded with zeros
// in a copy so that nothing past its end is read.
void PortFramework::logTransmit(int s, const uint8_t* bytes, size_t count) {
    std::array<uint8_t, kLoggedBytes> b{};
    std::copy_n(bytes, std::min(count, kLoggedBytes), b.begin());
    debugLog("[Port %d - %d] Tx %02x %02x %02x %02x %02x %02x %02x %02x %02x", s, slot(s).portIndex,
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8]);
}

// Every transmission of a failed slot is another comm event, but its lines
// are written once, when the slot turns failed.
void PortFramework::countUnanswered(int s) {
    PortSlot& ps = slot(s);
    ++ps.unanswered;
    if (ps.unanswered < state_->settings.commErrorLimit) return;
    if (ps.commFailed != 1) {
        ps.commFailed = 1;
        events_->slotFailed(s, whySlotFailed(s));
    }
    countCommEvent(s);
}

// Why a slot's link is down, when the library knows it (a missing device, a
// refused connection, a hang-up); else what the framework saw.
std::string PortFramework::whySlotFailed(int s) const {
    const PortSlot& ps = state_->slots[static_cast<size_t>(s)];
    std::string why = serial_.portProblem(ps.portIndex >= 0 ? ps.portIndex : ps.comNumber - 1);
    if (!why.empty()) return why;
    return ps.portIndex < 0 ? "not open" : format("no answer to %d transmissions", ps.unanswered);
}

// A comm event on a working slot also starts its count of unanswered
// transmissions afresh.
void PortFramework::countCommEvent(int s) {
    PortSlot& ps = slot(s);
    ++ps.commEventCount;
    events_->commStateChanged(s);
    if (ps.commFailed == 0) ps.unanswered = 0;
}

// A failed slot's status line was written when it failed; a working slot's
// comes with every event (a bad frame), as debug chatter.
void PortFramework::badFrame(int s) {
    if (!validSlot(s)) return;
    countCommEvent(s);
    if (slot(s).commFailed == 0) events_->statusLine(1, format("Comms ok on port %d", s));
}

void PortFramework::heard(int s) {
    if (!validSlot(s)) return;
    // Every good reception comes here, whether the slot had failed or not.
    slot(s).lastReceptionMs = static_cast<int64_t>(events_->nowMs());
    if (slot(s).commFailed != 1) return;
    slot(s).commFailed = 0;
    badFrame(s);
    events_->slotRestored(s);
}

void PortFramework::answered(int s) {
    if (validSlot(s)) slot(s).unanswered = 0;
}

// The panel's count is not refreshed: the next event shows it.
void PortFramework::refused(int s) {
    if (validSlot(s)) ++slot(s).commEventCount;
}

void PortFramework::clearLineErrors(int s) {
    if (validSlot(s)) serial_.comGetStatus(slot(s).portIndex);
}

// --- Receiving ---------------------------------------------------------------

void PortFramework::receiveDispatch(int32_t portIndex) {
    assert(events_ != nullptr);
    int s = 0;
    for (int i = 1; i <= kPortSlots && s == 0; ++i)
        if (slot(i).portIndex == portIndex) s = i;
    std::array<uint8_t, kReadChunk> chunk{};
    bool fed = false;
    for (;;) {
        int32_t n = serial_.comRead(portIndex, chunk.data(), kReadChunk);
        if (n <= 0) break;
        fed |= feedBytes(s, chunk.data(), std::min<int32_t>(n, kReadChunk));
    }
    if (fed) moduleOfSlot(s)->endOfInput(*this, s);
    serial_.comGetStatus(portIndex);  // clears the device's error flags
}

// The library takes what the line holds first: bytes that have come may
// not be in the ring yet when the reader thread has not run.
void PortFramework::receiveWaiting(int s) {
    if (!validSlot(s) || slot(s).portIndex < 0) return;
    serial_.comTakeInput(slot(s).portIndex);
    receiveDispatch(slot(s).portIndex);
}

// The module gets each read whole; what it makes of the bytes does not
// depend on where the reads cut them. False when the slot's protocol takes no
// bytes.
bool PortFramework::feedBytes(int s, const uint8_t* bytes, int32_t count) {
    ProtocolModule* m = moduleOfSlot(s);
    if (m == nullptr) return false;
    m->receiveBytes(*this, s, std::span<const uint8_t>(bytes, static_cast<size_t>(count)));
    return true;
}

// The last value the router reports is the one that stands: with a delay, a
// value that returns to the stored tally still replaces a pending other one.
bool PortFramework::storeTally(int32_t dest, int32_t source, const TallyRule& rule) {
    DeviceState& st = *state_;
    if (!st.destValid(dest) || dest > kMaxDest) return false;
    if (!st.sourceValid(source)) source = -1;
    if (rule.delayed && st.settings.revertiveDelay != 0) {
        st.delayedTally[dest] = source;
        return true;
    }
    const bool changed = st.tally[dest] != source;
    if (!changed && !rule.reportUnchanged) return true;
    st.tally[dest] = source;
    if (st.settings.revertiveDelay != 0) st.delayedTally[dest] = source;
    if (rule.report) events_->reportDestinations(dest, dest);
    if (rule.tellExternalDriver) tellExternalDriver(dest, source);
    return true;
}

int32_t PortFramework::tally(int32_t dest) const {
    return dest >= 0 && dest <= kMaxDest ? state_->tally[dest] : -1;
}

void PortFramework::reportUnchangedTally(int32_t dest) {
    DeviceState& st = *state_;
    if (dest < 1 || dest > kMaxDest) return;
    if (st.settings.revertiveDelay == 0) {
        reportTallies(dest, dest);
        return;
    }
    st.delayedTally[dest] = st.tally[dest];
    st.tally[dest] = 0;
}

void PortFramework::reportTallies(int32_t first, int32_t last) {
    events_->reportDestinations(first, last);
}

void PortFramework::tellExternalDriver(int32_t dest, int32_t tally) {
    events_->tallyForExternalDriver(dest, tally);
}

bool PortFramework::initialTalliesComplete() const {
    return state_->initialTalliesComplete != 0;
}

void PortFramework::setInitialTalliesComplete() {
    state_->initialTalliesComplete = 1;
}

void PortFramework::enableCommands() {
    events_->commandsMayStart();
}

int32_t PortFramework::realSource(int32_t source) const {
    const IndexMap* map = activeIndexMap();
    return map ? map->realSource(source) : source;
}

int32_t PortFramework::realDest(int32_t dest) const {
    const IndexMap* map = activeIndexMap();
    return map ? map->realDest(dest) : dest;
}

int32_t PortFramework::koraSource(int32_t real) const {
    const IndexMap* map = activeIndexMap();
    return map ? map->koraSource(real) : real;
}

int32_t PortFramework::koraDest(int32_t real) const {
    const IndexMap* map = activeIndexMap();
    return map ? map->koraDest(real) : real;
}

void PortFramework::mappedRouteTrace(int32_t realSource, int32_t realDest) {
    events_->mappedRoute(realSource, realDest);
}

void PortFramework::startTimer(int timerId, uint32_t periodMs) {
    events_->startTimer(timerId, periodMs);
}

void PortFramework::stopTimer(int timerId) {
    events_->stopTimer(timerId);
}

uint64_t PortFramework::nowMs() const {
    return events_->nowMs();
}

void PortFramework::debugLog(const char* fmt, ...) {
    if (state_->settings.debugMode == 0) return;
    va_list args;
    va_start(args, fmt);
    const std::string text = formatV(fmt, args);
    va_end(args);
    events_->debugLine(text);
}

// --- Polling -----------------------------------------------------------------

void PortFramework::pollTick() {
    assert(events_ != nullptr);
    DeviceState& st = *state_;
    for (int s = 1; s <= kPortSlots; ++s) {
        if (!slot(s).inUse) continue;
        pollSlot(s);
        if (st.initialPollCounter > 0) ++st.initialPollCounter;
    }
    // The counter is 0 once the first pass is over; only a running pass ends.
    if (st.initialPollCounter > 0 && st.initialPollCounter > st.servedDestCount) {
        st.initialPollCounter = 0;
        events_->firstPassDone();
    }
}

// A line that still waits for its router's answer misses the tick and keeps
// its place, as a driver that had waited for the answer would have.
void PortFramework::pollSlot(int s) {
    PortSlot& ps = slot(s);
    const Listed* l = listed(ps.protocolId);
    ProtocolModule* m = l != nullptr ? l->module.get() : nullptr;
    if (m != nullptr && m->lineBusy(s)) return;
    events_->pollDestChanged(s);
    if (m != nullptr) {
        const EncodeOutcome polled = m->poll(*this, ps.pollDest);
        // A module that keeps its place (its router pushes its changes) has
        // no poll to refuse.
        if (!l->traits.advancesPollDest) return;
        if (polled.wasRefused())
            debugLog("%s: poll of %d not sent: %s", l->word.c_str(), ps.pollDest,
                     polled.reason.c_str());
    }
    if (++ps.pollDest > ps.maxDest) ps.pollDest = ps.minDest;
    events_->pollDestChanged(s);
}

}  // namespace kora
