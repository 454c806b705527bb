// Bus frames as a peer could send them, decoded and handed to the driver's
// window procedure: header, payload, WM_COPYDATA, then whatever they posted.
#include <cstring>
#include <vector>

#include "core/main_window.h"
#include "fuzz/fuzz_support.h"
#include "platform/bus_frame.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::DriverFixture fx(5, 16, 16);
    fx.driver.state.commandsEnabled = 1;
    fx.driver.state.nexus = 0x100;
    attachToHost(fx.driver);
    fuzz::Input in(data, size);
    while (in.size() >= bus::wire::kHeaderSize) {
        bus::wire::Header h;
        const std::string header = in.take(bus::wire::kHeaderSize);
        if (bus::wire::decodeHeader(reinterpret_cast<const uint8_t*>(header.data()), h) !=
            bus::wire::HeaderError::kNone)
            break;
        std::string payload = in.take(h.length);
        // The receiver's own NUL-terminated copy.
        std::vector<char> copy(payload.begin(), payload.end());
        copy.push_back('\0');
        MessageData md{copy.data(), static_cast<uint32_t>(payload.size())};
        CopyData cd;
        if (h.msg == 74 && payload.size() >= 8) {
            std::memcpy(&cd.dwData, copy.data(), 8);
            cd.cbData = static_cast<uint32_t>(payload.size() - 8);
            cd.lpData = copy.data() + 8;
            md.copyData = &cd;
        }
        windowProc(fx.driver, h.msg, h.wParam, h.lParam, payload.empty() ? MessageData{} : md);
        fx.host.advance(100);
    }
    return 0;
}
