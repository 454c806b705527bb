// A driver in simulation with the operator panel over fakes: the NEXUS link
// answers name queries, a fake window records what the panel asks of it and
// the panel options written back are kept.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/driver_view.h"
#include "core/main_window.h"
#include "panel/operator/operator_panel.h"
#include "tests/support/fakes.h"

namespace kora::test {

class FakeWindow : public PanelWindow {
  public:
    WindowRect windowRect() const override { return rect; }
    bool windowVisible() const override { return visible; }
    PixelSize frameSize(bool withSizing) const override {
        return withSizing ? sizingFrame : fixedFrame;
    }
    PixelSize statusPanelSize() const override { return statusPanel; }
    void setSizable(bool on) override { sizable = on; }
    void moveAndSize(const WindowRect& r) override {
        rect = r;
        ++moves;
    }
    void resizeOnly(int w, int h) override {
        rect.w = w;
        rect.h = h;
    }
    void showPanels(bool status, bool routing) override {
        statusShown = status;
        routingShown = routing;
    }
    void showMinimised() override { minimised = true; }
    void focusList(int listId) override { focused = listId; }
    void beep() override { ++beeps; }
    void openAbout() override { ++abouts; }
    void openConfigViewer() override { ++configViews; }
    void openHelp() override { ++helps; }

    WindowRect rect{0, 0, 720, 300};
    bool visible = true;
    PixelSize sizingFrame{8, 46};
    PixelSize fixedFrame{6, 44};
    PixelSize statusPanel{712, 194};
    bool sizable = true, statusShown = false, routingShown = false, minimised = false;
    int moves = 0, focused = 0, beeps = 0, abouts = 0, configViews = 0, helps = 0;
};

// A file name in the temporary directory that is removed afterwards.
class TempFile {
  public:
    TempFile() {
        char name[] = "/tmp/kora-panel-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
        ::unlink(path_.c_str());
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

struct PanelDriver {
    TestHost host;
    NamingLink link;
    FakePorts ports;
    FakeFiles files;
    PanelModel model;
    CapturingDebug debug;
    RecordingBoxes boxes;
    FakeAccessList access;
    Driver driver{DriverEnv{host, link, ports, files, model, debug, boxes, access}};
    // What the panel sees of the driver.
    std::unique_ptr<DriverView> view = makeDriverView(driver);
    std::map<std::string, bool> written;  // panel options written back

    explicit PanelDriver(int device = 12, int sources = 16, int dests = 16) {
        DeviceState& st = driver.state;
        st.deviceNumber = device;
        st.sourceCount = sources;
        st.destCount = dests;
        st.access.fill(1);
        st.nexus = 0x100;
        st.mainWindow = 0x200;
        st.redundancy = kTxRx;
        st.commandsEnabled = 1;
        st.settings.simulation = 1;
        st.settings.debugMode = 1;
        for (int i = 1; i <= std::max(sources, dests); ++i) {
            link.names[{0, i}] = "Camera " + std::to_string(i);
            link.names[{1, i}] = "Monitor " + std::to_string(i);
        }
        driver.hooks.writePanelOption = [this](std::string_view key, bool on) {
            written[std::string(key)] = on;
        };
        attachToHost(driver);
    }
    // Options as the profile stores them: Park, EnableBtn and Virtuals inverted.
    void storedOptions(bool park, bool enableBtn, bool virtuals = false) {
        PanelOptions& o = driver.state.panelOptions;
        o.park = park ? 0 : 1;
        o.enableBtn = enableBtn ? 0 : 1;
        o.virtuals = virtuals ? 0 : 1;
        o.keyboard = 1;  // keyboard routing off after its toggle
    }
};

}  // namespace kora::test
