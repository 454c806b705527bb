#include "core/peer_watch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "core/nexus_link.h"
#include "core/redundancy.h"
#include "core/revertives.h"

namespace kora {

namespace {

uint64_t now(const Driver& d) {
    return d.env.host.nowMs();
}

uint32_t doubled(uint32_t delayMs) {
    return std::min(delayMs * 2, kLongestRetryDelayMs);
}

// What a window is to the driver, for the log; nullptr for none of its peers.
const char* peerRole(const DeviceState& st, Hwnd window) {
    if (window == 0) return nullptr;
    if (window == st.nexus) return "NEXUS";
    if (window == st.externalDriver) return "External driver";
    if (window == st.externalClient) return "External client";
    return nullptr;
}

std::vector<SilentPeer>::iterator findSilent(LinkHealth& h, Hwnd window) {
    return std::find_if(h.silent.begin(), h.silent.end(),
                        [window](const SilentPeer& p) { return p.window == window; });
}

bool isSilent(const DeviceState& st, Hwnd window) {
    return std::any_of(st.linkHealth.silent.begin(), st.linkHealth.silent.end(),
                       [window](const SilentPeer& p) { return p.window == window; });
}

// Its probe, if one waits, is ended with it.
void dropSilent(Driver& d, std::vector<SilentPeer>::iterator it) {
    if (it->probe != 0) d.guardedLink.inner().endProbe(it->probe);
    d.state.linkHealth.silent.erase(it);
}

void forgetSilent(Driver& d, Hwnd window) {
    LinkHealth& h = d.state.linkHealth;
    auto it = findSilent(h, window);
    if (it != h.silent.end()) dropSilent(d, it);
}

// A send there would only cost time: the window did not answer and has not
// since, or it is the NEXUS window that went away.
bool skipped(const DeviceState& st, Hwnd to) {
    const LinkHealth& h = st.linkHealth;
    if (to == 0) return false;
    return (h.nexus == NexusLinkState::kLost && to == h.lostNexus) || isSilent(st, to);
}

constexpr uint64_t kNothingDue = UINT64_MAX;

// When the watch next has something to do: at once for a peer that answered
// again; a probe when it is due, and every tick while its reply is awaited or
// NEXUS is lost (a new NEXUS may name itself in the handle file); else
// NEXUS's next liveness check.
uint64_t nextWatchMs(const Driver& d) {
    const LinkHealth& h = d.state.linkHealth;
    const uint64_t t = now(d);
    if (!h.refreshDue.empty()) return t;
    uint64_t next = kNothingDue;
    for (const SilentPeer& p : h.silent)
        next = std::min(next, p.probe == 0 ? p.nextProbeMs : t + kPeerWatchTickMs);
    if (h.nexus == NexusLinkState::kLost)
        next = std::min(next, t + kPeerWatchTickMs);
    else if (h.nexus == NexusLinkState::kAnswering)
        next = std::min(next, h.nextLivenessCheckMs);
    return next;
}

// The watch's timer wakes the driver only when something is due.
void ensureTimer(Driver& d) {
    const uint64_t next = nextWatchMs(d);
    if (next == kNothingDue) {
        d.env.host.stopTimer(kTimerPeerWatch);
        return;
    }
    const uint64_t t = now(d);
    const uint64_t wait = next > t ? std::min<uint64_t>(next - t, kLongestRetryDelayMs) : 1;
    d.env.host.startTimer(kTimerPeerWatch, static_cast<uint32_t>(wait));
}

// Logged once here, not for every message skipped after.
void markSilent(Driver& d, Hwnd window, const char* role) {
    DeviceState& st = d.state;
    st.linkHealth.silent.push_back({window, now(d) + kFirstProbeDelayMs, kFirstProbeDelayMs});
    d.fault(LogLevel::kWarning,
            "%s window %08x does not answer: messages to it are skipped until it answers again",
            role, window);
    ensureTimer(d);
    if (window == st.nexus) {
        st.linkHealth.nexus = NexusLinkState::kNotAnswering;
        showLinkState(d);
    } else {
        // A partner that no longer answers is lost to the control system.
        stateReport(d, kModeCommFailure);
    }
}

void afterSend(Driver& d, Hwnd to, SendOutcome outcome) {
    const DeviceState& st = d.state;
    const char* role = peerRole(st, to);
    // While NEXUS is lost, the search judges the answers of what it found.
    if (role == nullptr || (to == st.nexus && st.linkHealth.nexus == NexusLinkState::kLost)) return;
    if (outcome == SendOutcome::kTimedOut && !isSilent(st, to))
        markSilent(d, to, role);
    else if (outcome == SendOutcome::kNoWindow && to == st.nexus)
        nexusLost(d);
}

void startSearch(Driver& d) {
    LinkHealth& h = d.state.linkHealth;
    forgetSilent(d, d.state.nexus);
    h.nexus = NexusLinkState::kLost;
    h.lostNexus = d.state.nexus;
    h.searchDelayMs = kFirstSearchDelayMs;
    h.nextSearchMs = now(d) + h.searchDelayMs;
    ensureTimer(d);
    showLinkState(d);
}

// NEXUS is there again: every destination goes to it, as after start-up.
void reportEverythingToNexus(Driver& d) {
    LinkHealth& h = d.state.linkHealth;
    h.nexus = NexusLinkState::kAnswering;
    h.lostNexus = 0;
    h.nextLivenessCheckMs = now(d) + kLivenessCheckMs;
    showLinkState(d);
    revertiveReport(d, 1, d.state.destCount, kPollReply, 0);
}

void searchForNexus(Driver& d) {
    DeviceState& st = d.state;
    LinkHealth& h = st.linkHealth;
    const Hwnd gone = h.lostNexus;
    h.lostNexus = 0;
    if (lookForNexus(d, NexusSearch::kQuick) && registerAgain(d)) {
        d.fault(LogLevel::kInfo,
                "NEXUS found again: window %08x, device %d registered; reporting every destination",
                st.nexus, st.deviceNumber);
        reportEverythingToNexus(d);
        return;
    }
    // Not found, or it would not take us: the window that did not is skipped.
    if (st.nexus == 0) st.nexus = gone;
    h.lostNexus = st.nexus;
    h.searchDelayMs = doubled(h.searchDelayMs);
    h.nextSearchMs = now(d) + h.searchDelayMs;
}

void answersAgain(Driver& d, Hwnd window, const char* role) {
    DeviceState& st = d.state;
    if (window == st.externalClient) clientOutageOver(d, "answers again");
    if (window != st.nexus) {
        d.fault(LogLevel::kInfo, "%s window %08x answers again: sending it every destination", role,
                window);
        sendEveryTallyTo(d, window);
        return;
    }
    d.fault(LogLevel::kInfo, "NEXUS window %08x answers again: reporting every destination",
            window);
    // It did not answer the registration at start-up: it gets it now.
    if (st.redundancy == kNotRegistered && !registerAgain(d)) {
        startSearch(d);
        return;
    }
    reportEverythingToNexus(d);
}

// The outcome of the peer's probe once it is known; nothing while its reply
// may still come.
std::optional<SendOutcome> probeSettled(Driver& d, const SilentPeer& p) {
    std::optional<SendOutcome> outcome = d.guardedLink.inner().probeOutcome(p.probe);
    if (!outcome && now(d) - p.probeSentMs >= kProbeReplyMs) outcome = SendOutcome::kTimedOut;
    return outcome;
}

// Starts the peer's probe when it is due, and acts on its outcome once known.
void probeOne(Driver& d, Hwnd window) {
    DeviceState& st = d.state;
    LinkHealth& h = st.linkHealth;
    auto it = findSilent(h, window);
    if (it == h.silent.end()) return;
    const char* role = peerRole(st, window);
    if (role == nullptr) {  // no longer a peer of ours
        dropSilent(d, it);
        return;
    }
    NexusLink& link = d.guardedLink.inner();
    if (it->probe == 0) {
        if (now(d) < it->nextProbeMs) return;
        it->probe = link.startProbe(window);
        it->probeSentMs = now(d);
    }
    const std::optional<SendOutcome> outcome = probeSettled(d, *it);
    if (!outcome) return;
    link.endProbe(std::exchange(it->probe, 0));
    if (*outcome == SendOutcome::kTimedOut) {
        it->delayMs = doubled(it->delayMs);
        it->nextProbeMs = it->probeSentMs + it->delayMs;
        return;
    }
    h.silent.erase(it);
    if (*outcome == SendOutcome::kAnswered)
        answersAgain(d, window, role);
    else if (window == st.nexus)
        nexusLost(d);
    else
        d.fault(LogLevel::kWarning, "%s window %08x is gone", role, window);
}

void probeSilentPeers(Driver& d) {
    std::vector<Hwnd> silent;
    for (const SilentPeer& p : d.state.linkHealth.silent) silent.push_back(p.window);
    for (Hwnd window : silent) probeOne(d, window);
}

// Peers that sent us something while silent; the refresh waits for this
// tick, so that it never runs inside their send.
void refreshPeersThatAnswer(Driver& d) {
    std::vector<Hwnd> due;
    due.swap(d.state.linkHealth.refreshDue);
    for (Hwnd window : due) {
        const char* role = peerRole(d.state, window);
        if (role != nullptr && !isSilent(d.state, window)) answersAgain(d, window, role);
    }
}

// While NEXUS is lost: the handle file names a window not tried yet (a new
// NEXUS writes it as it starts). Reading it costs no send.
bool depotNamesANewWindow(Driver& d) {
    LinkHealth& h = d.state.linkHealth;
    const Hwnd named = d.guardedLink.inner().depotNexusHwnd();
    if (named == 0 || named == h.lostNexus || named == h.depotTried) return false;
    h.depotTried = named;
    return true;
}

void checkNexusWindow(Driver& d) {
    DeviceState& st = d.state;
    st.linkHealth.nextLivenessCheckMs = now(d) + kLivenessCheckMs;
    if (st.nexus != 0 && !d.guardedLink.inner().isWindow(st.nexus)) nexusLost(d);
}

}  // namespace

template <typename Send>
int64_t GuardedLink::guarded(Hwnd to, Send send) {
    if (skipped(d_.state, to)) {
        outcome_ = SendOutcome::kSkipped;
        return 0;
    }
    const int64_t result = send();
    const SendOutcome outcome = inner_.lastSendOutcome();
    afterSend(d_, to, outcome);
    outcome_ = outcome;  // what afterSend sent does not count
    return result;
}

int64_t GuardedLink::sendText(Hwnd to, uint32_t msg, uint64_t wParam, char* buf, int32_t marker,
                              uint32_t len) {
    return guarded(to, [&] { return inner_.sendText(to, msg, wParam, buf, marker, len); });
}

int64_t GuardedLink::ordinal1(Hwnd window, uint64_t wParam, int64_t lParam) {
    return inner_.ordinal1(window, wParam, lParam);
}

int64_t GuardedLink::sendMessage(Hwnd to, uint32_t msg, uint64_t wParam, int64_t lParam) {
    return guarded(to, [&] { return inner_.sendMessage(to, msg, wParam, lParam); });
}

int64_t GuardedLink::sendMessageWithin(uint32_t timeoutMs, Hwnd to, uint32_t msg, uint64_t wParam,
                                       int64_t lParam) {
    return guarded(to,
                   [&] { return inner_.sendMessageWithin(timeoutMs, to, msg, wParam, lParam); });
}

std::vector<Hwnd> GuardedLink::broadcastWithin(uint32_t timeoutMs, const std::vector<Hwnd>& skip,
                                               Hwnd from, uint32_t msg, uint64_t wParam,
                                               int64_t lParam) {
    return inner_.broadcastWithin(timeoutMs, skip, from, msg, wParam, lParam);
}

int64_t GuardedLink::sendCopyData(Hwnd to, Hwnd from, uint64_t dwData, const void* data,
                                  uint32_t size) {
    return guarded(to, [&] { return inner_.sendCopyData(to, from, dwData, data, size); });
}

void GuardedLink::broadcast(Hwnd from, uint32_t msg, uint64_t wParam, int64_t lParam) {
    inner_.broadcast(from, msg, wParam, lParam);
}

bool GuardedLink::isWindow(Hwnd h) {
    return inner_.isWindow(h);
}

Hwnd GuardedLink::depotNexusHwnd() {
    return inner_.depotNexusHwnd();
}

void GuardedLink::setVxrHwnd(int32_t device, Hwnd h) {
    inner_.setVxrHwnd(device, h);
}

void startPeerWatch(Driver& d) {
    d.state.linkHealth.nextLivenessCheckMs = now(d) + kLivenessCheckMs;
    ensureTimer(d);
}

void stopPeerWatch(Driver& d) {
    d.env.host.stopTimer(kTimerPeerWatch);
}

void peerWatchTick(Driver& d) {
    refreshPeersThatAnswer(d);
    probeSilentPeers(d);
    const LinkHealth& h = d.state.linkHealth;
    if (h.nexus == NexusLinkState::kLost && (now(d) >= h.nextSearchMs || depotNamesANewWindow(d)))
        searchForNexus(d);
    else if (h.nexus == NexusLinkState::kAnswering && now(d) >= h.nextLivenessCheckMs)
        checkNexusWindow(d);
    ensureTimer(d);
}

void noteMessageFrom(Driver& d, Hwnd from) {
    LinkHealth& h = d.state.linkHealth;
    auto it = findSilent(h, from);
    if (it == h.silent.end()) return;
    dropSilent(d, it);
    h.refreshDue.push_back(from);
    ensureTimer(d);
}

void clientCommandSkipped(Driver& d) {
    DeviceState& st = d.state;
    if (st.linkHealth.skippedClientCommands++ == 0)
        d.fault(LogLevel::kWarning,
                "External client window %08x does not answer: commands NEXUS passes to it are "
                "skipped until it answers again",
                st.externalClient);
}

void clientOutageOver(Driver& d, const char* how) {
    DeviceState& st = d.state;
    const uint32_t skipped = std::exchange(st.linkHealth.skippedClientCommands, 0);
    if (skipped == 0) return;
    d.fault(LogLevel::kWarning,
            "External client window %08x %s: %u command%s NEXUS passed to it %s skipped while it "
            "did not answer",
            st.externalClient, how, skipped, skipped == 1 ? "" : "s",
            skipped == 1 ? "was" : "were");
}

void nexusLost(Driver& d) {
    if (d.state.linkHealth.nexus == NexusLinkState::kLost) return;
    d.fault(LogLevel::kWarning, "NEXUS lost: its window %08x is gone; looking for NEXUS again",
            d.state.nexus);
    startSearch(d);
}

const char* nexusLinkNote(NexusLinkState state) {
    switch (state) {
        case NexusLinkState::kNotAnswering:
            return " - NEXUS not answering";
        case NexusLinkState::kLost:
            return " - NEXUS lost, searching";
        default:
            return "";
    }
}

}  // namespace kora
