// NETWORK (protocol 12): 2- and 3-byte binary messages. The first byte has its
// top bit set and carries the message type and the level; the bytes after it
// are 7-bit data. The router answers a query with the tallies of the whole
// level; they are stored silently until the last real destination has come,
// then reported at once, and every change after that as it comes.
//
//     route   <level code> (dest - MinDest) (source - 1)
//     query   <C0 + level> 00
//     tally   <level code> (dest - MinDest) (source - 1)     (from the router)
//
// Level code: 0xA0 (VIDEO) or 0x90 (AUDIO) + NetworkRouterLvl. Any byte of
// 0x80 or more starts a new message, so offsets stay within 0..127.
#include <array>

#include "protocols/protocol.h"

namespace kora {

// The protocol's own parts, in a namespace of their own so that the
// protocols build as one unit.
namespace network {

constexpr uint8_t kQueryBase = 0xC0;
constexpr std::string_view kTypeKey = "NetworkRouterType";
constexpr std::string_view kLevelKey = "NetworkRouterLvl";
// The router types, the base of the level byte.
constexpr int32_t kAudio = 144;
constexpr int32_t kVideo = 160;

int32_t levelOf(const Settings& s) {
    return s.options.number(kLevelKey, 0);
}

uint8_t levelCode(const Settings& s) {
    return static_cast<uint8_t>(s.options.number(kTypeKey, kVideo) + levelOf(s));
}

// The destination whose tally ends the first full set: the last one that is
// not virtual.
int32_t lastRealDest(const DeviceState& st) {
    return st.settings.firstVirtual != 0 ? st.settings.firstVirtual - 1 : st.destCount;
}

// Offsets that do not fit 7 bits would be read by the router as another
// message's first byte: such a route is refused.
constexpr int32_t kMaxData = 0x7F;

class Network : public ProtocolModule {
  public:
    EncodeOutcome route(ProtocolContext& ctx, int32_t source, int32_t dest) override {
        const int slot = ctx.slotOfDest(dest);
        if (slot == 0) return noPortSlot();
        const int32_t minDest = ctx.slot(slot).minDest;
        if (auto no = outsideWire("source", source, 1, kMaxData + 1)) return *no;
        if (auto no = outsideWire("destination", dest, minDest, int64_t{minDest} + kMaxData))
            return *no;
        const std::array<uint8_t, 3> msg{levelCode(ctx.settings()),
                                         static_cast<uint8_t>(dest - minDest),
                                         static_cast<uint8_t>(source - 1)};
        return ctx.transmit(slot, msg.data(), msg.size());
    }

    // The query names no destination: every tick asks for the whole level.
    EncodeOutcome poll(ProtocolContext& ctx, int32_t dest) override {
        const std::array<uint8_t, 2> msg{static_cast<uint8_t>(kQueryBase + levelOf(ctx.settings())),
                                         0x00};
        return ctx.transmit(ctx.slotOfDest(dest), msg.data(), msg.size());
    }

    void receive(ProtocolContext& ctx, int slot, uint8_t byte) override {
        ReceiveBuffer& rx = rx_[static_cast<size_t>(slot)];
        if (byte >= 0x80 || rx.pos < 0 || rx.pos > 2) rx.pos = 0;
        rx.bytes[static_cast<size_t>(rx.pos)] = byte;
        if (rx.pos == 2) {
            parse(ctx, slot, rx.bytes.data());
            rx.pos = 0;
        } else {
            ++rx.pos;
        }
        ctx.answered(slot);
    }

  private:
    static void parse(ProtocolContext& ctx, int slot, const uint8_t* m) {
        ctx.heard(slot);
        ctx.enableCommands();
        const PortSlot& ps = ctx.slot(slot);
        if (m[0] != levelCode(ctx.settings())) return;
        const int32_t dest = m[1] + ps.minDest, source = m[2] + 1;
        const bool complete = ctx.initialTalliesComplete();
        ctx.storeTally(dest, source, {.report = complete, .tellExternalDriver = true});
        const int32_t last = lastRealDest(ctx.device());
        if (!complete && dest == last) {
            ctx.reportTallies(1, last);
            ctx.setInitialTalliesComplete();
        }
    }

    SlotBuffers rx_{};  // the message each slot is gathering
};

}  // namespace network

std::unique_ptr<ProtocolModule> makeNetwork() {
    using namespace network;
    return std::make_unique<Network>();
}

// Exactly "AUDIO" (case matters) is an audio router; any other text a video
// one, and only a missing key is written back.
void readNetworkOptions(ProfileSection& vxr, ProtocolOptions& options) {
    using namespace network;
    const std::string type = vxr.read(kTypeKey, "-1");
    if (type == "-1") vxr.write(kTypeKey, "VIDEO");
    options.setNumber(kTypeKey, type == "AUDIO" ? kAudio : kVideo);
    options.setNumber(kLevelKey, vxr.number(kLevelKey, "-1", outside(0, 15), "0", 0));
}

}  // namespace kora
