// The link to NEXUS and to the partner programs (external driver, external
// client): finding NEXUS, registering, the messages they exchange with the main
// window, the queued text messages and the packing of ext messages.
#pragma once

#include <cstdint>

#include "common/captions.h"
#include "common/message_numbers.h"
#include "core/driver.h"

namespace kora {

constexpr uint64_t kDepotCheckWParam = 21845;
constexpr uint16_t kDepotCheckAnswer = 43690;
constexpr int64_t kClientRegisterFlag = 0x4000;
constexpr uint32_t kCopyDataValueSize = 16;  // cbData of a packed "%08lx" value

// What a WM_COPYDATA carries; the program converts the bus's own struct to this.
struct CopyData {
    uint64_t dwData = 0;
    uint32_t cbData = 0;
    void* lpData = nullptr;
};

// What came with a message besides wParam and lParam. lParam itself is never
// read as a pointer: a text or buffer arrives here with its size, and a
// WM_COPYDATA as its structure.
struct MessageData {
    char* payload = nullptr;  // the receiver's own copy; handlers may write into it
    uint32_t size = 0;        // bytes at payload
    const CopyData* copyData = nullptr;
    Hwnd from = 0;  // the sending window; 0 when not known
};

// One ext message to a partner, sent the way its link kind says.
struct ExtMessage {
    Hwnd from = 0;
    Hwnd to = 0;
    uint32_t msg = 0;
    uint64_t wParam = 0;
    char* text = nullptr;     // marker 1: the text; a reply is copied back into it
    int64_t value = 0;        // other markers: the value sent instead of a text
    uint32_t textLength = 0;  // bytes at text, terminator included
    uint32_t replySize = 0;   // room at text for a reply text; 0 = no reply text wanted
    int32_t marker = 1;
    uint8_t linkKind = kLinkPlain;
};

// How long the windows asked while looking for NEXUS may take: at start-up
// the send time-out each; while the driver runs (kQuick) the short search
// limit, a broadcast's windows all at once, and the peers known to be
// silent, or found silent in this search, are left out.
enum class NexusSearch { kAtStart, kQuick };

// Looks for NEXUS: the depot, then the two broadcasts. True when one answered;
// it is then the NEXUS window.
bool lookForNexus(Driver& d, NexusSearch search = NexusSearch::kAtStart);

// Start-up: looks for NEXUS and asks it for the local workstation number.
// Not found: message box and shutdown; false.
bool findNexus(Driver& d);

// Start-up: registers the device with NEXUS; accepted makes the driver TxRx.
// Refused: message box (by answer) and shutdown; false. Not answered: the
// driver runs on and registers once NEXUS answers (true).
bool registerWithNexus(Driver& d);

// NEXUS found again, or answering at last: asks the workstation number and
// registers, the redundancy state kept and reported; no message box and no
// shutdown, a refusal is logged. True when NEXUS took the registration.
bool registerAgain(Driver& d);

// Copies a text message into a buffer and posts it to the main window as 2334.
void queueTextMessage(Driver& d, uint32_t msg, uint64_t wParam, const MessageData& data);
// Message 2334: runs a queued text message and frees its buffer.
void runQueuedText(Driver& d, uint64_t queuedMsg, int64_t bufferKey);

int64_t extMessageSend(Driver& d, const ExtMessage& m);
// The driver's own ext message to the external client: a text, no reply wanted.
int64_t sendTextToClient(Driver& d, uint32_t msg, const char* text);

// Message 74: a packed request (answered with a packed reply) or the reply to ours.
int64_t copyDataReceive(Driver& d, uint64_t senderWindow, const CopyData* cd);

// Partner registration and the messages of the external driver and client.
void registerExternalDriver(Driver& d, uint64_t window, int64_t lParam);
void deregisterExternalDriver(Driver& d, int64_t lParam);
void registerExternalClient(Driver& d, uint32_t msg, uint64_t window, int64_t lParam);
void deregisterExternalClient(Driver& d, int64_t lParam);
void forgetExternalClient(Driver& d);
void externalDriverTally(Driver& d, uint64_t dest, int64_t source, bool report);
void driverTallyMessage(Driver& d, uint64_t dest, int64_t source);
int64_t tallyQuery(Driver& d, uint64_t dest);
void writeTallyText(Driver& d, uint64_t dest, const MessageData& data);
int64_t passToNexus(Driver& d, uint64_t wParam, int64_t lParam, const MessageData& data);

// A peer's 64-bit number as a 32-bit one; out of range gives INT32_MIN, which
// no device, source or destination check passes.
int32_t peerInt(int64_t v);
int32_t peerInt(uint64_t v);

}  // namespace kora
