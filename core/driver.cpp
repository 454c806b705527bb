/*
 * Builds the driver around a guarded copy of the program's link, writes its debug, status and
 * fault lines, and owns text messages posted to it until they are taken back. Debug and status
 * lines are dropped while DebugMode is 0, but system debug and fault lines are always written.
 * Fault lines first pass the fault limiter, keyed by their own text or by a cause the caller
 * gives. keepPending and takePending work as a pair: the raw pointer that keepPending returns is
 * the key takePending searches for.
 */
#include "core/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kora {

SizedBuffer::SizedBuffer(const void* data, uint32_t size, uint32_t tag) : tag_(tag) {
    if (data == nullptr || size == 0) return;
    // One byte more than size so the copy ends in a terminator and data() can be read as a C
    // string. Null data or a zero size returns above, leaving data() null and size() 0 with the
    // tag still kept.
    data_ = std::make_unique<char[]>(size + 1);
    std::memcpy(data_.get(), data, size);
    data_[size] = '\0';
    size_ = size;
}

namespace {

// DriverEnv holds references, which cannot be reseated, so a new one is built with only the link
// replaced.
DriverEnv withLink(const DriverEnv& e, NexusLink& link) {
    return DriverEnv{e.host, link, e.ports, e.files, e.panel, e.debug, e.boxes, e.accessList};
}

}  // namespace

// guardedLink is declared before env, so it is already built when env binds its link to it.
Driver::Driver(DriverEnv environment)
    : guardedLink(environment.link, *this),
      env(withLink(environment, guardedLink)),
      portEvents(*this) {}

void Driver::debugLog(const char* fmt, ...) {
    if (state.settings.debugMode == 0) return;
    va_list args;
    va_start(args, fmt);
    std::string text = formatV(fmt, args);
    va_end(args);
    env.debug.write("<VX>-" + text);
}

void Driver::statusLog(int level, const char* text) {
    // Goes through debugLog, so status lines are dropped too while DebugMode is 0.
    debugLog("%03d VXR %d - %s ", state.deviceNumber, level, text);
}

void Driver::systemDebug(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = formatV(fmt, args);
    va_end(args);
    // One record per line: a trailing newline ends the record and is not part of it.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    env.debug.write(text);
}

void Driver::fault(LogLevel level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = formatV(fmt, args);
    va_end(args);
    // The text is its own cause, so only identical texts count as alike.
    admitFault(text, level, text);
}

void Driver::faultOf(std::string_view cause, LogLevel level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = formatV(fmt, args);
    va_end(args);
    admitFault(cause, level, text);
}

void Driver::admitFault(std::string_view cause, LogLevel level, const std::string& text) {
    // The limiter returns nothing while the cause is held back; otherwise it returns the line to
    // write, possibly with a held-back count appended.
    if (std::optional<std::string> line = faults_.admit(cause, text, env.host.nowMs()))
        env.debug.fault(level, *line);
}

SizedBuffer* Driver::keepPending(std::unique_ptr<SizedBuffer> buffer) {
    pending_.push_back(std::move(buffer));
    return pending_.back().get();
}

// Linear search by address. An unknown pointer, or one already taken, returns nullptr and leaves
// the pending list as it was.
std::unique_ptr<SizedBuffer> Driver::takePending(SizedBuffer* buffer) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [buffer](const auto& p) { return p.get() == buffer; });
    if (it == pending_.end()) return nullptr;
    std::unique_ptr<SizedBuffer> out = std::move(*it);
    pending_.erase(it);
    return out;
}

}  // namespace kora
