// Debug output and message boxes for a driver without a desktop: both go to
// standard error, one record per line, control characters escaped.
#pragma once

#include "core/links.h"

namespace kora {

class StderrDebugSink : public DebugSink {
  public:
    void write(std::string_view line) override;
    void fault(LogLevel level, std::string_view line) override;
};

class HeadlessMessageBoxes : public MessageBoxes {
  public:
    void show(std::string_view caption, std::string_view text, BoxIcon icon) override;
};

}  // namespace kora
