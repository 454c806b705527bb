/*
 * Takes control-system command text, counts it, and either runs it at once or queues it in the
 * forward buffer; a timer later runs one queued command per tick. Dispatch accepts only texts
 * starting with R or X. In EXTERNAL mode it copies them to the external driver, then picks a
 * handler by the second letter. Each handler tokenizes the fields it needs into the driver's
 * shared command fields, so fields a command omits keep the previous command's values. Every
 * handler then checks that field 0 names this device before acting.
 */
#include "core/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/decimal.h"
#include "core/revertives.h"
#include "core/virtual_routes.h"

namespace kora {

void showCommandCount(Driver& d) {
    d.env.panel.setText(kCtlCommandCount,
                        format("%08ld", static_cast<long>(d.state.commandCounter)));
}

namespace {

bool deviceMatches(const Driver& d) {
    return d.commandFields[0].value == d.state.deviceNumber;
}

int32_t field(const Driver& d, int k) {
    return d.commandFields[static_cast<size_t>(k)].value;
}

void refreshHandler(Driver& d, const char* text) {
    readCommandFields(d, text, 2);
    // Field 1 is the asking workstation; the access reload and full poll reply happen only for an
    // allowed one.
    if (!deviceMatches(d) || !d.state.workstationAllowed(field(d, 1))) return;
    d.env.accessList.reloadAccessList();
    revertiveReport(d, 1, d.state.destCount, kPollReply, static_cast<uint16_t>(field(d, 1)));
}

void lockHandler(Driver& d, const char* text) {
    readCommandFields(d, text, 5);
    DeviceState& st = d.state;
    int32_t first = field(d, 1), last = field(d, 2);
    if (!deviceMatches(d) || !st.destValid(first) || !st.destValid(last) ||
        !st.workstationAllowed(field(d, 4)))
        return;
    // Every destination in first..last takes field 3 as its lock. If first is above last, nothing
    // changes, but the lock file is still saved.
    for (int32_t n = first; n <= last; ++n) st.lock[n] = field(d, 3);
    int sel = d.env.panel.selectedDestination;
    if (sel >= first && sel <= last && d.env.panel.refreshDestination)
        d.env.panel.refreshDestination(sel);
    d.env.files.saveLockFile();
}

void nameHandler(Driver& d, const char* text) {
    readCommandFields(d, text, 5);
    DeviceState& st = d.state;
    int32_t type = field(d, 1), index = field(d, 2);
    bool isSource = type == 0 && st.sourceValid(index);
    bool isDest = type == 1 && st.destValid(index);
    if (!deviceMatches(d) || !(isSource || isDest)) return;
    PanelModel& panel = d.env.panel;
    if (!panel.listsCreated) return;

    int32_t fv = st.settings.firstVirtual;
    // Example: with firstVirtual 100, index 120 and name X give "0120v: X".
    const char* fmt = (fv != 0 && index >= fv) ? "%04dv: %s" : "%04d: %s";
    std::string line = format(fmt, index, d.commandFields[3].text.c_str());
    int list = isSource ? kCtlSourceList : kCtlDestList;
    // A park entry at the top of the source list moves every source down one line.
    int position = (isSource && st.panelOptions.park != 0) ? index : index - 1;

    // Source 0 without a park entry, or a list shorter than the database, has no
    // line at that position: replacing nothing must not add a line.
    if (position < 0 || position >= static_cast<int>(panel.control(list).lines.size())) return;
    int selection = panel.control(list).selection;
    panel.deleteLine(list, position);
    panel.insertLine(list, position, line);
    // The selection is put back only when it was on the replaced line.
    if (selection == position) panel.select(list, position);
}

void pollHandler(Driver& d, const char* text, int kind) {
    readCommandFields(d, text, 4);
    DeviceState& st = d.state;
    if (!deviceMatches(d) || !st.destValid(field(d, 1)) || !st.workstationAllowed(field(d, 3)))
        return;
    // A range running past the database is cut at destCount.
    int32_t last = std::min(field(d, 2), st.destCount);
    revertiveReport(d, field(d, 1), last, kind, static_cast<uint16_t>(field(d, 3)));
}

void routeHandler(Driver& d, const char* text) {
    if (d.state.virtualRouting())
        virtualRouteCommand(d, text);
    else
        routeRequest(d, text);
}

// In EXTERNAL mode every command goes to the external driver too, except a
// route to a locked destination.
void passToExternalDriver(Driver& d, const char* text) {
    DeviceState& st = d.state;
    if (st.externalDriver == 0) return;
    // For a route command field 2 is the destination, and a locked one is not passed on. This read
    // also refills the shared fields the handler reads next.
    if (text[1] == 'C') {
        readCommandFields(d, text, 5);
        if (st.destValid(field(d, 2)) && st.locked(field(d, 2))) return;
    }
    std::string copy(text);
    // The length includes the terminating null.
    d.env.link.sendText(st.externalDriver, kMsgExternalCommand, 0, copy.data(), 1,
                        static_cast<uint32_t>(copy.size() + 1));
}

}  // namespace

CommandFields tokenize(const char* text, int maxFields, CommandFields fields) {
    const size_t length = std::strlen(text);
    // Fields start after the two letters and one separator, at offset 3.
    size_t pos = 3;
    maxFields = std::min(maxFields, static_cast<int>(fields.size()));
    for (int k = 0; k < maxFields && pos < length; ++k) {
        while (pos < length && text[pos] == ' ') ++pos;
        if (pos >= length) break;
        size_t start, end;
        // A quoted field may hold spaces and runs to the next quote, or to the end of the text
        // when none closes it.
        if (text[pos] == '\'') {
            start = pos + 1;
            const char* close = std::strchr(text + start, '\'');
            end = close ? static_cast<size_t>(close - text) : length;
            pos = close ? end + 1 : length;
        } else {
            start = pos;
            while (pos < length && text[pos] != ' ') ++pos;
            end = pos;
        }
        CommandField& f = fields[static_cast<size_t>(k)];
        f.text.assign(text + start,
                      std::min(end - start, static_cast<size_t>(CommandField::kMaxText)));
        f.value = leadingDecimal(f.text);
        // Text glued to a closing quote is thrown away.
        while (pos < length && text[pos] != ' ') ++pos;
    }
    return fields;
}

const CommandFields& readCommandFields(Driver& d, const char* text, int maxFields) {
    // The previous fields are passed in so that those the text does not supply stay as they were.
    d.commandFields = tokenize(text, maxFields, std::move(d.commandFields));
    return d.commandFields;
}

void dispatchCommand(Driver& d, const char* text) {
    if (text[0] != 'R' && text[0] != 'X') return;
    d.debugLog("Parsing - [%s]", text);
    if (d.state.settings.driverMode == kExternal) passToExternalDriver(d, text);
    switch (text[1]) {
        case 'C':
            routeHandler(d, text);
            break;
        case 'F':
            refreshHandler(d, text);
            break;
        case 'L':
            lockHandler(d, text);
            break;
        case 'M':
            nameHandler(d, text);
            break;
        case 'P':
            pollHandler(d, text, kPollReply);
            break;
        case 'Q':
            pollHandler(d, text, kBatchReply);
            break;
        default:
            break;
    }
}

void commandEntry(Driver& d, const char* text) {
    // While commandsEnabled is 0, every command is dropped and none is counted.
    if (d.state.commandsEnabled == 0) {
        d.env.panel.setText(kCtlCommandCount, "Inhibit");
        // One text for every such command: the fault limiter counts the rest.
        d.fault(LogLevel::kInfo,
                "Commands are dropped until the first poll pass over the router is done "
                "(InhibitNetworkOnStart=1)");
        return;
    }
    // Text beyond kMaxCommandLength (511) characters is cut off.
    std::string command(text, strnlen(text, kMaxCommandLength));
    d.debugLog("%s", command.c_str());
    // Only route commands (second letter C) are delayed, and only when FwdBuffDelay is non-zero. A
    // command the full buffer refuses is still counted.
    if (d.state.settings.fwdBuffDelay == 0 || command.size() < 2 || command[1] != 'C')
        dispatchCommand(d, command.c_str());
    else
        forwardBufferPut(d, command.c_str());
    ++d.state.commandCounter;
    showCommandCount(d);
}

void startForwardBuffer(Driver& d) {
    if (d.state.settings.fwdBuffDelay == 0) return;
    d.state.forwardBuffer = ForwardBuffer{};
    d.env.host.startTimer(kTimerForwardBuffer, runnablePeriodMs(d.state.settings.fwdBuffDelay));
}

bool forwardBufferPut(Driver& d, const char* text) {
    auto& pending = d.state.forwardBuffer.pending;
    if (pending.size() >= ForwardBuffer::kMaxPending) {
        d.systemDebug("Forward buffer full (%zu commands waiting): refused [%s]\n", pending.size(),
                      text);
        return false;
    }
    pending.emplace_back(text, strnlen(text, kMaxCommandLength));
    return true;
}

void forwardBufferTick(Driver& d) {
    auto& pending = d.state.forwardBuffer.pending;
    if (pending.empty()) return;
    // Oldest first, one command per timer tick.
    const std::string command = std::move(pending.front());
    pending.pop_front();
    dispatchCommand(d, command.c_str());
}

}  // namespace kora
