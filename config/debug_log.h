// The debug output as the configuration code uses it.
#pragma once

#include <string_view>

#include "core/device.h"
#include "core/links.h"

namespace kora {

class DebugLog {
  public:
    DebugLog(DebugSink& sink, const Settings& settings) : sink_(sink), settings_(settings) {}

    // "<VX>-" lines, written only while DebugMode is non-zero.
    void debug(std::string_view text);
    // Straight to the system debug output, whatever DebugMode says.
    void system(std::string_view text) { sink_.write(text); }
    // A line the operator must act on (kError, kWarning) or should know of
    // (kInfo), whatever DebugMode says.
    void fault(LogLevel level, std::string_view text) { sink_.fault(level, text); }

  private:
    DebugSink& sink_;
    const Settings& settings_;
};

}  // namespace kora
