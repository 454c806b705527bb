// The driver: its device state and the outside world it talks to. Every
// operation of the core is a free function taking the driver.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.h"
#include "common/timer_ids.h"
#include "core/command_fields.h"
#include "core/device.h"
#include "core/fault_limiter.h"
#include "core/host.h"
#include "core/links.h"
#include "core/panel_controls.h"
#include "core/panel_model.h"
#include "core/peer_watch.h"
#include "core/port_reports.h"
#include "core/window_state.h"

namespace kora {

struct DriverEnv {
    Host& host;
    NexusLink& link;
    RouterPorts& ports;
    TallyFiles& files;
    PanelModel& panel;
    DebugSink& debug;
    MessageBoxes& boxes;
    AccessListLoader& accessList;
};

// An owned copy of a text message, posted to the driver before it runs.
class SizedBuffer {
  public:
    SizedBuffer(const void* data, uint32_t size, uint32_t tag);
    virtual ~SizedBuffer() = default;
    SizedBuffer(const SizedBuffer&) = delete;
    SizedBuffer& operator=(const SizedBuffer&) = delete;

    const char* data() const { return data_ ? data_.get() : nullptr; }
    char* data() { return data_ ? data_.get() : nullptr; }
    uint32_t size() const { return size_; }
    uint32_t tag() const { return tag_; }

  private:
    std::unique_ptr<char[]> data_;
    uint32_t size_ = 0;
    uint32_t tag_ = 0;
};

class Driver {
  public:
    // env.link is wrapped: the driver sends through its guarded link.
    explicit Driver(DriverEnv environment);
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    DeviceState state;
    // The program's link with sends to silent peers skipped; made before env,
    // whose link it is.
    GuardedLink guardedLink;
    DriverEnv env;
    // The title of the main window, as the redundancy state report sets it.
    std::string title;
    // The main window's reply state and the hooks of the parts around the core.
    ExtReply extReply;
    WindowHooks hooks;
    // What the port framework reports to; attach the framework to it.
    PortReports portEvents;
    // The fields of the last command read: a shorter command keeps the rest.
    CommandFields commandFields{};

    // "<VX>-%s" lines, written only when DebugMode is non-zero.
    void debugLog(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // "%03d VXR %d - %s " status lines, through the debug log.
    void statusLog(int level, const char* text);
    // Straight to the system debug output, whatever DebugMode says.
    void systemDebug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A line an operator must act on (kError, kWarning) or should know of
    // (kInfo): always written, whatever DebugMode says; the same text again
    // within a minute is held back and counted.
    void fault(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // The same, held back by its cause: other texts of that cause within the
    // minute are held back and counted too.
    void faultOf(std::string_view cause, LogLevel level, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));

    // Text messages waiting in the host's queue (message 2334); owned here so
    // that nothing leaks when the driver ends with messages still queued.
    SizedBuffer* keepPending(std::unique_ptr<SizedBuffer> buffer);
    std::unique_ptr<SizedBuffer> takePending(SizedBuffer* buffer);

  private:
    void admitFault(std::string_view cause, LogLevel level, const std::string& text);

    std::vector<std::unique_ptr<SizedBuffer>> pending_;
    FaultLimiter faults_;
};

}  // namespace kora
