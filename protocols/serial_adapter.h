// The serial library seen through the port framework's SerialApi.
#pragma once

#include "protocols/serial_api.h"
#include "serial/serial_port.h"

namespace kora {

// Keeps a reference to the library rather than owning it, so the library must outlive this
// adapter.
class SerialLibraryApi : public SerialApi {
  public:
    explicit SerialLibraryApi(serial::SerialLibrary& library) : library_(library) {}

    int32_t comOpenPort(int32_t comNumber, uint32_t baudRate, int32_t dataBits, int32_t stopBits,
                        int32_t parity) override;
    int32_t comOpenPortOrWait(int32_t comNumber, uint32_t baudRate, int32_t dataBits,
                              int32_t stopBits, int32_t parity) override;
    // This and comTakeInput override SerialApi's do-nothing defaults, so the library's own answers
    // are used.
    std::string portProblem(int32_t portIndex) override;
    int32_t comSetNotify(int32_t portIndex, Hwnd window, int32_t readChunk) override;
    int32_t comRead(int32_t portIndex, uint8_t* buffer, uint16_t maxCount) override;
    void comTakeInput(int32_t portIndex) override;
    int32_t comWrite(int32_t portIndex, const uint8_t* bytes, uint16_t count) override;
    int32_t comGetStatus(int32_t portIndex) override;
    void comClosePort(int32_t portIndex) override;

  private:
    // Not owned; every override calls through it.
    serial::SerialLibrary& library_;
};

}  // namespace kora
