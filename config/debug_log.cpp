/*
 * Writes "<VX>-"-prefixed lines to the sink and drops them while debugMode is zero.
 */
#include "config/debug_log.h"

#include <string>

namespace kora {

void DebugLog::debug(std::string_view text) {
    if (settings_.debugMode == 0) return;
    std::string line = "<VX>-";
    line += text;
    sink_.write(line);
}

}  // namespace kora
