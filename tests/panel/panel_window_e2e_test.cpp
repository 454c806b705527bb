// The real vxr with its window on a virtual X server, with the NEXUS stand-in
// and the router simulator: a take clicked in the window reaches the router
// and its revertive comes back; the title follows the redundancy state.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/driver_rig.h"

namespace e2e {
namespace {

// One line of the control map the window writes: a control's position and size, plus a list box's
// line height in `line`, which stays 0 when the map line carries only five numbers.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0, line = 0;
};

// Splits PATH at each ':' and asks whether any directory holds an executable of that name; an
// unset PATH yields no directories and so false.
bool onPath(const std::string& program) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

class PanelWindowRig : public DriverRig {
  protected:
    void SetUp() override {
        // Machines without these tools skip the test instead of failing it.
        if (!onPath("Xvfb") || !onPath("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
        // -displayfd 1: the server picks a free display and prints its number.
        xserver_ = std::make_unique<Process>(
            "/usr/bin/env", std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                     "1024x900x24", "-nolisten", "tcp"});
        auto number = xserver_->waitForLine([](const std::string& l) { return !l.empty(); });
        ASSERT_TRUE(number) << "Xvfb did not start";
        display_ = ":" + *number;
    }
    void TearDown() override {
        // The driver's Process is released before the X server is signalled, so the server its
        // window draws on is ended last.
        driver_.reset();
        // Null when SetUp skipped before the server was started.
        if (xserver_) {
            xserver_->signal(SIGTERM);
            xserver_->waitExit();
        }
    }

    std::vector<std::string> windowEnvironment() const {
        std::vector<std::string> env = install_.environment();
        // Appended after the installation's own variables; the map path is where the window writes
        // the control map that controlsOnceShown reads.
        env.insert(env.end(), {"KORA_HEADLESS=0", "DISPLAY=" + display_, "QT_QPA_PLATFORM",
                               "WAYLAND_DISPLAY", "KORA_PANEL_MAP=" + mapFile(),
                               "LSAN_OPTIONS=suppressions=" KORA_LSAN_SUPPRESSIONS});
        return env;
    }
    std::string mapFile() const { return install_.dir() + "/panel.map"; }

    void startWindowedDriver() {
        driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"},
                                            windowEnvironment());
        ASSERT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
    }

    // The control map the window writes, once it holds the control.
    std::map<int, Rect> controlsOnceShown(int id) {
        // Rereads the whole file on each try, since the window may rewrite it, for up to 200 tries
        // of 50 ms, about 10 s; an empty map means the id never appeared.
        for (int tries = 0; tries < 200; ++tries) {
            std::map<int, Rect> controls;
            std::ifstream in(mapFile());
            for (std::string line; std::getline(in, line);) {
                Rect r;
                int cid = 0;
                // Lines with fewer than five numbers are skipped; a later line for the same id
                // overwrites an earlier one.
                if (std::sscanf(line.c_str(), "%d %d %d %d %d %d", &cid, &r.x, &r.y, &r.w, &r.h,
                                &r.line) >= 5)
                    controls[cid] = r;
            }
            if (controls.count(id)) return controls;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

    // Returns xdotool's exit status, 0 on success.
    int xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> full{"xdotool"};
        full.insert(full.end(), args.begin(), args.end());
        Process p("/usr/bin/env", full, {"DISPLAY=" + display_});
        return p.waitExit();
    }
    // --sync waits for the pointer to arrive before clicking; a non-zero exit is recorded as a
    // failure but the test goes on, and the 150 ms pause lets the window handle the click.
    void clickAt(int x, int y) {
        EXPECT_EQ(
            xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}),
            0);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // Clicks the centre: x 100, w 60 gives x 130.
    void clickControl(const Rect& r) { clickAt(r.x + r.w / 2, r.y + r.h / 2); }
    // Line `row` of a list box (first line 0), a few pixels inside its frame.
    void clickLine(const Rect& list, int row) {
        clickAt(list.x + list.w / 3, list.y + 3 + row * list.line + list.line / 2);
    }
    // search --name matches window titles against the pattern and exits 0 on a match; polls 100
    // times at 100 ms, about 10 s.
    bool titleShows(const std::string& pattern) {
        for (int tries = 0; tries < 100; ++tries) {
            if (xdotool({"search", "--name", pattern}) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::unique_ptr<Process> xserver_;
    std::string display_;
};

TEST_F(PanelWindowRig, TakeClickedInTheWindowReachesTheRouterAndTitleFollowsRedundancy) {
    Profile profile = routerProfile({{1, "TVHRCP", 1, 16}});
    profile.push_back(
        {"Dialog", {{"Extend", "0"}, {"SmallScreen", "0"}, {"EnableBtn", "0"}, {"Park", "0"}}});
    install_.writeProfile(kDevice, profile);
    // Supplies the names the lists show; the clicks below pick destination 0004 and source 0007 by
    // their rows.
    install_.writeConfigFile("names.txt", {"5 0 7 Camera Seven", "5 1 4 Monitor Four"});
    startRouter("tvhrcp", {"--initial-source", "2"});
    startNexus({"--names", install_.configDir() + "/names.txt"});
    startWindowedDriver();

    // The title must show the TxRx state before anything is clicked.
    ASSERT_TRUE(titleShows("^VXR_005 - TXRX - v")) << "title with the TxRx state";
    auto controls = controlsOnceShown(1013);
    ASSERT_TRUE(controls.count(1013)) << "no control map from the window";
    // Clicking MORE >> brings up the lists and TAKE, so the map is read again until control 1002
    // appears.
    clickControl(controls[1013]);  // MORE >>
    controls = controlsOnceShown(1002);
    ASSERT_TRUE(controls.count(1002) && controls.count(1001) && controls.count(1003));
    // clickLine multiplies by the line height; with 0 every row would land on the same pixel.
    ASSERT_GT(controls[1002].line, 0);

    // Drops the router lines seen so far, so only the take's ROUTE line can match.
    router_->skipSeenLines();
    clickLine(controls[1002], 3);  // 0004: Monitor Four
    clickLine(controls[1001], 6);  // 0007: Camera Seven
    clickControl(controls[1003]);  // TAKE
    // The router may report the route with or without a trailing "A".
    EXPECT_TRUE(router_->waitForLine([](const std::string& l) {
        return l == "ROUTE 4 7" || l == "ROUTE 4 7 A";
    })) << "the take did not reach the router";
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 7))) << "no revertive came back";

    // The reply echoes device and slot as three digits, and the title must then switch to RxOnly.
    nexus_->writeLine("NS 5 1 'TXRX=1' a b c");
    ASSERT_TRUE(nexus_->waitForLine(startsWith("NSREPLY NS 005 001 'TXRX=1'")));
    EXPECT_TRUE(titleShows("^VXR_005 - RxOnly - v")) << "title after the NS request";
    stopDriver();
}

TEST_F(PanelWindowRig, AnUnreachableDisplayLeavesTheDriverHeadless) {
    install_.writeProfile(kDevice, simulationProfile());
    startNexus();
    std::vector<std::string> env = windowEnvironment();
    // Offsets the running display's number by 57, so ":3" becomes ":60", a display no Xvfb was
    // started on.
    env.push_back("DISPLAY=:" + std::to_string(std::stoi(display_.substr(1)) + 57));
    driver_ = std::make_unique<Process>(KORA_VXR_PATH, std::vector<std::string>{"5"}, env);
    ASSERT_TRUE(nexus_->waitForLine(startsWith("REGISTERED device=5")));
    // Even without a window the driver registers, reports the display on standard error, and still
    // answers an RC request with its revertive.
    EXPECT_TRUE(driver_->waitForErrorLine(contains("cannot be reached")));
    nexus_->writeLine("RC 5 3 4 ',---' 1");
    EXPECT_TRUE(nexus_->waitForLine(revertiveOf(4, 3)));
    stopDriver();
}

}  // namespace
}  // namespace e2e
