// Recording stand-ins for the driver's outside world.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/links.h"
#include "core/panel_model.h"
#include "tests/support/test_host.h"

namespace kora::test {

struct SentMessage {
    Hwnd to = 0;
    uint32_t msg = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    std::string text;  // for texts sent through the interface DLL
    bool viaDll = false;
    int32_t marker = 0;
    uint32_t length = 0;
};

class FakeLink : public NexusLink {
  public:
    int64_t sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t marker,
                     uint32_t len) override {
        // Only the len bytes the caller gave are ours to read.
        SentMessage m{
            to,   msg,    wParam, 0, buf ? std::string(buf, strnlen(buf, len)) : std::string(),
            true, marker, len};
        sent.push_back(m);
        if (settle(to) == SendOutcome::kTimedOut) return 0;
        return answer ? answer(m) : textResult;
    }
    int64_t ordinal1(Hwnd, uint64_t, int64_t) override { return 0; }
    int64_t sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) override {
        SentMessage m{to, msg, wParam, lParam, {}, false, 0, 0};
        sent.push_back(m);
        if (settle(to) == SendOutcome::kTimedOut) return 0;
        return answer ? answer(m) : 0;
    }
    int64_t sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                         uint32_t size) override {
        SentMessage m{to, 74, from, static_cast<int64_t>(dwData), {}, false, 0, size};
        copyDataBytes.emplace_back(data ? std::string(static_cast<const char*>(data), size)
                                        : std::string());
        if (data && size)
            m.text.assign(static_cast<const char*>(data),
                          strnlen(static_cast<const char*>(data), size));
        sent.push_back(m);
        if (settle(to) == SendOutcome::kTimedOut) return 0;
        return answer ? answer(m) : 0;
    }
    // Each window of the desktop in turn: a hung one costs the send time-out.
    void broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) override {
        sent.push_back({0, msg, wParam, lParam, {}, false, 0, 0});
        for (Hwnd window : desktop)
            if (hungWindows.count(window)) waits.push_back(kSendTimeoutMs);
        if (onBroadcast) onBroadcast(from, msg, wParam, lParam);
    }
    int64_t sendMessageWithin(uint32_t timeoutMs, Hwnd to, uint32_t msg, uint64_t wParam,
                              int64_t lParam) override {
        limit = timeoutMs;
        const int64_t result = sendMessage(to, msg, wParam, lParam);
        limit = 0;
        return result;
    }
    // The desktop's windows but those skipped, all at once: the hung ones
    // cost the limit once together.
    std::vector<Hwnd> broadcastWithin(uint32_t timeoutMs, const std::vector<Hwnd>& skip, Hwnd from,
                                      uint32_t msg, uint64_t wParam, int64_t lParam) override {
        sent.push_back({0, msg, wParam, lParam, {}, false, 0, 0});
        skipped.push_back(skip);
        std::vector<Hwnd> late;
        for (Hwnd window : desktop)
            if (hungWindows.count(window) &&
                std::find(skip.begin(), skip.end(), window) == skip.end())
                late.push_back(window);
        if (!late.empty()) waits.push_back(timeoutMs);
        if (onBroadcast) onBroadcast(from, msg, wParam, lParam);
        return late;
    }
    bool isWindow(Hwnd h) override { return h != 0 && !deadWindows.count(h); }
    Hwnd depotNexusHwnd() override { return depot; }
    void setVxrHwnd(int32_t device, Hwnd h) override { vxrHwnd[device] = h; }
    SendOutcome lastSendOutcome() const override { return outcome; }
    // Recorded as a send of WM_NULL (message 0). Its reply is there as soon
    // as the window is neither hung nor dead; nothing waits for it.
    uint64_t startProbe(Hwnd to) override {
        sent.push_back({to, 0, 0, 0, {}, false, 0, 0});
        probes[++lastProbe] = to;
        return lastProbe;
    }
    std::optional<SendOutcome> probeOutcome(uint64_t probe) override {
        auto it = probes.find(probe);
        if (it == probes.end()) return SendOutcome::kNoWindow;
        if (hungWindows.count(it->second)) return std::nullopt;
        return deadWindows.count(it->second) ? SendOutcome::kNoWindow : SendOutcome::kAnswered;
    }
    void endProbe(uint64_t probe) override { probes.erase(probe); }
    // How a send to `to` ends as the windows stand: a hung window never
    // replies (the send returns 0, after its limit), a dead one is not there.
    SendOutcome settle(Hwnd to) {
        outcome = hungWindows.count(to)   ? SendOutcome::kTimedOut
                  : deadWindows.count(to) ? SendOutcome::kNoWindow
                                          : SendOutcome::kAnswered;
        if (outcome == SendOutcome::kTimedOut) waits.push_back(limit != 0 ? limit : kSendTimeoutMs);
        return outcome;
    }
    // The sends (and probes) that reached `to`.
    size_t sendsTo(Hwnd to) const {
        size_t n = 0;
        for (auto& m : sent)
            if (m.to == to) ++n;
        return n;
    }

    std::vector<SentMessage> to(uint32_t msg) const {
        std::vector<SentMessage> out;
        for (auto& m : sent)
            if (m.msg == msg) out.push_back(m);
        return out;
    }
    std::vector<std::string> texts(uint32_t msg) const {
        std::vector<std::string> out;
        for (auto& m : sent)
            if (m.msg == msg) out.push_back(m.text);
        return out;
    }

    static constexpr uint32_t kSendTimeoutMs = 5000;

    std::vector<SentMessage> sent;
    // What the driver's thread waited for windows that did not reply, ms per wait.
    std::vector<uint32_t> waits;
    // The windows a broadcast reaches, and what each broadcastWithin left out.
    std::set<Hwnd> desktop;
    std::vector<std::vector<Hwnd>> skipped;
    // Probes not ended, by id.
    std::map<uint64_t, Hwnd> probes;
    uint64_t lastProbe = 0;
    uint32_t limit = 0;  // of the send being made; 0: the send time-out
    std::function<int64_t(const SentMessage&)> answer;
    std::function<void(Hwnd, uint32_t, uint64_t, int64_t)> onBroadcast;
    int64_t textResult = 1;
    std::map<Hwnd, bool> deadWindows;
    std::set<Hwnd> hungWindows;
    SendOutcome outcome = SendOutcome::kAnswered;
    Hwnd depot = 0;
    std::map<int32_t, Hwnd> vxrHwnd;
    // Every byte of each WM_COPYDATA sent, cbData long.
    std::vector<std::string> copyDataBytes;
};

// Answers the name query 2164 from a table, as NEXUS does.
class NamingLink : public FakeLink {
  public:
    int64_t sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t marker,
                     uint32_t len) override {
        if (msg == 2164 && buf != nullptr && len >= 6) {
            auto le16 = [buf](int at) {
                return static_cast<uint8_t>(buf[at]) | (static_cast<uint8_t>(buf[at + 1]) << 8);
            };
            ++nameQueries;
            if (onNameQuery) onNameQuery();
            if (settle(to) == SendOutcome::kTimedOut) return 0;
            auto it = names.find({le16(2), le16(4)});
            if (it != names.end()) snprintf(buf, len, "%s", it->second.c_str());
            return it != names.end();
        }
        return FakeLink::sendText(to, msg, wParam, buf, marker, len);
    }
    std::map<std::pair<int, int>, std::string> names;  // (kind, number) -> name
    int nameQueries = 0;
    std::function<void()> onNameQuery;
};

struct RouteCall {
    uint8_t protocol;
    int32_t source;
    int32_t dest;
    bool operator==(const RouteCall&) const = default;
};

class FakePorts : public RouterPorts {
  public:
    bool speaks(uint8_t id) const override {
        if (encoders != nullptr) return encoders->speaks(id);
        return id != 0 && !unspoken.contains(id);
    }
    EncodeOutcome encodeRoute(uint8_t protocolId, int32_t source, int32_t dest) override {
        routes.push_back({protocolId, source, dest});
        return encoders != nullptr ? encoders->encodeRoute(protocolId, source, dest) : outcome;
    }
    void openAllPorts() override {
        ++opened;
        if (onCall) onCall("openAllPorts");
    }
    void closeAllPorts() override {
        ++closed;
        if (onCall) onCall("closeAllPorts");
    }
    void pollTick() override { ++polls; }
    void receiveDispatch(int32_t port) override { received.push_back(port); }
    void startProtocols() override {
        if (onCall) onCall("protocols");
    }

    std::vector<RouteCall> routes;
    std::set<uint8_t> unspoken;       // ids no listed protocol has; 0 is never spoken
    EncodeOutcome outcome;            // what every route encoder says it did
    RouterPorts* encoders = nullptr;  // or real encoders behind the recording
    int opened = 0, closed = 0, polls = 0;
    std::vector<int32_t> received;
    std::function<void(const std::string&)> onCall;  // sees open, close and start, in order
};

class FakeFiles : public TallyFiles {
  public:
    void saveIndexFile() override { ++indexSaves; }
    void saveLockFile() override { ++lockSaves; }
    int indexSaves = 0, lockSaves = 0;
};

class CapturingDebug : public DebugSink {
  public:
    void write(std::string_view line) override { lines.emplace_back(line); }
    // Fault lines also land in `lines`, and with their level in `faults`.
    void fault(LogLevel level, std::string_view line) override {
        lines.emplace_back(line);
        faults.push_back({level, std::string(line)});
    }
    // The fault lines at `level` that contain `needle`.
    int faultCount(LogLevel level, const std::string& needle) const {
        int n = 0;
        for (auto& f : faults)
            if (f.level == level && f.line.find(needle) != std::string::npos) ++n;
        return n;
    }
    struct Fault {
        LogLevel level;
        std::string line;
    };
    std::vector<Fault> faults;
    bool contains(const std::string& needle) const {
        for (auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

struct ShownBox {
    std::string caption, text;
    BoxIcon icon;
};

class RecordingBoxes : public MessageBoxes {
  public:
    void show(std::string_view caption, std::string_view text, BoxIcon icon) override {
        shown.push_back({std::string(caption), std::string(text), icon});
    }
    std::vector<ShownBox> shown;
};

class FakeAccessList : public AccessListLoader {
  public:
    void reloadAccessList() override { ++reloads; }
    int reloads = 0;
};

// A driver wired to fakes, every workstation allowed, nothing registered.
template <typename Link>
struct BasicDriverFixture {
    TestHost host;
    Link link;
    FakePorts ports;
    FakeFiles files;
    PanelModel panel;
    CapturingDebug debug;
    RecordingBoxes boxes;
    FakeAccessList access;
    Driver driver{DriverEnv{host, link, ports, files, panel, debug, boxes, access}};

    BasicDriverFixture(int device = 5, int sources = 8, int dests = 8) {
        DeviceState& st = driver.state;
        st.deviceNumber = device;
        st.sourceCount = sources;
        st.destCount = dests;
        st.access.fill(1);
        st.nexus = 0x100;
        st.redundancy = kTxRx;
        st.commandsEnabled = 1;
    }
    DeviceState& state() { return driver.state; }
};
using DriverFixture = BasicDriverFixture<FakeLink>;
// The same with a NEXUS that answers name queries.
using NamingDriverFixture = BasicDriverFixture<NamingLink>;

}  // namespace kora::test
