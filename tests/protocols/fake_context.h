// A ProtocolContext with neither a driver nor a port framework: a module's
// test sets up the device state it needs, feeds bytes and reads what the
// module wrote and which verbs it used.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "protocols/protocol.h"
#include "tests/protocols/fake_serial.h"

namespace kora::test {

// A tally the module stored, with the rule it gave.
struct StoredTally {
    int32_t dest = 0;
    int32_t source = 0;
    TallyRule rule;
};

class FakeContext : public ProtocolContext {
  public:
    DeviceState state;
    // What the module wrote, per slot, one entry per transmit.
    std::array<std::vector<Bytes>, kPortSlots + 1> written;
    // Every verb but transmit and storeTally, in order ("heard 1",
    // "bad frame 2", "report 3..3", "start timer 5 10000", ...).
    std::vector<std::string> verbs;
    std::vector<StoredTally> stored;
    std::vector<std::string> log;  // debugLog lines, without "<VX>-"
    uint64_t now = 0;
    bool initialComplete = false;

    FakeContext(int32_t sources, int32_t dests) {
        state.sourceCount = sources;
        state.destCount = dests;
        state.settings.debugMode = 1;
    }

    // A slot in use speaking `protocol`, serving min..max.
    PortSlot& useSlot(int s, uint8_t protocol, int32_t minDest, int32_t maxDest,
                      uint32_t speed = 9600) {
        PortSlot& ps = state.slots[static_cast<size_t>(s)];
        ps.inUse = 1;
        ps.protocolId = protocol;
        ps.minDest = minDest;
        ps.maxDest = maxDest;
        ps.speed = speed;
        ps.portIndex = s - 1;
        return ps;
    }

    // Bytes arrive on a slot in one read: receive() for each, then endOfInput().
    void feed(ProtocolModule& module, int s, const Bytes& bytes) {
        for (uint8_t b : bytes) module.receive(*this, s, b);
        module.endOfInput(*this, s);
    }
    void feedText(ProtocolModule& module, int s, const std::string& text) {
        feed(module, s, Bytes(text.begin(), text.end()));
    }

    // ProtocolContext.
    const DeviceState& device() const override { return state; }
    EncodeOutcome transmit(int s, const uint8_t* bytes, size_t count) override {
        if (s < 1 || s > kPortSlots) return noPortSlot();
        written[static_cast<size_t>(s)].emplace_back(bytes, bytes + count);
        return EncodeOutcome::sent();
    }
    void receiveWaiting(int s) override { note(format("receive waiting %d", s)); }
    void clearLineErrors(int s) override { note(format("clear errors %d", s)); }
    void heard(int s) override { note(format("heard %d", s)); }
    void answered(int s) override { note(format("answered %d", s)); }
    void badFrame(int s) override { note(format("bad frame %d", s)); }
    void refused(int s) override { note(format("refused %d", s)); }
    // Stored at once, whatever the rule: the rule itself is what a test reads.
    bool storeTally(int32_t dest, int32_t source, const TallyRule& rule) override {
        if (!state.destValid(dest) || dest > kMaxDest) return false;
        stored.push_back({dest, state.sourceValid(source) ? source : -1, rule});
        state.tally[dest] = stored.back().source;
        return true;
    }
    int32_t tally(int32_t dest) const override {
        return dest >= 0 && dest <= kMaxDest ? state.tally[dest] : -1;
    }
    void reportUnchangedTally(int32_t dest) override { note(format("report unchanged %d", dest)); }
    void reportTallies(int32_t first, int32_t last) override {
        note(format("report %d..%d", first, last));
    }
    void tellExternalDriver(int32_t dest, int32_t tally) override {
        note(format("tell external %d=%d", dest, tally));
    }
    bool initialTalliesComplete() const override { return initialComplete; }
    void setInitialTalliesComplete() override { initialComplete = true; }
    void enableCommands() override { note("enable commands"); }
    bool mapsNumbers() const override { return false; }
    int32_t realSource(int32_t source) const override { return source; }
    int32_t realDest(int32_t dest) const override { return dest; }
    int32_t koraSource(int32_t real) const override { return real; }
    int32_t koraDest(int32_t real) const override { return real; }
    void mappedRouteTrace(int32_t, int32_t) override {}
    void startTimer(int timerId, uint32_t periodMs) override {
        note(format("start timer %d %u", timerId, periodMs));
    }
    void stopTimer(int timerId) override { note(format("stop timer %d", timerId)); }
    uint64_t nowMs() const override { return now; }
    void debugLog(const char* fmt, ...) override __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        log.push_back(formatV(fmt, args));
        va_end(args);
    }

  private:
    void note(std::string verb) { verbs.push_back(std::move(verb)); }
};

// The module of a built-in protocol, made from its line in the list.
inline std::unique_ptr<ProtocolModule> builtinModule(uint8_t id) {
    for (const ProtocolInfo& info : builtinProtocols())
        if (info.id == id) return info.make();
    return nullptr;
}

}  // namespace kora::test
