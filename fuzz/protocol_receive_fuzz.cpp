// Bytes from a router line, fed to the protocol module the first byte picks
// (every protocol of the list, those added later included), with routes and
// polls of the module mixed in as the second byte says.
//
// One driver serves every input: what an input may change (the device state,
// the clock and timers, what was sent and logged) is set back before the
// next, and the module and the port framework are made afresh.
#include "fuzz/fuzz_support.h"
#include "protocols/framework.h"
#include "tests/protocols/fake_serial.h"

using namespace kora;

namespace {

// Each protocol of the list alone, so that an input makes only its module.
const std::vector<ProtocolList>& singleProtocols() {
    static const std::vector<ProtocolList> lists = [] {
        std::vector<ProtocolList> out;
        for (const ProtocolInfo& info : builtinProtocols()) out.push_back({info});
        return out;
    }();
    return lists;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::ReusedDriver<> driver(5, 200, 200);
    driver.reset();
    test::DriverFixture& fx = driver.fx;
    const std::vector<ProtocolList>& lists = singleProtocols();
    fuzz::Input in(data, size);
    const ProtocolList& list = lists[in.byte() % lists.size()];
    const ProtocolInfo& info = list.front();
    const uint8_t options = in.byte();
    test::FakeSerial serial;
    PortFramework ports(serial, list);
    ports.attach(fx.driver.portEvents);
    DeviceState& st = fx.driver.state;
    st.settings.debugMode = options & 1;
    st.settings.revertiveDelay = (options & 2) ? 500 : 0;
    st.settings.revertiveMode = (options & 4) ? kDriverMode : kRouterMode;
    st.settings.firstVirtual = (options & 8) ? 150 : 0;
    st.externalDriver = (options & 16) ? 0x77 : 0;
    for (int s = 1; s <= 2; ++s) {
        PortSlot& ps = st.slots[static_cast<size_t>(s)];
        ps.protocolId = info.id;
        ps.comNumber = s;
        ps.speed = 9600;
        ps.minDest = s == 1 ? 1 : 101;
        ps.maxDest = s == 1 ? 100 : 200;
    }
    ports.openAllPorts();
    ports.startProtocols();
    // Chunks of the rest go to slot 1 or 2; a route or poll between them.
    while (!in.empty()) {
        const uint8_t control = in.byte();
        const std::string chunk = in.take(1 + control % 32);
        serial.queue(control & 0x80 ? 1 : 0, test::Bytes(chunk.begin(), chunk.end()));
        serial.readLimit = 1 + control % 7;
        ports.receiveDispatch(control & 0x80 ? 1 : 0);
        if ((control & 0x60) == 0x60) ports.encodeRoute(info.id, control % 201, 1 + control % 200);
        if ((control & 0x60) == 0x40) ports.pollTick();
        if ((control & 0x60) == 0x20) {
            // Time passes and the module's own timers tick (BTSESSWITCH's
            // initialise and pause timers, COX's and SIMPLE's answer timers).
            fx.host.advance(control % 120);
            for (int timerId : info.traits.ownTimers)
                if (timerId != 0) ports.protocolTimer(timerId);
        }
    }
    return 0;
}
