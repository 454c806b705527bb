// Route execution and revertive reporting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/message_numbers.h"
#include "core/driver.h"

namespace kora {

constexpr int kPollReply = 1;   // message 2187
constexpr int kBatchReply = 2;  // message 2188
constexpr uint16_t kEndOfBatch = 0x8000;

// Runs one route command "RC dev a b 'text' ws".
void routeRequest(Driver& d, const char* text);

// "RR ddd nnn vvv", the revertive text NEXUS receives: each number in
// decimal, zero-padded to three characters after any minus sign, and a NUL.
// Returns its length without the NUL.
constexpr size_t kRevertiveTextSize = 48;
size_t writeRevertiveText(char (&out)[kRevertiveTextSize], int32_t device, int32_t dest,
                          int32_t value);

// Reports destinations first..last to the partners and (unless RxOnly) to NEXUS.
void revertiveReport(Driver& d, int32_t first, int32_t last, int kind, uint16_t flags);
// Reports one destination's tally as a poll reply (kind 1, flags 0).
void reportPolledTally(Driver& d, int32_t dest);

// A partner that answers again gets 2742 for every destination.
void sendEveryTallyTo(Driver& d, Hwnd partner);

// Message 2177: revertives for the whole device, or for one source (selector 2).
void revertivesBySource(Driver& d, uint64_t wParam, int64_t lParam);
// Message 2174: type in the high 16 bits, source in the low 16 bits.
void setSourceFilter(Driver& d, int64_t lParam);

// The trace of a route whose numbers index mapping translated, with the route
// command's fields still in the field store.
void mappedRouteTrace(Driver& d, int32_t realSource, int32_t realDest);

// Message 2778: the decimal tally text of destination n (1..4095) into buf.
void tallyText(const Driver& d, int32_t n, char* buf, size_t capacity);

// The value reported for a destination: its virtual route entry with virtual
// routing on, else its tally.
int32_t reportedValue(const DeviceState& st, int32_t n);

}  // namespace kora
