// kora-partner: an external driver or external client of the driver, for the
// driver's tests and for trying the partner links by hand.
#include <cstdio>
#include <string>

#include "common/format.h"
#include "platform/bus_files.h"
#include "tools/kora-nexus/peer_io.h"
#include "tools/kora-partner/partner.h"
#include "tools/kora-partner/partner_options.h"

namespace {

constexpr const char* kProgram = "kora-partner";

// Without an explicit registration message the one for the role and link is used, and without an
// explicit registration lParam the device number.
kora::partner::Settings settingsFrom(const kora::partner::Options& options, kora::Hwnd driver) {
    kora::partner::Settings settings;
    settings.device = options.device;
    settings.role = options.role;
    settings.link = options.link;
    settings.driver = driver;
    settings.answer = options.answer;
    settings.textAnswer = options.textAnswer;
    settings.registerMessage = static_cast<uint32_t>(options.registerMessage.value_or(
        kora::partner::registrationMessage(options.role, options.link)));
    settings.registerLParam = options.registerLParam.value_or(options.device);
    return settings;
}

kora::Hwnd findDriver(const kora::partner::Options& options, const std::string& desktop) {
    // An explicit driver text that parseHwnd cannot read gives 0, which main reports as no driver
    // window.
    if (!options.driver.empty()) return kora::bus::parseHwnd(options.driver).value_or(0);
    return kora::bus::vxrHwnd(desktop, options.device);
}

}  // namespace

int main(int argc, char** argv) {
    kora::partner::Options options;
    std::string error;
    const bool parsed = kora::partner::parseOptions(argc, argv, options, error);
    if (auto code = kora::tools::exitForOptions(kProgram, parsed, options.help, error,
                                                kora::partner::usageText()))
        return *code;
    // Signals are blocked before the bus is opened, and thus before runPeerLoop, which needs them
    // blocked.
    kora::tools::blockEndingSignals();
    kora::bus::Bus bus(options.desktop);
    // A bus that failed to open also ends up as driver 0, with the same message.
    kora::Hwnd driver = bus.ok() ? findDriver(options, bus.desktop()) : 0;
    if (driver == 0) {
        kora::tools::emitError(kProgram,
                               kora::format("no driver window for device %d", options.device));
        return 1;
    }
    kora::partner::Partner partner(bus, settingsFrom(options, driver));
    // The window must exist before registering, since registration passes it as wParam.
    kora::Hwnd window = partner.open();
    if (window == 0) {
        kora::tools::emitError(kProgram, "cannot open a window on the desktop " + bus.desktop());
        return 1;
    }
    partner.registerWithDriver();
    // READY follows the REGISTER line, so a reader sees the registration result first.
    kora::tools::emitLine(kora::format("READY window=%08x driver=%08x", window, driver));
    kora::tools::runPeerLoop(
        bus, kProgram, [&partner](std::string_view line) { return partner.handleLine(line); },
        options.stay);
    return 0;
}
