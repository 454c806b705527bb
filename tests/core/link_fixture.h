// A driver with a main window and a NEXUS, and helpers to deliver messages to
// its window procedure the way the desktop bus does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/main_window.h"
#include "core/nexus_link.h"
#include "core/redundancy.h"
#include "tests/support/fakes.h"

namespace kora::test {

constexpr Hwnd kMainWindow = 0x200;
constexpr Hwnd kNexusWindow = 0x100;
constexpr Hwnd kDriverWindow = 0x300;
constexpr Hwnd kClientWindow = 0x400;

struct LinkBench {
    DriverFixture fx;
    Driver& d = fx.driver;
    DeviceState& st = fx.state();

    LinkBench() {
        st.mainWindow = kMainWindow;
        st.localWorkstation = 12;
        attachToHost(d);
    }

    int64_t send(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0) {
        return windowProc(d, msg, wParam, lParam);
    }
    // A message whose payload is the text with its terminator, as the bus hands it over.
    int64_t sendText(uint32_t msg, const std::string& text, uint64_t wParam = 0) {
        std::string copy = text;
        return windowProc(d, msg, wParam, 0,
                          MessageData{copy.data(), static_cast<uint32_t>(copy.size() + 1)});
    }
    int64_t sendCopyData(Hwnd from, uint64_t dwData, void* data, uint32_t size) {
        CopyData cd{dwData, size, data};
        MessageData md;
        md.copyData = &cd;
        return windowProc(d, kMsgCopyData, from, 0, md);
    }
    void registerDriver() { send(kMsgDriverRegister, kDriverWindow, st.deviceNumber); }
    void registerClient(uint32_t msg = kMsgClientRegisterDll) {
        send(msg, kClientWindow, st.deviceNumber);
    }
    std::vector<std::string> nexusTexts(uint32_t msg) const { return fx.link.texts(msg); }
    std::vector<int64_t> stateReports() const {
        std::vector<int64_t> modes;
        for (auto& m : fx.link.to(kMsgStateReport)) modes.push_back(static_cast<int64_t>(m.wParam));
        return modes;
    }
    // A heap block of exactly n bytes, so that the sanitizer sees any access past it.
    static std::unique_ptr<char[]> exactBlock(const char* bytes, size_t n) {
        auto block = std::make_unique<char[]>(n);
        std::memcpy(block.get(), bytes, n);
        return block;
    }
};

inline uint64_t packed(uint32_t msg, uint64_t wParam) {
    return (static_cast<uint64_t>(msg) << 16) | (wParam & 0xFFFF);
}

// For the cases of a table, each on a fresh driver.
struct LinkTest : ::testing::Test, LinkBench {};

}  // namespace kora::test
