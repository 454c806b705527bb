// vxr: the driver program. One process drives one device, given as the
// command line; it runs until NEXUS, the operator or a signal closes it.
#include <spawn.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>

#include <climits>
#include <memory>
#include <string>

#include "app/vxr/bus_nexus_link.h"
#include "app/vxr/qt_host.h"
#include "app/vxr/stderr_output.h"
#include "config/access_list.h"
#include "config/device_profile.h"
#include "config/locations.h"
#include "config/tally_files.h"
#include "core/driver.h"
#include "core/main_window.h"
#include "core/nexus_link.h"
#include "core/startup.h"
#include "platform/bus.h"
#include "platform/ending_signals.h"
#include "protocols/framework.h"
#include "protocols/index_map.h"
#include "protocols/serial_adapter.h"
#include "serial/serial_port.h"

extern char** environ;

namespace kora {
namespace {

// The tally files and the access list need the driver's state, and the driver
// needs them: these forward to the real ones once the driver exists.
class ProgramFiles : public TallyFiles, public AccessListLoader {
  public:
    std::unique_ptr<TallyFileStore> store;
    std::unique_ptr<ProfileAccessList> access;

    void saveIndexFile() override {
        if (store) store->saveIndexFile();
    }
    void saveLockFile() override {
        if (store) store->saveLockFile();
    }
    void reloadAccessList() override {
        if (access) access->reloadAccessList();
    }
};

std::string programDirectory() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.find_last_of('/'));
}

class ProgramServices : public StartupServices {
  public:
    ProgramServices(const Locations& locations, ProgramFiles& files, PortFramework& ports)
        : locations_(locations), files_(files), ports_(ports) {}

    bool loadDeviceProfile(Driver& d) override {
        ProfileLoadResult result =
            kora::loadDeviceProfile(d.state, locations_, d.env.boxes, d.env.debug);
        files_.store =
            std::make_unique<TallyFileStore>(d.state, locations_, d.env.debug, d.env.boxes);
        files_.access = std::make_unique<ProfileAccessList>(d.state, locations_, d.env.debug);
        if (result.mapping) {
            mapping_ = std::move(result.mapping);
            mapView_ = std::make_unique<IndexMapOver<indexMapping>>(*mapping_);
            ports_.setIndexMap(mapView_.get());
        }
        return result.mayStart;
    }

    void loadTallyFiles(Driver&) override {
        files_.store->loadIndexFile();
        files_.store->loadLockFile();
    }

    // The companion program sits beside the driver; it is optional.
    bool startCompanion() override {
        std::string path = programDirectory() + "/ro32dud";
        if (::access(path.c_str(), X_OK) != 0) return false;
        char* argv[] = {path.data(), nullptr};
        pid_t pid = 0;
        return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0;
    }

    void createPanel(Driver& d) override {
        loadPanelOptions(d.state, locations_);
        d.hooks.writePanelOption = [this, &d](std::string_view key, bool on) {
            writePanelOption(d.state.deviceNumber, locations_, key, on);
        };
        applyPanelOptionToggles(d);
    }

  private:
    const Locations& locations_;
    ProgramFiles& files_;
    PortFramework& ports_;
    std::unique_ptr<indexMapping> mapping_;
    std::unique_ptr<IndexMap> mapView_;
};

// SIGTERM, SIGINT and SIGHUP arrive on a descriptor and close the driver as
// the window's close would.
int watchShutdownSignals(Host& host) {
    int fd = platform::endingSignalFd();
    if (fd < 0) return -1;
    host.watchFd(fd, [fd, &host] {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            host.postMessage(kWmClose, 0, 0);
    });
    return fd;
}

MessageData payloadOf(bus::Message& m, CopyData& copy) {
    MessageData data;
    if (m.msg == kMsgCopyData) {
        copy = CopyData{m.copyData.dwData, m.copyData.cbData, m.copyData.lpData};
        data.copyData = &copy;
    } else if (m.hasPayload()) {
        data.payload = reinterpret_cast<char*>(m.payload());
        data.size = static_cast<uint32_t>(m.payloadSize());
    }
    return data;
}

int runDriver(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    platform::blockEndingSignals();
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);

    StderrDebugSink debug;
    HeadlessMessageBoxes boxes;
    QtHost host;
    bus::Bus desktop({}, [&debug](std::string_view line) { debug.write(line); });
    if (!desktop.ok()) {
        boxes.show(kErrorCaption, "Cannot open the desktop message bus", BoxIcon::kError);
        return kExitFailedStart;
    }
    BusNexusLink link(desktop);
    Locations locations(processEnvironment());
    PanelModel panel;
    ProgramFiles files;

    serial::SerialOptions serialOptions;
    serialOptions.post = [&host](serial::WindowHandle, unsigned msg, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
        host.postFromAnyThread(msg, wParam, lParam);
    };
    serial::SerialLibrary serialLibrary(serialOptions);
    SerialLibraryApi serialApi(serialLibrary);
    PortFramework ports(serialApi);

    Driver driver(DriverEnv{host, link, ports, files, panel, debug, boxes, files});
    ports.attach(driver);

    Hwnd window = desktop.createWindow([&driver](bus::Message& m) -> int64_t {
        CopyData copy;
        MessageData data = payloadOf(m, copy);
        return windowProc(driver, m.msg, m.wParam, m.lParam, data);
    });
    if (window == 0) {
        boxes.show(kErrorCaption, "Cannot create the driver's window on the desktop bus",
                   BoxIcon::kError);
        return kExitFailedStart;
    }
    link.setMainWindow(window);
    host.watchFd(desktop.fd(), [&desktop] { desktop.dispatchReady(); });
    int signalFd = watchShutdownSignals(host);
    attachToHost(driver);

    ProgramServices services(locations, files, ports);
    int32_t device = deviceFromArguments(argc, const_cast<const char* const*>(argv));
    int code = startDriver(driver, services, device, window) ? app.exec() : kExitFailedStart;

    if (signalFd >= 0) {
        host.unwatchFd(signalFd);
        ::close(signalFd);
    }
    host.unwatchFd(desktop.fd());
    desktop.destroyWindow(window);
    return code;
}

}  // namespace
}  // namespace kora

int main(int argc, char** argv) {
    return kora::runDriver(argc, argv);
}
