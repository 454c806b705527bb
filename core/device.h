// The device state: everything one driver process knows about the one router it
// drives. One object per driver; nothing here is global, so a test builds a fresh one.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "common/hwnd.h"
#include "core/link_health.h"
#include "core/protocol_options.h"

namespace kora {

constexpr int kMaxDest = 4096;            // tables hold destinations 1..4096
constexpr int kTableSize = kMaxDest + 1;  // entry 0 is never used
constexpr int kPortSlots = 8;             // slots 1..8
constexpr int kMaxWorkstation = 1000;     // workstation numbers 0..1000

using DestTable = std::array<int32_t, kTableSize>;

enum DriverMode : int32_t { kInternal = 0, kExternal = 1 };
enum RevertiveMode : int32_t { kRouterMode = 1, kDriverMode = 2 };
enum RedundancyState : int32_t { kNotRegistered = 0, kRxOnly = 1, kTxRx = 2 };

// Link kinds of the external client.
enum LinkKind : uint8_t { kLinkPlain = 0, kLinkCopyData = 2, kLinkDll = 4 };

// One serial channel to the router and the destinations it serves.
struct PortSlot {
    int32_t inUse = 0;
    uint8_t protocolId = 0;  // a listed protocol's id, 0 = none
    uint32_t speed = 0;
    int32_t dataBits = 0;
    int32_t stopBits = 0;
    char parity = 0;  // 'n', 'o' or 'e'
    int32_t comNumber = 0;
    int32_t portIndex = -1;  // the serial library's index; -1 while not open
    int32_t commFailed = 0;
    int32_t minDest = 0;
    int32_t maxDest = 0;
    int32_t pollDest = 0;
    uint32_t commEventCount = 0;
    int32_t unanswered = 0;
    // The host clock (ms) of the last good reception; -1 while none came.
    int64_t lastReceptionMs = -1;

    void reset() { *this = PortSlot{}; }
};

// Settings taken from the device profile.
struct Settings {
    int32_t indexMapping = 0;
    int32_t parkSource = 0;
    int32_t firstVirtual = 0;
    int32_t sourceToDest = 1;
    int32_t destToSource = 0;
    int32_t reAssert = 0;
    int32_t simulation = 0;
    int32_t configuredDriverMode = kInternal;
    int32_t driverMode = kInternal;  // may change at run time
    int32_t revertiveMode = kRouterMode;
    int32_t revertiveDelay = 0;
    int32_t saveDelay = 10;
    int32_t fwdBuffDelay = 0;
    int32_t initTallyDelay = 200;
    int32_t tallyDelay = 2000;
    int32_t commErrorLimit = 5;
    int32_t goRxOnlyOnComFail = -1;
    int32_t inhibitNetworkOnStart = 0;
    int32_t netUpdateOnStart = 0;
    int32_t debugMode = 0;
    // Each protocol's own keys, as its reader took them.
    ProtocolOptions options;
};

// Operator panel options (profile section Dialog), as stored after reading.
struct PanelOptions {
    int32_t extend = 0;
    int32_t virtuals = 0;
    int32_t keyboard = 0;
    int32_t enableBtn = 0;
    int32_t park = 0;
    int32_t smallScreen = 0;
};

// Route commands waiting for timer 4, oldest first. It holds a salvo to every
// destination and more; past kMaxPending the newest command is refused.
struct ForwardBuffer {
    static constexpr size_t kMaxPending = 2 * 4096;
    std::deque<std::string> pending;
};

struct DeviceState {
    // Identity.
    int32_t deviceNumber = 0;
    int32_t localWorkstation = 0;
    std::string deviceName;   // at most 81 characters
    std::string versionText;  // at most 15 characters

    // Database sizes.
    int32_t sourceCount = 0;
    int32_t destCount = 0;

    DestTable tally{};
    DestTable lock{};
    DestTable virtualRoute{};
    DestTable delayedTally{};

    std::array<uint8_t, kMaxWorkstation + 1> access{};

    std::array<PortSlot, kPortSlots + 1> slots{};  // slot 0 unused
    int32_t servedDestCount = 0;
    int32_t initialPollCounter = 0;

    Settings settings;
    PanelOptions panelOptions;

    // Run-time state.
    int32_t redundancy = kNotRegistered;
    Hwnd mainWindow = 0;
    Hwnd nexus = 0;
    Hwnd externalDriver = 0;
    Hwnd externalClient = 0;
    uint8_t clientLinkKind = kLinkPlain;
    int32_t commandsEnabled = 0;
    int32_t initialTalliesComplete = 0;
    uint32_t revertiveCounter = 0;
    int32_t commandCounter = 0;
    uint16_t sourceFilterType = 0;
    uint16_t sourceFilterSource = 0;
    ForwardBuffer forwardBuffer;
    int32_t saveTicks = 0;
    LinkHealth linkHealth;

    bool sourceValid(int32_t n) const { return n >= 0 && n <= sourceCount; }
    bool destValid(int32_t n) const { return n >= 1 && n <= destCount; }
    bool workstationAllowed(int32_t w) const {
        return w >= 0 && w <= kMaxWorkstation && access[static_cast<size_t>(w)] != 0;
    }
    bool locked(int32_t d) const { return d >= 1 && d <= kMaxDest && lock[d] != 0; }
    bool virtualRouting() const { return settings.firstVirtual != 0; }

    // The lowest-numbered slot whose range holds d; 0 when none does.
    int slotOfDest(int32_t d) const {
        for (int s = 1; s <= kPortSlots; ++s)
            if (slots[s].minDest <= d && d <= slots[s].maxDest) return s;
        return 0;
    }
};

}  // namespace kora
