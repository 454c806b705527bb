/*
 * Forwards each SerialApi call to the wrapped serial library, with the same arguments, and returns
 * the library's result, so the port framework reaches the real library through the same interface
 * that tests fill with a fake.
 */
#include "protocols/serial_adapter.h"

namespace kora {

int32_t SerialLibraryApi::comOpenPort(int32_t comNumber, uint32_t baudRate, int32_t dataBits,
                                      int32_t stopBits, int32_t parity) {
    return library_.comOpenPort(comNumber, baudRate, dataBits, stopBits, parity);
}

int32_t SerialLibraryApi::comOpenPortOrWait(int32_t comNumber, uint32_t baudRate, int32_t dataBits,
                                            int32_t stopBits, int32_t parity) {
    // Overriding this replaces SerialApi's default, which only calls comOpenPort.
    return library_.comOpenPortOrWait(comNumber, baudRate, dataBits, stopBits, parity);
}

std::string SerialLibraryApi::portProblem(int32_t portIndex) {
    return library_.portProblem(portIndex);
}

int32_t SerialLibraryApi::comSetNotify(int32_t portIndex, Hwnd window, int32_t readChunk) {
    // The window is converted with static_cast to the library's own handle type.
    return library_.comSetNotify(portIndex, static_cast<serial::WindowHandle>(window), readChunk);
}

int32_t SerialLibraryApi::comRead(int32_t portIndex, uint8_t* buffer, uint16_t maxCount) {
    return library_.comRead(portIndex, buffer, maxCount);
}

void SerialLibraryApi::comTakeInput(int32_t portIndex) {
    library_.comTakeInput(portIndex);
}

int32_t SerialLibraryApi::comWrite(int32_t portIndex, const uint8_t* bytes, uint16_t count) {
    return library_.comWrite(portIndex, bytes, count);
}

int32_t SerialLibraryApi::comGetStatus(int32_t portIndex) {
    // The library's extra argument gets nullptr, so only the returned flags reach the caller.
    return library_.comGetStatus(portIndex, nullptr);
}

void SerialLibraryApi::comClosePort(int32_t portIndex) {
    library_.comClosePort(portIndex);
}

}  // namespace kora
