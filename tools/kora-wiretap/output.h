// Where decoded messages go: one line each on standard output, as text or
// as a JSON object, flushed per line so that a tap shows them as they pass.
#pragma once

#include <cstdio>
#include <string>

#include "tools/kora-wiretap/stream_reader.h"

namespace wiretap {

MessageSink printTo(std::FILE* out, bool json);

// Every line of `in` to the decoder; a line longer than 64 KiB is read in
// pieces of that size.
void readLines(std::FILE* in, const std::function<void(std::string_view)>& line);

// The local time of day now, "hh:mm:ss.mmm", for bytes a tap passed.
std::string timeOfDayNow();

}  // namespace wiretap
