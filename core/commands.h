// Control-system commands: entry, forward buffer, tokenizer, dispatcher and the
// handlers of RF, RL, RM, RP and RQ.
#pragma once

#include <cstdint>

#include "core/driver.h"

namespace kora {

constexpr size_t kMaxCommandLength = 511;

// The one entry for commands from NEXUS and the partners.
void commandEntry(Driver& d, const char* text);
// Runs one command at once (also used by the panel and the forward buffer).
void dispatchCommand(Driver& d, const char* text);
// Fills fields 0..maxFields-1 of the field store; fields not supplied keep their old values.
void tokenize(Driver& d, const char* text, int maxFields);

// Shows the command counter in its panel field (which says "Inhibit" while
// commands are dropped).
void showCommandCount(Driver& d);

// Forward buffer: set up and start timer 4 (only when FwdBuffDelay is non-zero).
void startForwardBuffer(Driver& d);
// Queues a route command behind the others; false (with a debug line) when
// the buffer is full and the command is refused.
bool forwardBufferPut(Driver& d, const char* text);
void forwardBufferTick(Driver& d);

}  // namespace kora
