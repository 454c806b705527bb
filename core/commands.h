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
// Fields 0..maxFields-1 read from text; the fields it does not supply keep
// their values in `fields`.
CommandFields tokenize(const char* text, int maxFields, CommandFields fields);
// The driver's command fields after reading text into them.
const CommandFields& readCommandFields(Driver& d, const char* text, int maxFields);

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
