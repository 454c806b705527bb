// The serial library's operations as the port framework calls them. The
// program passes SerialLibraryApi (serial_adapter.h); tests pass a fake.
#pragma once

#include <cstdint>
#include <string>

#include "core/device.h"

namespace kora {

class SerialApi {
  public:
    virtual ~SerialApi() = default;

    // The port index (COM number - 1) on success; -1 on failure; -2 when in use.
    virtual int32_t comOpenPort(int32_t comNumber, uint32_t baudRate, int32_t dataBits,
                                int32_t stopBits, int32_t parity) = 0;
    // As comOpenPort, but a device that cannot be opened now is waited for:
    // its port index comes back with the link down (writes fail, nothing
    // arrives) and the library opens it as soon as it can.
    virtual int32_t comOpenPortOrWait(int32_t comNumber, uint32_t baudRate, int32_t dataBits,
                                      int32_t stopBits, int32_t parity) {
        return comOpenPort(comNumber, baudRate, dataBits, stopBits, parity);
    }
    // Why the port's link is down or its last open failed: the device path or
    // TCP address and the system's answer; empty when nothing is known wrong.
    virtual std::string portProblem(int32_t /*portIndex*/) { return {}; }
    // Notify `window` with WM_COMMNOTIFY when bytes arrive; a negative chunk turns it off.
    virtual int32_t comSetNotify(int32_t portIndex, Hwnd window, int32_t readChunk) = 0;
    // Up to maxCount bytes from the port's receive ring; 0 when none are waiting.
    virtual int32_t comRead(int32_t portIndex, uint8_t* buffer, uint16_t maxCount) = 0;
    // Takes what the line holds now into the port's ring, beside the port's
    // reader thread, so that a read right after sees it.
    virtual void comTakeInput(int32_t /*portIndex*/) {}
    // The count on success, below 1 on failure.
    virtual int32_t comWrite(int32_t portIndex, const uint8_t* bytes, uint16_t count) = 0;
    // The device's error flags, cleared by the call; -1 for a port that is not open.
    virtual int32_t comGetStatus(int32_t portIndex) = 0;
    // -1 names no port.
    virtual void comClosePort(int32_t portIndex) = 0;
};

}  // namespace kora
