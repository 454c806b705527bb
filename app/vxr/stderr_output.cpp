/*
 * Sends debug lines, faults and message-box text through writeLogLine, each with an integer
 * priority: kLogDebugPriority for plain writes, the LogLevel's value otherwise.
 */
#include "app/vxr/stderr_output.h"

#include <string>

#include "platform/log_text.h"

namespace kora {

void StderrDebugSink::write(std::string_view line) {
    writeLogLine(line, kLogDebugPriority);
}

void StderrDebugSink::fault(LogLevel level, std::string_view line) {
    writeLogLine(line, static_cast<int>(level));
}

void HeadlessMessageBoxes::show(std::string_view caption, std::string_view text, BoxIcon icon) {
    // Only error boxes log as errors; every other icon logs as info.
    const LogLevel level = icon == BoxIcon::kError ? LogLevel::kError : LogLevel::kInfo;
    writeLogLine("[" + std::string(caption) + "] " + std::string(text), static_cast<int>(level));
}

}  // namespace kora
