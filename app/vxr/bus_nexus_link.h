// The driver's link to NEXUS and the partners over the desktop bus: window
// messages, the interface DLL's send-text call and the two handle files.
#pragma once

#include "core/links.h"
#include "platform/bus.h"

namespace kora {

class BusNexusLink : public NexusLink {
  public:
    explicit BusNexusLink(bus::Bus& bus) : bus_(bus) {}
    // The driver's main window: the sender of everything we send.
    void setMainWindow(Hwnd window) { main_ = window; }

    int64_t sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t marker,
                     uint32_t len) override;
    int64_t ordinal1(Hwnd window, uint64_t wParam, int64_t lParam) override;
    int64_t sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) override;
    int64_t sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                         uint32_t size) override;
    void broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) override;
    int64_t sendMessageWithin(uint32_t timeoutMs, Hwnd to, uint32_t msg, uint64_t wParam,
                              int64_t lParam) override;
    std::vector<Hwnd> broadcastWithin(uint32_t timeoutMs, const std::vector<Hwnd>& skip, Hwnd from,
                                      uint32_t msg, uint64_t wParam, int64_t lParam) override;
    bool isWindow(Hwnd h) override;
    Hwnd depotNexusHwnd() override;
    void setVxrHwnd(int32_t device, Hwnd h) override;
    SendOutcome lastSendOutcome() const override { return outcome_; }
    uint64_t startProbe(Hwnd to) override;
    std::optional<SendOutcome> probeOutcome(uint64_t probe) override;
    void endProbe(uint64_t probe) override;

  private:
    // The bus's outcome of the send just made.
    int64_t settled(int64_t result);

    bus::Bus& bus_;
    Hwnd main_ = 0;
    SendOutcome outcome_ = SendOutcome::kAnswered;
};

}  // namespace kora
