// Where the bus reports drops, refusals and time-outs: a sink that takes one
// record per call, standard error when none is given.
#pragma once

#include <string_view>
#include <utility>

#include "common/format.h"
#include "platform/bus.h"
#include "platform/log_text.h"

namespace kora::bus {

class BusLog {
  public:
    explicit BusLog(LogSink sink) { setSink(std::move(sink)); }
    void setSink(LogSink sink) {
        sink_ = sink ? std::move(sink) : [](std::string_view line) { writeLogLine(line); };
    }

    template <typename... Args>
    void operator()(const char* fmt, Args... args) const {
        if constexpr (sizeof...(Args) == 0)
            sink_(fmt);
        else
            sink_(format(fmt, args...));
    }

  private:
    LogSink sink_;
};

}  // namespace kora::bus
