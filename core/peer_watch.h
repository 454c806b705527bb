// Peers that stop answering or go away. A synchronous send that times out
// costs the driver the whole send time-out, so a peer (NEXUS, the external
// driver or the external client) whose send timed out is sent nothing more
// until it answers a probe or sends us something, and then gets every
// destination. A probe waits for nothing: its reply is looked for on the
// watch's later ticks. NEXUS whose window is gone is looked for again, as at
// start-up (with a growing delay, and at once when the handle file names a
// new window), and registered with again; each window asked has a short
// limit, all at once, and silent peers are left out, so the driver drives
// and polls the router all the while.
#pragma once

#include <cstdint>
#include <string>

#include "core/links.h"

namespace kora {

class Driver;

// Probes and searches start after these and double up to the longest delay.
constexpr uint32_t kFirstProbeDelayMs = 1000;
constexpr uint32_t kFirstSearchDelayMs = 500;
constexpr uint32_t kLongestRetryDelayMs = 10000;
// How long a probe's reply is looked for; the driver goes on meanwhile.
constexpr uint32_t kProbeReplyMs = 1000;
// How long the search for NEXUS waits for the windows it asks, all together:
// a live NEXUS answers at once, and polling must not wait long.
constexpr uint32_t kSearchReplyMs = 250;
// While all is well, whether NEXUS's window is still there is asked this often.
constexpr uint32_t kLivenessCheckMs = 2000;
constexpr uint32_t kPeerWatchTickMs = 250;

// The driver's link: the program's link with every synchronous send to a
// silent peer skipped, and each send's outcome passed to the peer watch.
class GuardedLink : public NexusLink {
  public:
    GuardedLink(NexusLink& inner, Driver& d) : inner_(inner), d_(d) {}
    // The link underneath, for the watch's own probes.
    NexusLink& inner() { return inner_; }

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
    uint64_t startProbe(Hwnd to) override { return inner_.startProbe(to); }
    std::optional<SendOutcome> probeOutcome(uint64_t probe) override {
        return inner_.probeOutcome(probe);
    }
    void endProbe(uint64_t probe) override { inner_.endProbe(probe); }

  private:
    template <typename Send>
    int64_t guarded(Hwnd to, Send send);

    NexusLink& inner_;
    Driver& d_;
    SendOutcome outcome_ = SendOutcome::kAnswered;
};

// Starts the watch's timer: NEXUS's window is checked while all is well.
void startPeerWatch(Driver& d);
void stopPeerWatch(Driver& d);
// The watch's timer: probes silent peers, looks for a lost NEXUS, brings
// peers that answer again up to date.
void peerWatchTick(Driver& d);
// A message from a window shows that it lives.
void noteMessageFrom(Driver& d, Hwnd from);

// A command NEXUS passed to the external client was skipped: the client did
// not answer. The first of an outage is a warning naming the client.
void clientCommandSkipped(Driver& d);
// The external client's outage is over (it answers again, or is forgotten):
// how many commands were skipped, when any were.
void clientOutageOver(Driver& d, const char* how);

// NEXUS's window went away: the driver looks for NEXUS again.
void nexusLost(Driver& d);

// What the title adds about NEXUS: nothing while it answers.
const char* nexusLinkNote(NexusLinkState state);

}  // namespace kora
