// A driver with its port framework over a fake serial library.
#pragma once

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/redundancy.h"
#include "core/revertives.h"
#include "protocols/framework.h"
#include "tests/protocols/fake_serial.h"
#include "tests/support/fakes.h"

namespace kora::test {

struct ProtocolFixture : DriverFixture {
    FakeSerial serial;
    PortFramework ports;

    explicit ProtocolFixture(const ProtocolList& protocols = builtinProtocols(), int sources = 8,
                             int dests = 8)
        : DriverFixture(5, sources, dests), ports(serial, protocols) {
        ports.attach(driver.portEvents);
        state().settings.debugMode = 1;
        state().mainWindow = 0x4242;
        state().commandsEnabled = 0;
    }

    // A slot in use on COM `com` (port index com - 1) serving min..max.
    PortSlot& useSlot(int s, uint8_t protocol, int com, int minDest, int maxDest,
                      uint32_t speed = 9600) {
        PortSlot& ps = state().slots[static_cast<size_t>(s)];
        ps.protocolId = protocol;
        ps.comNumber = com;
        ps.minDest = minDest;
        ps.maxDest = maxDest;
        ps.speed = speed;
        ps.dataBits = 8;
        ps.parity = 'n';
        if (minDest > 0 && maxDest > 0) state().servedDestCount += maxDest - minDest + 1;
        return ps;
    }
    PortSlot& slot(int s) { return state().slots[static_cast<size_t>(s)]; }

    // The router's answer to the next write on a port.
    void answerNextWrite(int32_t portIndex, const Bytes& bytes) {
        serial.answers[portIndex].push_back(bytes);
    }
    // One poll tick in which slot s polls dest.
    void pollTickAt(int s, int32_t dest) {
        slot(s).pollDest = dest;
        ports.pollTick();
    }

    // Bytes arrive on a port and WM_COMMNOTIFY is handled.
    void receive(int32_t portIndex, const Bytes& bytes) {
        serial.queue(portIndex, bytes);
        ports.receiveDispatch(portIndex);
    }
    void receiveText(int32_t portIndex, const std::string& text) {
        receive(portIndex, Bytes(text.begin(), text.end()));
    }

    // `rounds` chunks of 1 to 40 random bytes arrive on a port, read in random
    // sizes; `avoid` (a frame start, when 0..255) arrives as CR instead.
    void feedNoise(int32_t portIndex, uint32_t seed, int rounds, int avoid = -1) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> byte(0, 255), size(1, 40);
        for (int round = 0; round < rounds; ++round) {
            Bytes chunk;
            for (int i = size(rng); i > 0; --i) {
                const int b = byte(rng);
                chunk.push_back(static_cast<uint8_t>(b == avoid ? '\r' : b));
            }
            serial.readLimit = static_cast<size_t>(size(rng));
            receive(portIndex, chunk);
        }
    }

    std::vector<std::string> revertives() const { return link.texts(kMsgPollReply); }
    // The tally table is `before` but for dest (0: none changed), now source,
    // and that one change was reported.
    void expectOnlyTallyChange(const DestTable& before, int32_t dest, int32_t source) {
        DestTable expected = before;
        if (dest != 0) expected[dest] = source;
        EXPECT_EQ(state().tally, expected);
        EXPECT_EQ(revertives().size(), dest != 0 ? 1u : 0u);
    }
    // With every tally of 1..dests at `before`, `bytes` arrive on a port:
    // exactly the destinations of `changes` take their new values, each
    // reported once, in order.
    void expectTallyChanges(int32_t portIndex, const std::string& bytes, int32_t dests,
                            int32_t before, const std::map<int32_t, int32_t>& changes) {
        for (int32_t d = 1; d <= dests; ++d) state().tally[d] = before;
        receiveText(portIndex, bytes);
        std::vector<std::string> reported;
        for (int32_t d = 1; d <= dests; ++d) {
            auto it = changes.find(d);
            EXPECT_EQ(state().tally[d], it == changes.end() ? before : it->second) << "dest " << d;
            if (it != changes.end()) reported.push_back(format("RR 005 %03d %03d", d, it->second));
        }
        EXPECT_EQ(revertives(), reported);
    }
    // The modes of the state reports sent to NEXUS, in order.
    std::vector<uint64_t> stateReports() const {
        std::vector<uint64_t> modes;
        for (auto& m : link.to(kMsgStateReport)) modes.push_back(m.wParam);
        return modes;
    }

    // Every tally of 1..dests is `others` but those of `changed`, and each
    // changed one was reported once, in destination order.
    void expectChangedTallies(int32_t dests, int32_t others,
                              const std::map<int32_t, int32_t>& changed) const {
        std::vector<std::string> reported;
        for (int32_t d = 1; d <= dests; ++d) {
            auto it = changed.find(d);
            EXPECT_EQ(driver.state.tally[d], it == changed.end() ? others : it->second)
                << "dest " << d;
            if (it != changed.end())
                reported.push_back(
                    format("RR %03d %03d %03d", driver.state.deviceNumber, d, it->second));
        }
        EXPECT_EQ(revertives(), reported);
    }
};

inline Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline std::vector<Bytes> textLines(const std::vector<std::string>& lines) {
    std::vector<Bytes> out;
    for (auto& line : lines) out.push_back(textBytes(line));
    return out;
}

}  // namespace kora::test
