// Command texts as NEXUS or a partner could send them: command entry (with
// the forward buffer), dispatch, and the timers that run what was queued.
// One driver serves every input, set back before each.
#include "core/commands.h"
#include "core/main_window.h"
#include "fuzz/fuzz_support.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    static fuzz::ReusedDriver<> driver(5, 16, 16);
    driver.reset();
    test::DriverFixture& fx = driver.fx;
    DeviceState& st = fx.driver.state;
    st.commandsEnabled = 1;
    st.settings.firstVirtual = (mode & 1) ? 9 : 0;
    st.settings.fwdBuffDelay = (mode & 2) ? 100 : 0;
    st.settings.simulation = (mode & 4) ? 1 : 0;
    st.settings.revertiveMode = (mode & 8) ? kDriverMode : kRouterMode;
    st.access.fill(1);
    attachToHost(fx.driver);
    startForwardBuffer(fx.driver);
    // One command per line of the input.
    std::string rest = in.take(in.size());
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\n', start);
        if (end == std::string::npos) end = rest.size();
        const std::string line = rest.substr(start, end - start);
        commandEntry(fx.driver, line.c_str());
        fx.host.advance(150);
        start = end + 1;
    }
    fx.host.advance(5000);
    return 0;
}
