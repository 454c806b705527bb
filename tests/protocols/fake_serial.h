// A serial library stand-in for the port framework: records opens, notify
// requests and writes, and serves queued input in reads of a chosen size.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "protocols/index_map.h"
#include "protocols/serial_api.h"

namespace kora::test {

struct OpenCall {
    int32_t comNumber, baudRate, dataBits, stopBits, parity;
    bool operator==(const OpenCall&) const = default;
};

struct NotifyCall {
    int32_t portIndex;
    Hwnd window;
    int32_t readChunk;
    bool operator==(const NotifyCall&) const = default;
};

using Bytes = std::vector<uint8_t>;

class FakeSerial : public SerialApi {
  public:
    int32_t comOpenPort(int32_t com, uint32_t baud, int32_t dataBits, int32_t stopBits,
                        int32_t parity) override {
        opens.push_back({com, static_cast<int32_t>(baud), dataBits, stopBits, parity});
        auto it = openResults.find(com);
        int32_t result = it != openResults.end() ? it->second : com - 1;
        if (result >= 0) openPorts.push_back(result);
        return result;
    }
    // A device of missingDevices is waited for: its index comes back, but
    // writes fail until deviceAppears.
    int32_t comOpenPortOrWait(int32_t com, uint32_t baud, int32_t dataBits, int32_t stopBits,
                              int32_t parity) override {
        const auto missing = missingDevices.find(com);
        if (missing == missingDevices.end())
            return comOpenPort(com, baud, dataBits, stopBits, parity);
        opens.push_back({com, static_cast<int32_t>(baud), dataBits, stopBits, parity});
        problems[com - 1] = missing->second;
        return com - 1;
    }
    void deviceAppears(int32_t com) {
        openPorts.push_back(com - 1);
        problems.erase(com - 1);
    }
    std::string portProblem(int32_t portIndex) override {
        const auto it = problems.find(portIndex);
        return it == problems.end() ? std::string() : it->second;
    }
    int32_t comSetNotify(int32_t portIndex, Hwnd window, int32_t readChunk) override {
        notifies.push_back({portIndex, window, readChunk});
        return 1;
    }
    int32_t comRead(int32_t portIndex, uint8_t* buffer, uint16_t maxCount) override {
        readSizes.push_back(maxCount);
        std::deque<uint8_t>& in = input[portIndex];
        size_t n = std::min<size_t>({in.size(), maxCount, readLimit});
        std::copy_n(in.begin(), n, buffer);
        in.erase(in.begin(), in.begin() + static_cast<long>(n));
        lastReadResult = static_cast<int32_t>(n);
        return static_cast<int32_t>(n);
    }
    int32_t comWrite(int32_t portIndex, const uint8_t* bytes, uint16_t count) override {
        if (!isOpen(portIndex) || failWrites) return -1;
        if (failingWrites > 0) {
            --failingWrites;
            return -1;
        }
        writes.push_back({portIndex, Bytes(bytes, bytes + count)});
        std::deque<Bytes>& pending = answers[portIndex];
        if (!pending.empty()) {
            queue(portIndex, pending.front());
            pending.pop_front();
        }
        return count;
    }
    int32_t comGetStatus(int32_t portIndex) override {
        statusCalls.push_back(portIndex);
        return isOpen(portIndex) ? errorFlags : -1;
    }
    void comClosePort(int32_t portIndex) override { closed.push_back(portIndex); }

    bool isOpen(int32_t portIndex) const {
        return std::find(openPorts.begin(), openPorts.end(), portIndex) != openPorts.end();
    }
    // Everything written on one port, message by message.
    std::vector<Bytes> writtenOn(int32_t portIndex) const {
        std::vector<Bytes> out;
        for (auto& [port, bytes] : writes)
            if (port == portIndex) out.push_back(bytes);
        return out;
    }
    void queue(int32_t portIndex, const Bytes& bytes) {
        input[portIndex].insert(input[portIndex].end(), bytes.begin(), bytes.end());
    }

    std::map<int32_t, int32_t> openResults;         // by COM number; default COM - 1
    std::map<int32_t, std::string> missingDevices;  // by COM number: why it cannot open
    std::map<int32_t, std::string> problems;        // portProblem, by port index
    std::vector<int32_t> openPorts;
    std::vector<OpenCall> opens;
    std::vector<NotifyCall> notifies;
    std::vector<std::pair<int32_t, Bytes>> writes;
    std::map<int32_t, std::deque<uint8_t>> input;
    // What the router answers, in turn, to each write on a port.
    std::map<int32_t, std::deque<Bytes>> answers;
    size_t readLimit = 65535;  // at most this many bytes per read
    std::vector<uint16_t> readSizes;
    int32_t lastReadResult = -1;
    std::vector<int32_t> statusCalls;
    std::vector<int32_t> closed;
    int32_t errorFlags = 0;
    bool failWrites = false;
    int failingWrites = 0;  // the next writes that fail, then they work again
};

// An index mapping with explicit tables (control-system number -> real number).
class FakeIndexMap : public IndexMap {
  public:
    int32_t realSource(int32_t n) const override { return lookup(sources, n); }
    int32_t realDest(int32_t n) const override { return lookup(dests, n); }
    int32_t koraSource(int32_t n) const override { return reverse(sources, n); }
    int32_t koraDest(int32_t n) const override { return reverse(dests, n); }

    std::map<int32_t, int32_t> sources, dests;

  private:
    static int32_t lookup(const std::map<int32_t, int32_t>& m, int32_t n) {
        auto it = m.find(n);
        return it == m.end() ? -1 : it->second;
    }
    static int32_t reverse(const std::map<int32_t, int32_t>& m, int32_t n) {
        for (auto& [k, v] : m)
            if (v == n) return k;
        return -1;
    }
};

}  // namespace kora::test
