#include "app/vxr/stderr_output.h"

#include <string>

#include "platform/log_text.h"

namespace kora {

void StderrDebugSink::write(std::string_view line) {
    writeLogLine(line);
}

void HeadlessMessageBoxes::show(std::string_view caption, std::string_view text, BoxIcon) {
    writeLogLine("[" + std::string(caption) + "] " + std::string(text));
}

}  // namespace kora
