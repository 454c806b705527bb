// How the bus keeps descriptors for the program's own files. A peer is not
// accepted into the last kDescriptorHeadroom descriptors of the process's
// limit. When accept() fails for lack of descriptors, a reserve descriptor
// is given up to take the waiting peer off the listener and close it, so
// that the listener does not stay readable (and the loop busy) for ever;
// without a reserve the listener rests until a descriptor is freed.
#pragma once

#include <sys/resource.h>

#include <set>

#include "common/hwnd.h"

namespace kora::bus {

inline constexpr rlim_t kDescriptorHeadroom = 32;

// Descriptors the process has open (its own listing's included), or -1.
long descriptorsInUse();

class DescriptorHeadroom {
  public:
    DescriptorHeadroom() = default;
    ~DescriptorHeadroom();
    DescriptorHeadroom(const DescriptorHeadroom&) = delete;
    DescriptorHeadroom& operator=(const DescriptorHeadroom&) = delete;

    // Sets the reserve descriptor aside.
    void openReserve();
    // A peer may take a descriptor and leave the headroom free.
    static bool peerFits();

    // A refusal; true for the first of a spell, the one to report.
    bool firstRefusal();
    // A peer was accepted: the next refusal starts a new spell.
    void peerAccepted() { refusing_ = false; }

    enum class Shed {
        PeerTaken,      // the waiting peer was closed; the reserve is back
        NoPeerWaiting,  // nothing was waiting; the reserve is back
        MustRest,       // no reserve: the listener must rest
    };
    // accept() found no descriptor: the reserve takes the waiting peer off
    // listenFd and closes it.
    Shed shedWaitingPeer(int listenFd);

    // The window's listener rests until a descriptor is freed; true when it
    // was not resting yet (the caller stops watching it).
    bool rest(Hwnd window) { return resting_.insert(window).second; }
    // The window is gone.
    void forget(Hwnd window) { resting_.erase(window); }
    // A descriptor was freed: the reserve is set aside again, and the
    // listeners that rested are handed back to be watched again.
    std::set<Hwnd> descriptorFreed();

  private:
    int reserve_ = -1;       // given up when accept() finds no descriptor
    bool refusing_ = false;  // reported once per spell
    std::set<Hwnd> resting_;
};

}  // namespace kora::bus
