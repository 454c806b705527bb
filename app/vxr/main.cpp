// vxr: the driver program. One process drives one device, given as the
// command line; it runs until NEXUS, the operator or a signal closes it.
#include <netdb.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/vxr/bus_nexus_link.h"
#include "app/vxr/config_check.h"
#include "app/vxr/epoll_loop.h"
#include "app/vxr/port_target.h"
#include "app/vxr/qt_host.h"
#include "app/vxr/service_notify.h"
#include "app/vxr/status_query.h"
#include "app/vxr/status_reporter.h"
#include "app/vxr/stderr_output.h"
#include "app/vxr/version.h"
#include "config/access_list.h"
#include "config/device_profile.h"
#include "config/locations.h"
#include "config/tally_files.h"
#include "core/driver.h"
#include "core/driver_view.h"
#include "core/main_window.h"
#include "core/nexus_link.h"
#include "core/startup.h"
#include "panel/view/operator_window.h"
#include "panel/view/qt_message_boxes.h"
#include "platform/bus.h"
#include "platform/ending_signals.h"
#include "protocols/framework.h"
#include "protocols/index_map.h"
#include "protocols/serial_adapter.h"
#include "serial/serial_port.h"
#include "status/driver_status.h"
#include "web/web_surface.h"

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

std::string programPath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./vxr";
    return std::string(path, static_cast<size_t>(n));
}

std::string programDirectory() {
    std::string p = programPath();
    return p.substr(0, p.find_last_of('/'));
}

class ProgramServices : public StartupServices {
  public:
    ProgramServices(const Locations& locations, ProgramFiles& files, PortFramework& ports)
        : locations_(locations), files_(files), ports_(ports) {}

    bool loadDeviceProfile(Driver& d) override {
        ProfileLoadResult result =
            kora::loadDeviceProfile(d.state, locations_, d.env.boxes, d.env.debug);
        profileRefused = !result.mayStart;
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

    // With a window the operator panel applies the options; headless, the core does.
    std::function<void(Driver&)> createOperatorPanel;
    // The profile stopped the start: a configuration error.
    bool profileRefused = false;

    void createPanel(Driver& d) override {
        loadPanelOptions(d.state, locations_);
        d.hooks.writePanelOption = [this, &d](std::string_view key, bool on) {
            writePanelOption(d.state.deviceNumber, locations_, key, on);
        };
        if (createOperatorPanel)
            createOperatorPanel(d);
        else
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

bool environmentSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0;
}

constexpr const char kUsage[] =
    "usage: vxr <device>                     drive device <device> (1 to 999) for NEXUS\n"
    "       vxr --status [--json] <device>   how the running driver of <device> is\n"
    "       vxr --check <device>             check the configuration a start would use\n"
    "       vxr --help                       show this text\n"
    "       vxr --version                    show the version\n"
    "See vxr(8).\n";
constexpr int kExitUsage = 2;
constexpr int32_t kLastDevice = 999;

// One argument of decimal digits; how large it may be is the driver's check.
bool isDeviceNumber(const char* text) {
    const std::size_t length = std::strlen(text);
    return length > 0 && length <= 9 && std::strspn(text, "0123456789") == length;
}

struct Request {
    enum class Kind { kRun, kStatus, kCheck } kind = Kind::kRun;
    int32_t device = 0;
    bool json = false;
};

int refuse(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "vxr: %s\n", why);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// --help and --version answer and end; --status and --check name what to do
// with the one device number; anything else is refused with the usage.
// Returns the exit status, or -1 with the request to carry out.
int handleCommandLine(int argc, char** argv, Request& request) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vxr %s\n%s\n", kVersion, kLegalNotice);
        return 0;
    }
    bool status = false, check = false, json = false;
    std::vector<const char*> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--status" && !status)
            status = true;
        else if (arg == "--check" && !check)
            check = true;
        else if (arg == "--json" && !json)
            json = true;
        else
            rest.push_back(argv[i]);
    }
    if (rest.empty()) return refuse("no device number given");
    if (rest.size() != 1 || (status && check) || (json && !status)) return refuse(nullptr);
    if (!isDeviceNumber(rest[0])) return refuse("not a device number");
    request.device = std::atoi(rest[0]);
    request.json = json;
    if (!status && !check) return -1;
    request.kind = status ? Request::Kind::kStatus : Request::Kind::kCheck;
    if (request.device < 1 || request.device > kLastDevice)
        return refuse("the device number must be 1 to 999");
    return -1;
}

bool connects(int family, const sockaddr* address, socklen_t length) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, address, length) == 0;
    ::close(fd);
    return ok;
}

// Whether the X server that DISPLAY ("[host]:n[.screen]") names accepts a
// connection: Qt ends the process when it cannot reach its display.
bool xServerReachable(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    const int number = std::atoi(display.c_str() + colon + 1);
    if (host.empty() || host == "unix") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
        return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next)
        ok = connects(a->ai_family, a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(found);
    return ok;
}

// A window when a display is there and KORA_HEADLESS is not 1; otherwise the
// driver runs headless and keeps only the panel model. An X display that
// cannot be reached also leaves the driver headless, with a note.
bool displayWanted(DebugSink& debug) {
    const char* headless = std::getenv("KORA_HEADLESS");
    if (headless != nullptr && std::string_view(headless) == "1") return false;
    if (environmentSet("QT_QPA_PLATFORM") || environmentSet("WAYLAND_DISPLAY")) return true;
    if (!environmentSet("DISPLAY")) return false;
    if (xServerReachable(std::getenv("DISPLAY"))) return true;
    debug.write(std::string("The display ") + std::getenv("DISPLAY") +
                " cannot be reached: the driver runs without its window");
    return false;
}

// Qt sees only the program name: the device number is the driver's. Without
// a window the driver runs its own loop (EpollLoop): a burst from a router
// costs one epoll_wait and the read. With one, Qt's own event loop rather
// than glib's (unless QT_NO_GLIB is set already).
std::unique_ptr<QCoreApplication> makeApplication(bool windowed, int& qtArgc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
    if (windowed) return std::make_unique<QApplication>(qtArgc, argv);
    QCoreApplication::setEventDispatcher(new EpollLoop);
    return std::make_unique<QCoreApplication>(qtArgc, argv);
}

// Message boxes: the record on standard error always (the log keeps it), and
// Qt's box too once there is a window system.
class ProgramBoxes : public MessageBoxes {
  public:
    explicit ProgramBoxes(bool windowed) : windowed_(windowed) {}
    void setParent(QWidget* parent) { qt_.setParent(parent); }
    void show(std::string_view caption, std::string_view text, BoxIcon icon) override {
        plain_.show(caption, text, icon);
        if (windowed_) qt_.show(caption, text, icon);
    }

  private:
    bool windowed_;
    QtMessageBoxes qt_;
    HeadlessMessageBoxes plain_;
};

ProgramInfo programInfo(const Driver& d, const Locations& locations) {
    ProgramInfo info;
    info.about = buildAboutTexts(d.state.versionText, kLegalNotice);
    info.profilePath = locations.profilePath(profileFileName(d.state.deviceNumber));
    info.helpFile = helpFileFor(programPath());
    return info;
}

// The operator's window, made when start-up creates the panel.
void wireOperatorWindow(ProgramServices& services, std::unique_ptr<OperatorWindow>& window,
                        DriverView& view, const Locations& locations, ProgramBoxes& boxes) {
    services.createOperatorPanel = [&window, &view, &locations, &boxes](Driver& d) {
        const std::string placement =
            locations.tempFilePath(placementFileName(d.state.deviceNumber));
        window = std::make_unique<OperatorWindow>(view, programInfo(d, locations), placement);
        boxes.setParent(window.get());
        if (const char* map = std::getenv("KORA_PANEL_MAP")) window->setControlMapFile(map);
        window->panel().create();
    };
}

// Why a start failed, as the exit status says it: a configuration error (a
// bad device number, a profile that stops the start) is not mended by
// starting again; anything else may be.
int failedStartStatus(const ProgramServices& services, int32_t device) {
    if (services.profileRefused || device < 1 || device > kLastDevice) return kExitConfigError;
    return kExitFailedStart;
}

int runDriver(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread leaves them to the signalfd.
    platform::blockEndingSignals();
    const EnvLookup env = processEnvironment();
    ServiceNotifier notifier(env);
    const auto watchdog = watchdogPingPeriod(env, ::getpid());
    forgetServiceEnvironment();
    StderrDebugSink debug;
    const bool windowed = displayWanted(debug);
    int qtArgc = 1;
    std::unique_ptr<QCoreApplication> app = makeApplication(windowed, qtArgc, argv);

    ProgramBoxes boxes(windowed);
    QtHost host;
    bus::Bus desktop({}, [&debug](std::string_view line) { debug.write(line); });
    if (!desktop.ok()) {
        boxes.show(kErrorCaption, "Cannot open the desktop message bus", BoxIcon::kError);
        return kExitFailedStart;
    }
    BusNexusLink link(desktop);
    Locations locations = programLocations(processEnvironment());
    PanelModel panel;
    ProgramFiles files;

    serial::SerialOptions serialOptions;
    serialOptions.portName = [&locations](int comNumber) { return locations.portName(comNumber); };
    serialOptions.debug = [&debug](const std::string& line) { debug.write(line); };
    serialOptions.post = [&host](serial::WindowHandle, unsigned msg, std::uintptr_t wParam,
                                 std::intptr_t lParam) {
        host.postFromAnyThread(msg, wParam, lParam);
    };
    serial::SerialLibrary serialLibrary(serialOptions);
    SerialLibraryApi serialApi(serialLibrary);
    PortFramework ports(serialApi);

    Driver driver(DriverEnv{host, link, ports, files, panel, debug, boxes, files});
    ports.attach(driver.portEvents);

    Hwnd window = desktop.createWindow([&driver](bus::Message& m) -> int64_t {
        CopyData copy;
        MessageData data = payloadOf(m, copy);
        data.from = m.from;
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
    // What the panel, the status file and the web page see of the driver.
    const std::unique_ptr<DriverView> view = makeDriverView(driver);

    // The status file and the web page show the same snapshot of the driver.
    const StatusContext statusContext{wallClockMs() / 1000, portTargetsOnce(locations)};
    StatusReporter reporter(
        *view, statusContext, notifier,
        StatusFiles{statusDirectory(env, desktop.desktop()), prometheusDirectory(locations)},
        watchdog);
    // Ready once NEXUS took the registration; taking it again changes nothing.
    driver.hooks.registered = [&reporter] { reporter.registered(); };

    ProgramServices services(locations, files, ports);
    std::unique_ptr<OperatorWindow> operatorWindow;
    if (windowed) wireOperatorWindow(services, operatorWindow, *view, locations, boxes);
    int32_t device = deviceFromArguments(argc, const_cast<const char* const*>(argv));
    const bool started = startDriver(driver, services, device, window);
    // The web page, when the profile asks for one, on a thread of its own.
    std::unique_ptr<web::WebSurface> webSurface =
        started ? web::startWebSurface(*view, locations, statusContext) : nullptr;
    int code = started ? app->exec() : failedStartStatus(services, device);

    webSurface.reset();
    reporter.stop();
    driver.hooks.registered = nullptr;
    boxes.setParent(nullptr);
    operatorWindow.reset();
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
    kora::Request request;
    const int status = kora::handleCommandLine(argc, argv, request);
    if (status >= 0) return status;
    switch (request.kind) {
        case kora::Request::Kind::kStatus:
            return kora::runStatusQuery(request.device, request.json, stdout, stderr);
        case kora::Request::Kind::kCheck:
            return kora::runConfigCheck(request.device, stdout, stderr);
        default:
            return kora::runDriver(argc, argv);
    }
}
